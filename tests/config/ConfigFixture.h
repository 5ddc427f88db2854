// A private world for one Config: a temporary directory with a configuration directory,
// a bin and tools directory holding every program name, user and group databases, and an
// environment that points into it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/Exception.h"
#include "config/Config.h"
#include "tests/support/TempDir.h"

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using zedtest::TempDir;

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size())
        text.replace(p, from.size(), to);
    return text;
}

// Runs `call` in a child process whose files cannot grow beyond `limit` bytes (a full
// disk) and returns the message of the Exception it threw ("(none)" when it did not).
inline std::string messageUnderFileSizeLimit(const std::function<void()>& call, rlim_t limit) {
    int fds[2];
    if (pipe(fds) != 0) return "(pipe failed)";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        std::string message = "(none)";
        try {
            call();
        } catch (const Exception& e) {
            message = e.getMessage().str();
        }
        ssize_t n = write(fds[1], message.data(), message.size());
        _exit(n == static_cast<ssize_t>(message.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string message;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return message;
}

class ConfigWorld : public ::testing::Test {
protected:
    static constexpr const char* kPrograms[] = {
        "cdrdao", "cdrdao-dummy", "cdrecord", "cdrecord-dummy", "dvd+rw-format",
        "dvd+rw-format-dummy", "dvd+rw-mediainfo", "growisofs", "growisofs-dummy", "mkisofs",
        "mpg123", "ogg123", "readcd", "VLXrootGate", "sox", "VLXverify", "VLXverify-dummy"};

    ConfigWorld() {
        root = tmp.path();
        etc = root + "/etc";
        std::filesystem::create_directories(etc);
        std::filesystem::create_directories(root + "/bin");
        std::filesystem::create_directories(root + "/tools");
        for (const char* p : kPrograms) writeFile(root + "/bin/" + p, "#!/bin/sh\n");
        writeFile(root + "/passwd",
                  "root:x:0:0:root:/root:/bin/sh\nvlxserve:x:901:902::/home/v:/bin/sh\n"
                  "other:x:1005:1006::/home/o:/bin/sh\n");
        writeFile(root + "/group", "root:x:0:\nvlxserve:x:902:\ncdrom:x:24:\n");
        writeFile(root + "/version", "Linux version 6.1.0 (gcc)\n");
        env = {{"CONFIGDIR", etc},
               {"BINDIR", root + "/bin"},
               {"TOOLSDIR", root + "/tools"},
               {"EXPORTDIR", root + "/export"},
               {"HTTPDIR", root + "/http"},
               {"LOGDIR", root + "/log"},
               {"PROJECTSDIR", root + "/projects"},
               {"SPOOLDIR", root + "/spool"}};
        prepare(config);
    }

    // Points a Config at this world.
    void prepare(Config& c) {
        c.environment = [this](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        c.passwdFile = (root + "/passwd").c_str();
        c.groupFile = (root + "/group").c_str();
        c.procVersionFile = (root + "/version").c_str();
        c.packageToolsDir = (root + "/package").c_str();
    }

    std::string mainFile() const { return etc + "/config"; }
    std::string rootFile() const { return etc + "/config-root"; }

    // Loads with the given main (and optional root) file content; captures stdout.
    void loadWith(const std::string& main, const std::string* rootText = nullptr) {
        writeFile(mainFile(), main);
        if (rootText) writeFile(rootFile(), *rootText);
        ::testing::internal::CaptureStdout();
        config.load("");
        loadOutput = ::testing::internal::GetCapturedStdout();
    }

    TempDir tmp;
    std::string root, etc;
    std::map<std::string, std::string> env;
    Config config;
    std::string loadOutput;
};
