#include "tests/support/SmallFileSystem.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zedtest {

namespace {

bool writeProcFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Enters a mount namespace of this process's own once; "" on success.
std::string enterPrivateMounts() {
    static std::string result = [] {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (::unshare(CLONE_NEWNS) != 0) {
            int first = errno;
            // Not allowed to: a user namespace gives the right within it.
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return std::string("no mount namespace: ") + strerror(first) + ", no user namespace: " +
                       strerror(errno);
            writeProcFile("/proc/self/setgroups", "deny");
            if (!writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
                !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
                return std::string("cannot map the user in the new namespace");
        }
        // Mounts made here must not reach the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + strerror(errno);
        return std::string();
    }();
    return result;
}

}  // namespace

std::string mountSmallFileSystem(const std::string& dir, size_t bytes) {
    std::string why = enterPrivateMounts();
    if (!why.empty()) return why;
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("zedtest", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return "cannot mount a tmpfs on " + dir + ": " + strerror(errno);
    return std::string();
}

void unmountSmallFileSystem(const std::string& dir) { ::umount2(dir.c_str(), MNT_DETACH); }

void fillFileSystem(const std::string& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static const char block[65536] = {};
    // Big pieces first, then ever smaller ones, until not one byte fits.
    for (size_t piece = sizeof block; piece > 0; piece /= 2) {
        for (;;) {
            ssize_t n = ::write(fd, block, piece);
            if (n < 0 && errno == EINTR) continue;
            if (n != static_cast<ssize_t>(piece)) break;
        }
    }
    ::close(fd);
}

}  // namespace zedtest
