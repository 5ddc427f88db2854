// Project files: the user ID and project name a client gives (they must never lead out of
// the projects directory) and the recorded lines played back in pieces as loadProject
// reads them. The input is "<user ID>\n<name>\n<file contents>".
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "spool/Project.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = fuzzsupport::scratchDir() + "/projects";
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view userId = fuzzsupport::takePart(input, "\n");
    std::string_view name = fuzzsupport::takePart(input, "\n");
    std::string_view contents = input;

    ProjectFiles projects{String(dir)};
    String path, userDir;
    try {
        path = projects.filePath(userId, name);
        userDir = projects.userDirectory(userId);
    } catch (const Exception&) {
        return 0;
    }
    // A plain name is one directory level below the projects directory, and the file one
    // below that.
    const std::string& p = path.str();
    if (p.compare(0, dir.size() + 1, dir + "/") != 0) __builtin_trap();
    if (p.find("/../") != std::string::npos || p.find("/./") != std::string::npos) __builtin_trap();
    if (p.compare(0, userDir.str().size() + 1, userDir.str() + "/") != 0) __builtin_trap();

    ProjectFiles::File out;
    try {
        out = projects.create(userId, name);
    } catch (const Exception&) {
        // A name the file system refuses (too long for one component).
        rmdir(userDir.cStr());
        return 0;
    }
    if (!contents.empty() && fwrite(contents.data(), 1, contents.size(), out.get()) != contents.size()) abort();
    out.reset();

    // Played back in pieces of at most 1023 characters, the lines come back whole.
    std::string back;
    {
        ProjectFiles::File in = projects.open(userId, name);
        char piece[1024];
        while (fgets(piece, sizeof piece, in.get()) != nullptr) back += piece;
    }
    if (contents.find('\0') == std::string_view::npos && back != contents) __builtin_trap();
    for (const ProjectFiles::Entry& e : projects.list(userId)) (void)e.name.size();

    unlink(p.c_str());
    rmdir(userDir.cStr());
    return 0;
}
