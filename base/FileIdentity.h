// What tells one state of a file from another without reading it: device, inode, size and
// modification time. A rename or a new hard link change none of them; writing into the
// file changes its size or modification time, putting another file in its place changes
// the inode.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/String.h"

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeSeconds = 0;
    int64_t mtimeNanoseconds = 0;

    static FileIdentity of(const struct stat& st);
    bool operator==(const FileIdentity&) const = default;

    // "<device> <inode> <size> <seconds> <nanoseconds>", and back; none for another text.
    std::string text() const;
    static std::optional<FileIdentity> parse(std::string_view text);
};

// A file of the server that a session links to, as it was when the link was made.
struct LinkedFile {
    std::string path;  // absolute, without links
    FileIdentity identity;
};

// Whether path names a regular file with this identity, with no symbolic link anywhere on
// the path.
bool isUnchangedFile(const String& path, const FileIdentity& identity);
