// What an upload sends: the local tree walked into a list of files and directories with
// their names in the session, sizes, modes and times, and the protocol lines for each.
// A directory's contents go to the top of the session, a file under its own name.
// Checked before anything is sent: names the protocol cannot carry and two paths that
// would put something under the same name are refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlxclient {

struct UploadEntry {
    enum class Kind { File, Directory };
    Kind kind = Kind::File;
    std::string localPath;
    std::string name;  // relative name in the session, UTF-8 as on the local disk
    uint64_t size = 0;
    unsigned mode = 0644;
    int64_t mtime = 0;
};

struct UploadPlan {
    std::vector<UploadEntry> entries;  // files in upload order; a directory after its contents
    std::vector<std::string> warnings; // what was left out and why
    uint64_t totalBytes = 0;
    size_t files = 0;
};

// Walks the paths; throws UsageError for a missing path or a name clash and
// ProtocolLimit for a name the protocol cannot carry. Symbolic links are followed (a
// link to a directory that leads back into its own tree is left out with a warning);
// devices, sockets and pipes are left out with a warning.
UploadPlan planUpload(const std::vector<std::string>& paths);

// "putFile NAME SIZE MODE TIME" (sizes beyond 4 GiB are plain decimal numbers too) and
// "mkdir NAME MODE TIME".
std::string putFileLine(const UploadEntry& entry);
std::string mkdirLine(const UploadEntry& entry);

}  // namespace vlxclient
