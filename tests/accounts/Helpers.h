// Small helpers of the accounts tests: private temporary directories and whole-file I/O.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/Config.h"

namespace testing_accounts {

// A fresh directory below the temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zedacc.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A shell script standing in for an external program.
inline void writeScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body, 0755);
}

// Sets a text item of the daemon's configuration (registering it when missing).
inline void setConfigText(const char* name, const std::string& value) {
    int i = theConfig.findItem(name);
    if (i < 0)
        theConfig.registerItem(ConfigItem(name, String(value)));
    else
        theConfig.item(i).setString(ConfigItem::Active, String(value));
}

inline void setConfigBoolean(const char* name, bool value) {
    int i = theConfig.findItem(name);
    if (i < 0)
        theConfig.registerItem(ConfigItem(name, value));
    else
        theConfig.item(i).setBoolean(ConfigItem::Active, value);
}

}  // namespace testing_accounts
