#include "tests/support/Daemon.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace zedtest {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for a child with a time-out; -1 when it is still running.
int waitChild(pid_t pid, int timeoutMs) {
    auto start = Clock::now();
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return decodeStatus(status);
        if (r < 0) return -1;
        if (msSince(start) >= timeoutMs) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<char*> cStrings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts argv with env; stdin from `stdinFd` (or /dev/null when negative), stdout and
// stderr appended to the given files.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int stdinFd,
            const std::string& outFile, const std::string& errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args = cStrings(argv);
    std::vector<char*> envp = cStrings(env);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
    return pid;
}

// True when a socket listens on `port` (IPv4 or IPv6, any address).
bool portListening(int port) {
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0)
                return true;
        }
    }
    return false;
}

}  // namespace

std::string binDir() { return ZED_BIN_DIR; }

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

PrivateRoot::PrivateRoot(const std::map<std::string, std::string>& extraConfig, int level)
    : logLevel(level) {
    std::string templ = (fs::temp_directory_path() / "zedtest-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = templ;
    configDir = dir + "/config";
    logDir = dir + "/log";
    spoolDir = dir + "/spool";
    exportDir = dir + "/export";
    projectsDir = dir + "/projects";
    httpDir = dir + "/http";
    simulationDir = dir + "/simulation";
    pidFile = dir + "/ZEDozadoz.pid";
    configFile = configDir + "/config";
    for (const std::string* d : {&configDir, &logDir, &spoolDir, &exportDir, &projectsDir, &httpDir, &simulationDir})
        fs::create_directories(*d);
    fs::permissions(simulationDir, fs::perms::owner_all, fs::perm_options::replace);
    // The installed web directory, so pages can be served.
    std::error_code ignored;
    fs::path www = fs::path(ZED_SOURCE_DIR) / "www";
    if (fs::is_directory(www))
        fs::copy(www, httpDir, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ignored);
    port = freePort();
    writeConfig(extraConfig);
}

PrivateRoot::~PrivateRoot() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

void PrivateRoot::writeConfig(const std::map<std::string, std::string>& extraConfig) {
    std::ofstream out(configFile, std::ios::trunc);
    // A key given in extraConfig replaces its default (a key set twice is an error).
    const std::pair<const char*, std::string> defaults[] = {
        {"portNo", std::to_string(port)}, {"logLevel", std::to_string(logLevel)},
        {"simulation", "on"},             {"logDir", logDir},
        {"spoolDir", spoolDir},           {"exportDir", exportDir},
        {"projectsDir", projectsDir},     {"httpDir", httpDir},
    };
    for (const auto& [key, value] : defaults)
        if (!extraConfig.count(key)) out << key << "=" << value << "\n";
    // The reload checks the internal mkisofs; the build has none, so the system's is used.
    if (!extraConfig.count("mkisofsInternalPath"))
        for (const char* mkisofs : {"/usr/bin/mkisofs", "/usr/local/bin/mkisofs", "/usr/bin/genisoimage"})
            if (fs::exists(mkisofs)) {
                out << "mkisofsInternalPath=" << mkisofs << "\n";
                break;
            }
    for (const auto& [key, value] : extraConfig) out << key << "=" << value << "\n";
}

void PrivateRoot::writeFile(const std::string& relativePath, const std::string& content) const {
    fs::path path = fs::path(dir) / relativePath;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string PrivateRoot::readLog() const { return readFile(logDir + "/log"); }

bool PrivateRoot::waitForLog(const std::string& text, int timeoutMs) const {
    auto start = Clock::now();
    while (readLog().find(text) == std::string::npos) {
        if (msSince(start) >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<std::string> PrivateRoot::environment() const {
    std::vector<std::string> env = {
        "CONFIGDIR=" + configDir,
        "BINDIR=" + binDir(),
        "TOOLSDIR=" + binDir(),
        "ZEDozadozSimulationDir=" + simulationDir,
        "pidFile=" + pidFile,
        "LOGDIR=" + logDir,
        "SPOOLDIR=" + spoolDir,
        "EXPORTDIR=" + exportDir,
        "PROJECTSDIR=" + projectsDir,
        "HTTPDIR=" + httpDir,
        "HOME=" + dir,
    };
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ", "LANG"})
        if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    for (const auto& [name, value] : extraEnvironment) {
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        env.push_back(name + "=" + value);
    }
    return env;
}

RunResult runProgram(const PrivateRoot& root, const std::vector<std::string>& argv,
                     const std::string& input, int timeoutMs) {
    static int counter = 0;
    std::string base = root.dir + "/run" + std::to_string(++counter);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = spawn(argv, root.environment(), pipeFds[0], base + ".out", base + ".err");
    ::close(pipeFds[0]);
    if (!input.empty()) {
        ssize_t ignored = write(pipeFds[1], input.data(), input.size());
        (void)ignored;
    }
    ::close(pipeFds[1]);
    RunResult result;
    result.exitStatus = waitChild(pid, timeoutMs);
    if (result.exitStatus == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    result.output = readFile(base + ".out");
    result.errors = readFile(base + ".err");
    return result;
}

Daemon::Daemon(const PrivateRoot& root, const std::vector<std::string>& args) : root_(root) {
    static int counter = 0;
    outputFile_ = root.dir + "/daemon" + std::to_string(++counter) + ".out";
    std::vector<std::string> argv = {binDir() + "/ZEDozadoz", "--fg"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, root.environment(), -1, outputFile_, outputFile_);
}

Daemon::~Daemon() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Daemon::waitForPort(int timeoutMs) {
    auto start = Clock::now();
    while (msSince(start) < timeoutMs) {
        if (portListening(root_.port) &&
            (root_.logLevel < 5 || root_.readLog().find("waiting for request...") != std::string::npos))
            return true;
        int status = 0;
        if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = decodeStatus(status);
            return false;
        }
        if (status_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void Daemon::signal(int signo) const {
    if (pid_ > 0 && !status_) kill(pid_, signo);
}

int Daemon::waitExit(int timeoutMs) {
    if (status_) return *status_;
    int r = waitChild(pid_, timeoutMs);
    if (r != -1) status_ = r;
    return r;
}

std::string Daemon::output() const { return readFile(outputFile_); }

LineClient::LineClient(int port, int connectTimeoutMs) {
    auto start = Clock::now();
    while (msSince(start) < connectTimeoutMs) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fd_ = fd;
            return;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

LineClient::~LineClient() { close(); }

void LineClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void LineClient::send(const std::string& line) { sendRaw(line + "\n"); }

void LineClient::sendRaw(const std::string& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::optional<std::string> LineClient::readLine(int timeoutMs) {
    auto start = Clock::now();
    for (;;) {
        size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            return line;
        }
        if (ended_ || fd_ < 0) return std::nullopt;
        long left = timeoutMs - msSince(start);
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::vector<std::string> LineClient::readUntilFinal(int timeoutMs) {
    std::vector<std::string> lines;
    auto start = Clock::now();
    for (;;) {
        long left = timeoutMs - msSince(start);
        std::optional<std::string> line = readLine(static_cast<int>(std::max(0L, left)));
        if (!line) return lines;
        lines.push_back(*line);
        if (line->rfind("OK", 0) == 0 || line->rfind("ERR", 0) == 0) return lines;
    }
}

bool LineClient::waitClosed(int timeoutMs) {
    auto start = Clock::now();
    while (readLine(static_cast<int>(std::max(0L, timeoutMs - msSince(start))))) {
    }
    return ended_;
}

std::string LineClient::readRest(int timeoutMs) {
    std::string all;
    auto start = Clock::now();
    while (auto line = readLine(static_cast<int>(std::max(0L, timeoutMs - msSince(start)))))
        all += *line + "\n";
    all += buffer_;
    buffer_.clear();
    return all;
}

std::string rawExchange(int port, const std::string& request, int timeoutMs) {
    LineClient client(port);
    client.sendRaw(request);
    return client.readRest(timeoutMs);
}

std::string httpGet(int port, const std::string& path, int timeoutMs) {
    return rawExchange(port, "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n", timeoutMs);
}

}  // namespace zedtest
