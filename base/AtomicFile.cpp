#include "base/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/Exception.h"

namespace {

// The temporary file: unlinked and closed unless the rename made it the target.
class TempFile {
public:
    explicit TempFile(const String& target) {
        std::string t = target.str();
        size_t slash = t.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : t.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? t : t.substr(slash + 1);
        std::string pattern = dir + "." + name + ".tmpXXXXXX";
        name_.assign(pattern.begin(), pattern.end());
        name_.push_back('\0');
        // mkostemp creates with O_CREAT|O_EXCL: an existing name or a planted link is never used.
        fd_ = mkostemp(name_.data(), O_CLOEXEC);
        dir_ = dir.empty() ? "." : dir;
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_ && fd_ >= 0) unlink(name_.data());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const char* name() const { return name_.data(); }
    const std::string& dir() const { return dir_; }
    void renamed() { renamed_ = true; }

private:
    std::vector<char> name_;
    std::string dir_;
    int fd_ = -1;
    bool renamed_ = false;
};

bool writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        content.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool replaceFile(const String& path, std::string_view content, mode_t mode, uid_t uid,
                 gid_t gid) {
    TempFile tmp(path);
    if (tmp.fd() < 0) return false;
    if (!writeAll(tmp.fd(), content)) return false;
    if (fsync(tmp.fd()) != 0) return false;
    if (fchmod(tmp.fd(), mode) != 0) return false;

    // The owner: what the caller asked for, else the existing target's.
    struct stat st;
    bool exists = stat(path.cStr(), &st) == 0;
    uid_t u = uid;
    gid_t g = gid;
    if (u == static_cast<uid_t>(-1) && exists) u = st.st_uid;
    if (g == static_cast<gid_t>(-1) && exists) g = st.st_gid;
    if (u != static_cast<uid_t>(-1) || g != static_cast<gid_t>(-1)) {
        // Only root may give a file away; an ordinary user keeps the file as its own.
        if (fchown(tmp.fd(), u, g) != 0 && errno != EPERM) return false;
    }

    if (rename(tmp.name(), path.cStr()) != 0) return false;
    tmp.renamed();
    // Make the rename itself durable; a failure here leaves the new content in place.
    int dfd = ::open(tmp.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace

void writeFileAtomically(const String& path, std::string_view content, mode_t mode,
                         const String& errorMessage) {
    writeFileAtomically(path, content, mode, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                        errorMessage);
}

void writeFileAtomically(const String& path, std::string_view content, mode_t mode, uid_t uid,
                         gid_t gid, const String& errorMessage) {
    if (!replaceFile(path, content, mode, uid, gid))
        throw Exception(errorMessage.isEmpty() ? emptyString + "Cannot write " + path
                                               : errorMessage);
}
