// A private world for the page tests: a Config loaded from a temporary configuration
// directory (every key with its default) and a web directory beside it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "config/Config.h"
#include "tests/support/TempDir.h"

namespace webtest {

inline void writeFile(const std::string& path, const std::string& text, time_t mtime = 0) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    if (mtime) {
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        utimes(path.c_str(), tv);
    }
}

class WebWorld : public ::testing::Test {
protected:
    WebWorld() {
        root = tmp.path();
        etc = root + "/etc";
        web = root + "/http";
        std::filesystem::create_directories(etc);
        std::filesystem::create_directories(web);
        writeFile(root + "/passwd", "root:x:0:0:root:/root:/bin/sh\nvlxserve:x:901:902::/home/v:/bin/sh\n");
        writeFile(root + "/group", "root:x:0:\nvlxserve:x:902:\n");
        env = {{"CONFIGDIR", etc}, {"HTTPDIR", web}, {"LOGDIR", root + "/log"}, {"SPOOLDIR", root + "/spool"}};
        config.environment = [this](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        config.passwdFile = (root + "/passwd").c_str();
        config.groupFile = (root + "/group").c_str();
    }

    // Loads the configuration with these lines in the main file.
    void load(const std::string& lines = "") {
        writeFile(etc + "/config", lines);
        ::testing::internal::CaptureStdout();
        config.load("");
        (void)::testing::internal::GetCapturedStdout();
    }

    // Sets the form and active value of an item.
    void setItem(const char* key, const std::string& value) {
        Config::WriteLock hold(config);
        ConfigItem& item = config.itemOrThrow(key);
        item.parse(ConfigItem::Form, value);
        item.parse(ConfigItem::File, value);
        item.parse(ConfigItem::Active, value);
    }

    zedtest::TempDir tmp;
    std::string root, etc, web;
    std::map<std::string, std::string> env;
    Config config;
};

}  // namespace webtest
