#include "base/FileIdentity.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

FileIdentity FileIdentity::of(const struct stat& st) {
    FileIdentity id;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<int64_t>(st.st_size);
    id.mtimeSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    id.mtimeNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return id;
}

std::string FileIdentity::text() const {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %" PRId64, device, inode, size,
                  mtimeSeconds, mtimeNanoseconds);
    return buf;
}

std::optional<FileIdentity> FileIdentity::parse(std::string_view text) {
    std::string s(text);
    FileIdentity id;
    int used = 0;
    if (std::sscanf(s.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNd64 " %" SCNd64 " %" SCNd64 "%n", &id.device, &id.inode,
                    &id.size, &id.mtimeSeconds, &id.mtimeNanoseconds, &used) != 5 ||
        static_cast<size_t>(used) != s.size())
        return std::nullopt;
    return id;
}

bool isUnchangedFile(const String& path, const FileIdentity& identity) {
    // realpath resolves every link on the way: a path that comes back different had one.
    char* resolved = ::realpath(path.cStr(), nullptr);
    if (resolved == nullptr) return false;
    bool sameName = path.view() == resolved;
    std::free(resolved);
    struct stat st;
    return sameName && ::lstat(path.cStr(), &st) == 0 && S_ISREG(st.st_mode) && FileIdentity::of(st) == identity;
}
