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
#include "tests/support/TempDir.h"

namespace testing_accounts {

using zedtest::TempDir;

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
