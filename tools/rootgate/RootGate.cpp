// VLXrootGate: the daemon's privileged helper, installed setuid root.
//
// The daemon runs unprivileged and asks this program for the few things that need root.
// It is built like a privilege-separation monitor: a fixed table of verbs, each with a
// fixed argument count; every argument is parsed strictly and checked against what it
// may name; anything else is refused with a message on standard error and exit status
// 2. It uses no library of the daemon, only C++, POSIX and libpam.
//
//   VLXrootGate -scsi                          load the kernel's SCSI CD-ROM and generic
//                                              drivers so ATAPI recorders show as SCSI
//   VLXrootGate setScheduler <pid> RR <prio>   real-time round-robin for one of the
//                                              caller's own processes
//   VLXrootGate prepareDevice <node> <uid>     give the caller's user read/write access
//                                              to a CD/DVD recorder's device node
//   VLXrootGate -pam                           user and password lines on standard input,
//                                              checked with PAM service "zedozadoz";
//                                              prints "authenticated" on success
//
// Exit status: 0 done; 1 the operation failed; 2 refused (usage or validation);
// 3 cancelled through "/tmp/VLXcancel-<pid>".
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <scsi/sg.h>
#include <security/pam_appl.h>
#include <string>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitRefused = 2;
constexpr int kExitCancelled = 3;

constexpr const char* kPamService = "zedozadoz";
constexpr size_t kMaxUserLen = 255;
constexpr size_t kMaxPasswordLen = 511;
constexpr int kInputTimeoutMs = 30000;

// The child this program waits for (the driver loader), for the cancel watcher.
std::atomic<pid_t> runningChild{-1};

[[noreturn]] void finish(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void finish(int status, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("VLXrootGate: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(status);
}

// Decimal digits only, no sign, no blanks, no leading zeros; within [min, max].
bool parseNumber(const char* text, long long min, long long max, long long& out) {
    size_t len = strlen(text);
    if (len == 0 || len > 19) return false;
    if (len > 1 && text[0] == '0') return false;
    long long value = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        if (value > (LLONG_MAX - (text[i] - '0')) / 10) return false;
        value = value * 10 + (text[i] - '0');
    }
    if (value < min || value > max) return false;
    out = value;
    return true;
}

// ---- cancellation -------------------------------------------------------------------

// The daemon cannot signal a program that runs as root; it creates the empty file
// "/tmp/VLXcancel-<our pid>" instead. Only a regular file of the caller (or root) counts:
// anybody can create files in /tmp.
bool cancelRequested(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return st.st_uid == getuid() || st.st_uid == 0;
}

void* cancelWatcher(void* arg) {
    const char* path = static_cast<const char*>(arg);
    for (;;) {
        if (cancelRequested(path)) {
            pid_t child = runningChild.load();
            if (child > 0) kill(child, SIGKILL);
            static const char msg[] = "VLXrootGate: cancelled\n";
            ssize_t r = write(2, msg, sizeof msg - 1);
            (void)r;
            _exit(kExitCancelled);
        }
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}

void startCancelWatcher() {
    static char path[64];
    snprintf(path, sizeof path, "/tmp/VLXcancel-%d", static_cast<int>(getpid()));
    if (cancelRequested(path)) finish(kExitCancelled, "cancelled");
    pthread_t thread;
    if (pthread_create(&thread, nullptr, cancelWatcher, path) != 0)
        finish(kExitFailed, "cannot watch for cancellation");
    pthread_detach(thread);
}

// ---- -scsi --------------------------------------------------------------------------

// A program run as root must be root's own and writable by nobody else.
bool trustedProgram(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
           (st.st_mode & 0111) != 0;
}

int verbScsi(char**) {
    if (geteuid() != 0) finish(kExitFailed, "-scsi needs root rights");
    const char* modprobe = nullptr;
    for (const char* candidate : {"/sbin/modprobe", "/usr/sbin/modprobe"}) {
        if (trustedProgram(candidate)) {
            modprobe = candidate;
            break;
        }
    }
    if (modprobe == nullptr) finish(kExitFailed, "no trusted modprobe found");

    pid_t pid = fork();
    if (pid < 0) finish(kExitFailed, "fork failed: %s", strerror(errno));
    if (pid == 0) {
        // Fully root, a fixed environment, nothing of the caller but 0, 1 and 2.
        if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) _exit(kExitFailed);
        close_range(3, ~0U, 0);
        char* const argv[] = {const_cast<char*>("modprobe"), const_cast<char*>("-q"), const_cast<char*>("-a"),
                              const_cast<char*>("sr_mod"), const_cast<char*>("sg"), nullptr};
        char* const envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
        execve(modprobe, argv, envp);
        _exit(kExitFailed);
    }
    runningChild.store(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) finish(kExitFailed, "waitpid failed: %s", strerror(errno));
    }
    runningChild.store(-1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) finish(kExitFailed, "loading the SCSI drivers failed");
    return 0;
}

// ---- setScheduler -------------------------------------------------------------------

// The real uid of the process whose /proc directory is `procDir`, or -1.
long long realUidOf(int procDir) {
    int fd = openat(procDir, "status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[8192];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* uidLine = strstr(text, "\nUid:");
    if (uidLine == nullptr) return -1;
    char* end = nullptr;
    errno = 0;
    long long uid = strtoll(uidLine + 5, &end, 10);
    if (errno != 0 || end == uidLine + 5) return -1;
    return uid;
}

int verbSetScheduler(char** args) {
    long long pid, priority;
    if (!parseNumber(args[0], 1, INT_MAX, pid)) finish(kExitRefused, "invalid process id \"%.64s\"", args[0]);
    if (strcmp(args[1], "RR") != 0) finish(kExitRefused, "only the policy RR is supported, not \"%.64s\"", args[1]);
    int minPrio = sched_get_priority_min(SCHED_RR), maxPrio = sched_get_priority_max(SCHED_RR);
    if (!parseNumber(args[2], minPrio, maxPrio, priority))
        finish(kExitRefused, "invalid priority \"%.64s\" (%d to %d)", args[2], minPrio, maxPrio);

    // The directory handle pins the process: if it ends, reads through it fail, and a
    // new process that reuses the number is not looked at.
    char procPath[32];
    snprintf(procPath, sizeof procPath, "/proc/%lld", pid);
    int procDir = open(procPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procDir < 0) finish(kExitRefused, "no process %lld", pid);
    long long owner = realUidOf(procDir);
    if (owner < 0) finish(kExitRefused, "no process %lld", pid);
    if (owner != static_cast<long long>(getuid()))
        finish(kExitRefused, "process %lld does not belong to the caller", pid);

    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = static_cast<int>(priority);
    if (sched_setscheduler(static_cast<pid_t>(pid), SCHED_RR, &param) != 0)
        finish(kExitFailed, "cannot set the scheduler of %lld: %s", pid, strerror(errno));
    bool stillThere = realUidOf(procDir) == owner;
    close(procDir);
    if (!stillThere) finish(kExitFailed, "process %lld ended meanwhile", pid);
    return 0;
}

// ---- prepareDevice ------------------------------------------------------------------

// Device majors that may hold a CD/DVD recorder. Other nodes are not even opened:
// opening some devices has effects of its own.
bool recorderMajor(const struct stat& st) {
    unsigned major = major(st.st_rdev);
    if (S_ISCHR(st.st_mode)) return major == 21;  // SCSI generic (sg)
    static const unsigned kBlock[] = {11, 3, 22, 33, 34, 56, 57, 88, 89, 90, 91};  // sr, IDE
    for (unsigned m : kBlock)
        if (major == m) return true;
    return false;
}

// SCSI INQUIRY through the generic driver: peripheral device type 5 is a CD/DVD drive.
bool sgIsRecorder(int fd) {
    unsigned char cdb[6] = {0x12, 0, 0, 0, 96, 0};
    unsigned char data[96];
    unsigned char sense[32];
    memset(data, 0, sizeof data);
    sg_io_hdr_t io;
    memset(&io, 0, sizeof io);
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = sizeof cdb;
    io.cmdp = cdb;
    io.dxfer_len = sizeof data;
    io.dxferp = data;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.timeout = 5000;
    if (ioctl(fd, SG_IO, &io) < 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK) return false;
    return (data[0] & 0x1f) == 5;
}

int verbPrepareDevice(char** args) {
    const char* device = args[0];
    long long uid;
    if (device[0] != '/' || strlen(device) >= PATH_MAX) finish(kExitRefused, "the device must be an absolute path");
    if (!parseNumber(args[1], 0, 0xfffffffeLL, uid)) finish(kExitRefused, "invalid user id \"%.64s\"", args[1]);
    if (getuid() != 0 && uid != static_cast<long long>(getuid()))
        finish(kExitRefused, "user id %lld is not the caller's", uid);

    struct stat before;
    if (lstat(device, &before) != 0) finish(kExitRefused, "%s: %s", device, strerror(errno));
    if (!S_ISCHR(before.st_mode) && !S_ISBLK(before.st_mode))
        finish(kExitRefused, "%s is not a character or block device", device);
    if (!recorderMajor(before)) finish(kExitRefused, "%s is not a CD/DVD recorder", device);

    int fd = open(device, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) finish(kExitFailed, "cannot open %s: %s", device, strerror(errno));
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
        opened.st_rdev != before.st_rdev)
        finish(kExitRefused, "%s changed while it was checked", device);
    bool recorder = S_ISBLK(opened.st_mode) ? ioctl(fd, CDROM_GET_CAPABILITY, 0) >= 0 : sgIsRecorder(fd);
    if (!recorder) finish(kExitRefused, "%s is not a CD/DVD recorder", device);

    if (fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(-1)) != 0)
        finish(kExitFailed, "cannot change the owner of %s: %s", device, strerror(errno));
    if (fchmod(fd, (opened.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0)
        finish(kExitFailed, "cannot change the mode of %s: %s", device, strerror(errno));
    close(fd);
    return 0;
}

// ---- -pam ---------------------------------------------------------------------------

// One line of standard input without its line feed; at most `max` bytes. Returns false
// when the line is longer; end of input ends the line. Waits at most kInputTimeoutMs.
bool readInputLine(char* out, size_t max, size_t& len) {
    len = 0;
    for (;;) {
        struct pollfd p = {0, POLLIN, 0};
        int r = poll(&p, 1, kInputTimeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) finish(kExitFailed, "no input");
        char c;
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        if (len == max) return false;
        out[len++] = c;
    }
    out[len] = '\0';
    return true;
}

struct Credentials {
    const char* password;
};

int conversation(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    const Credentials* credentials = static_cast<const Credentials*>(data);
    auto* replies = static_cast<struct pam_response*>(calloc(count, sizeof(struct pam_response)));
    if (replies == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        int style = messages[i]->msg_style;
        // The user is given to pam_start: every prompt asks for the password. Module
        // texts are not passed on (the daemon reads our output).
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
            replies[i].resp = strdup(credentials->password);
            if (replies[i].resp == nullptr) {
                for (int j = 0; j < i; ++j) {
                    if (replies[j].resp != nullptr) {
                        explicit_bzero(replies[j].resp, strlen(replies[j].resp));
                        free(replies[j].resp);
                    }
                }
                free(replies);
                return PAM_BUF_ERR;
            }
        } else if (style != PAM_ERROR_MSG && style != PAM_TEXT_INFO) {
            for (int j = 0; j < i; ++j) {
                if (replies[j].resp != nullptr) {
                    explicit_bzero(replies[j].resp, strlen(replies[j].resp));
                    free(replies[j].resp);
                }
            }
            free(replies);
            return PAM_CONV_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

int verbPam(char**) {
    char user[kMaxUserLen + 1];
    char password[kMaxPasswordLen + 1];
    size_t userLen = 0, passwordLen = 0;
    if (!readInputLine(user, kMaxUserLen, userLen)) finish(kExitRefused, "user name too long");
    if (userLen == 0) finish(kExitRefused, "empty user name");
    for (size_t i = 0; i < userLen; ++i) {
        unsigned char c = static_cast<unsigned char>(user[i]);
        if (c <= ' ' || c == 0x7f) finish(kExitRefused, "invalid character in the user name");
    }
    if (user[0] == '-') finish(kExitRefused, "invalid user name");
    bool fits = readInputLine(password, kMaxPasswordLen, passwordLen);
    if (!fits) {
        explicit_bzero(password, sizeof password);
        finish(kExitRefused, "password too long");
    }
    if (memchr(password, '\0', passwordLen) != nullptr) {
        explicit_bzero(password, sizeof password);
        finish(kExitRefused, "invalid character in the password");
    }

    Credentials credentials{password};
    struct pam_conv conv = {conversation, &credentials};
    pam_handle_t* handle = nullptr;
    int rc = pam_start(kPamService, user, &conv, &handle);
    if (rc == PAM_SUCCESS) rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    std::string reason = handle != nullptr ? pam_strerror(handle, rc) : "PAM not available";
    if (handle != nullptr) pam_end(handle, rc);
    explicit_bzero(password, sizeof password);

    if (rc == PAM_SUCCESS) {
        printf("authenticated\n");
        return 0;
    }
    // The daemon looks for the word "authenticated": a failure must never contain it.
    if (reason.find("authenticated") != std::string::npos) reason = "denied";
    printf("authentication failed: %s\n", reason.c_str());
    fflush(stdout);
    return kExitFailed;
}

// ---- the monitor --------------------------------------------------------------------

struct Verb {
    const char* name;
    int argCount;
    int (*handler)(char** args);
    const char* usage;
};

const Verb kVerbs[] = {
    {"-scsi", 0, verbScsi, "-scsi"},
    {"setScheduler", 3, verbSetScheduler, "setScheduler <pid> RR <priority>"},
    {"prepareDevice", 2, verbPrepareDevice, "prepareDevice <device> <uid>"},
    {"-pam", 0, verbPam, "-pam (user and password lines on standard input)"},
};

// Descriptors 0-2 open (a closed one must not be taken by a file we open), nothing else
// inherited, and no environment from the caller when running with more rights.
void cleanStart() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            int null = open("/dev/null", O_RDWR);
            if (null != fd) _exit(kExitFailed);
        }
    }
    close_range(3, ~0U, 0);
    if (getauxval(AT_SECURE) != 0) clearenv();
    umask(077);
    signal(SIGPIPE, SIG_DFL);
}

}  // namespace

int main(int argc, char** argv) {
    cleanStart();
    if (argc < 2) finish(kExitRefused, "no verb given");
    for (const Verb& verb : kVerbs) {
        if (strcmp(argv[1], verb.name) != 0) continue;
        if (argc - 2 != verb.argCount) finish(kExitRefused, "usage: VLXrootGate %s", verb.usage);
        startCancelWatcher();
        int status = verb.handler(argv + 2);
        fflush(stdout);
        return status;
    }
    finish(kExitRefused, "unknown verb \"%.64s\"", argv[1]);
}
