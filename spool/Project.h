// Recorded projects: a client's compilation commands, kept as one text file per project
// in projectsDir/<user ID>/<project name>, one command line per line exactly as the
// client sent it. The server does not interpret them; it stores, plays back and lists
// them.
//
// Names from clients never leave the projects directory: a project name and the user ID
// must each be a plain file name (not empty, no "/", not "." or ".."), else the
// operations throw "error in command". Stateless apart from the directory; callable
// from any thread.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/String.h"

class ProjectFiles {
public:
    struct FileCloser {
        void operator()(FILE* f) const { fclose(f); }
    };
    using File = std::unique_ptr<FILE, FileCloser>;

    // One project of a user's directory.
    struct Entry {
        std::string name;
        time_t modified = 0;  // modification time in seconds; 0 when it cannot be read
    };

    explicit ProjectFiles(String projectsDir) : projectsDir_(std::move(projectsDir)) {}

    // Not empty, no "/" (nor NUL), not "." or "..".
    static bool isPlainName(std::string_view name);

    // projectsDir + "/" + userId + "/" + name. Throws "error in command" for a name or
    // user ID that is not plain, or a path of more than 1023 bytes.
    String filePath(std::string_view userId, std::string_view name) const;
    // projectsDir + "/" + userId, trailing slashes removed; "error in command" as above.
    String userDirectory(std::string_view userId) const;

    // Creates the missing directories (mode 0700) and opens the project file for
    // writing, truncated; a link in its place is not followed. Throws "Cannot open " +
    // path.
    File create(std::string_view userId, std::string_view name) const;
    // Opens the project file for reading. Throws "Cannot open " + path.
    File open(std::string_view userId, std::string_view name) const;
    // The entries of the user's directory except "." and "..", in directory order.
    // Throws "Cannot open the directory " + path.
    std::vector<Entry> list(std::string_view userId) const;

    const String& directory() const { return projectsDir_; }

private:
    String projectsDir_;
};
