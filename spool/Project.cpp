#include "spool/Project.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Exception.h"
#include "base/Path.h"

namespace {

// The longest path the project commands build.
constexpr size_t maxPathLength = 1023;

void requirePlain(std::string_view name) {
    if (!ProjectFiles::isPlainName(name)) throw Exception("error in command");
}

// Creates every missing directory of `path` with mode 0700.
void makeDirectories(const std::string& path) {
    for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        std::string prefix = path.substr(0, pos);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
        if (pos == std::string::npos) return;
    }
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

bool ProjectFiles::isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

String ProjectFiles::userDirectory(std::string_view userId) const {
    requirePlain(userId);
    String dir = joinPath(projectsDir_.view(), userId);
    if (static_cast<size_t>(dir.length()) > maxPathLength) throw Exception("error in command");
    return dir;
}

String ProjectFiles::filePath(std::string_view userId, std::string_view name) const {
    requirePlain(userId);
    requirePlain(name);
    // A path that does not fit is refused rather than cut, which would name another file.
    String path = projectsDir_ + "/" + userId + "/" + name;
    if (static_cast<size_t>(path.length()) > maxPathLength) throw Exception("error in command");
    return path;
}

ProjectFiles::File ProjectFiles::create(std::string_view userId, std::string_view name) const {
    String path = filePath(userId, name);
    makeDirectories(userDirectory(userId).str());
    int fd = ::open(path.cStr(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) close(fd);
        throw Exception(emptyString + "Cannot open " + path);
    }
    return File(f);
}

ProjectFiles::File ProjectFiles::open(std::string_view userId, std::string_view name) const {
    String path = filePath(userId, name);
    FILE* f = fopen(path.cStr(), "re");
    if (f == nullptr) throw Exception(emptyString + "Cannot open " + path);
    return File(f);
}

std::vector<ProjectFiles::Entry> ProjectFiles::list(std::string_view userId) const {
    String dir = userDirectory(userId);
    std::unique_ptr<DIR, DirCloser> d;
    int fd = ::open(dir.cStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        d.reset(fdopendir(fd));
        if (!d) close(fd);
    }
    if (!d) throw Exception(emptyString + "Cannot open the directory " + dir);
    std::vector<Entry> entries;
    while (struct dirent* e = readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        Entry entry{std::string(name)};
        struct stat st;
        if (stat((dir + "/" + name).cStr(), &st) == 0) entry.modified = st.st_mtime;
        entries.push_back(std::move(entry));
    }
    return entries;
}
