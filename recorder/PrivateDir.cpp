#include "recorder/PrivateDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Path.h"
#include "config/Config.h"

namespace {

constexpr const char* kPrivateName = ".ZEDozadoz";

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void refuse(const std::string& path, const char* why, int error = 0) {
    String text = emptyString + "private directory " + path + ": " + why;
    if (error != 0) text += emptyString + " (" + errnoText(error) + ")";
    theLog.write(1, text);
    throw Exception(emptyString + "Cannot use the private directory " + path);
}

// Makes (when missing) and opens the directory `name` in the directory `parent`, without
// following a link; it must be a directory of the daemon's user, and is made 0700.
int openPrivate(int parent, const std::string& name, const std::string& path) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) refuse(path, "cannot create", errno);
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) refuse(path, "not a directory of its own", errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        refuse(path, "not owned by the daemon's user");
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        int error = errno;
        ::close(fd);
        refuse(path, "cannot make it private", error);
    }
    return fd;
}

bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string privateWorkDir(const Config& config) {
    std::string spool = config.getActiveValue("spoolDir").str();
    while (spool.size() > 1 && spool.back() == '/') spool.pop_back();
    std::string path = spool + "/" + kPrivateName;
    Fd parent{::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (parent.fd < 0) refuse(path, "cannot open the spool directory", errno);
    Fd dir{openPrivate(parent.fd, kPrivateName, path)};
    return path;
}

std::string privateSubdir(const Config& config, const std::string& name) {
    std::string base = privateWorkDir(config);
    std::string path = base + "/" + name;
    if (!plainName(name)) refuse(path, "not a plain name");
    Fd parent{::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (parent.fd < 0) refuse(base, "cannot open", errno);
    Fd dir{openPrivate(parent.fd, name, path)};
    return path;
}
