// Helpers for the audio tests: a private directory, small files written byte by byte, and
// fixtures made at run time with sox, lame and oggenc (a case is skipped when its tool
// is not installed).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

extern char** environ;

namespace audiotest {

using zedtest::TempDir;

// The absolute path of a program found on PATH, or "" when there is none.
inline std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::stringstream s(dirs);
    std::string dir;
    while (std::getline(s, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Runs a program (no shell) with its output thrown away; true when it exits with 0.
inline bool runTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline int64_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

inline std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
inline std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
inline std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// A 44-byte RIFF/WAVE header with the given fields.
inline std::string wavHeader(unsigned formatTag, unsigned channels, uint32_t rate, uint32_t bytesPerSecond,
                             unsigned blockAlign, unsigned bitsPerSample, uint32_t dataSize) {
    return "RIFF" + le32(dataSize + 36) + "WAVE" + "fmt " + le32(16) + le16(formatTag) + le16(channels) +
           le32(rate) + le32(bytesPerSecond) + le16(blockAlign) + le16(bitsPerSample) + "data" + le32(dataSize);
}

// Fixture files made by the real encoders. Each returns "" (after which the test skips)
// when the tool is missing or fails.
struct Encoders {
    std::string sox = findProgram("sox");
    std::string lame = findProgram("lame");
    std::string oggenc = findProgram("oggenc");

    // A sine tone of `seconds` as WAV with the given rate and channels (16-bit unless bits).
    std::string wav(const std::string& path, int rate, int channels, double seconds, int bits = 16) const {
        if (sox.empty()) return "";
        std::vector<std::string> args = {sox, "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                                         "-b", std::to_string(bits)};
        if (bits == 8) args.insert(args.end(), {"-e", "unsigned-integer"});
        args.insert(args.end(), {path, "synth", std::to_string(seconds), "sine", "440"});
        return runTool(args) ? path : "";
    }
    std::string mp3(const std::string& path, const std::string& fromWav, std::vector<std::string> options) const {
        if (lame.empty() || fromWav.empty()) return "";
        std::vector<std::string> args = {lame, "--quiet"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {fromWav, path});
        return runTool(args) ? path : "";
    }
    std::string ogg(const std::string& path, const std::string& fromWav, std::vector<std::string> options = {}) const {
        if (oggenc.empty() || fromWav.empty()) return "";
        std::vector<std::string> args = {oggenc, "-Q"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {fromWav, "-o", path});
        return runTool(args) ? path : "";
    }
};

}  // namespace audiotest
