// Helpers of the session and upload tests: a daemon in a private root and a protocol
// client that can send data after a command line, optionally from another loopback
// address.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/Daemon.h"

namespace sessiontest {

namespace fs = std::filesystem;

inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Whether any of the lines contains `text`, and the lines as one text (for messages).
inline bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}
inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// Runs a shell command and returns its standard output ("" when it failed).
inline std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    return ::pclose(p) == 0 ? out : std::string();
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Deterministic bytes that differ from position to position.
inline std::string patternBytes(size_t n, unsigned seed = 1) {
    std::string out(n, '\0');
    unsigned x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

// The names in a directory.
inline std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// A protocol client. `sourceAddress` binds the local end (e.g. "127.0.0.2", another
// loopback address) before connecting.
class Client {
public:
    explicit Client(int port, const std::string& sourceAddress = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!sourceAddress.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, sourceAddress.c_str(), &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) closeFd();
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) closeFd();
    }
    ~Client() { closeFd(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }

    // The keyword and the greeting; returns its final line.
    std::string greet() {
        send("VLXP");
        std::vector<std::string> lines = readUntilFinal(30000);
        return lines.empty() ? std::string("<none>") : lines.back();
    }
    void sendRaw(const std::string& bytes) {
        size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    void send(const std::string& line) { sendRaw(line + "\n"); }

    std::optional<std::string> readLine(int timeoutMs = 20000) {
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            if (fd_ < 0 || ended_) return std::nullopt;
            long left = timeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start).count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ended_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Exactly n raw bytes (fewer on time-out or end of input).
    std::string readBytes(size_t n, int timeoutMs = 20000) {
        auto start = std::chrono::steady_clock::now();
        while (buffer_.size() < n && fd_ >= 0 && !ended_) {
            long left = timeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            char chunk[65536];
            ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ended_ = true;
                break;
            }
            buffer_.append(chunk, static_cast<size_t>(got));
        }
        std::string out = buffer_.substr(0, std::min(n, buffer_.size()));
        buffer_.erase(0, out.size());
        return out;
    }
    std::vector<std::string> readUntilFinal(int timeoutMs = 20000) {
        std::vector<std::string> lines;
        while (auto line = readLine(timeoutMs)) {
            lines.push_back(*line);
            if (line->rfind("OK", 0) == 0 || line->rfind("ERR", 0) == 0) break;
        }
        return lines;
    }
    // A command (and data after it); all lines of the answer.
    std::vector<std::string> lines(const std::string& line, const std::string& data = "") {
        sendRaw(line + "\n" + data);
        return readUntilFinal();
    }
    // Only the final line of the answer.
    std::string final(const std::string& line, const std::string& data = "") {
        std::vector<std::string> all = lines(line, data);
        return all.empty() ? std::string("<none>") : all.back();
    }
    void closeFd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

// A daemon in a private root, started per test with the given configuration lines.
class DaemonTest : public ::testing::Test {
protected:
    void start(const std::map<std::string, std::string>& config = {}) {
        if (!root_) root_ = std::make_unique<zedtest::PrivateRoot>(config);
        daemon_ = std::make_unique<zedtest::Daemon>(*root_);
        ASSERT_TRUE(daemon_->waitForPort()) << daemon_->output();
    }
    // A root prepared before the daemon starts.
    zedtest::PrivateRoot& prepare(const std::map<std::string, std::string>& config = {}) {
        root_ = std::make_unique<zedtest::PrivateRoot>(config);
        return *root_;
    }
    std::unique_ptr<Client> connect(const std::string& sourceAddress = "") {
        auto c = std::make_unique<Client>(root_->port, sourceAddress);
        EXPECT_TRUE(c->connected());
        EXPECT_EQ(c->greet(), "OK connected");
        return c;
    }
    // The only session directory in the spool ("" when there is none or several).
    std::string onlySession() const {
        std::set<std::string> names = entries(root_->spoolDir);
        return names.size() == 1 ? *names.begin() : std::string();
    }
    std::string sessionDir(const std::string& id) const { return root_->spoolDir + "/" + id; }
    void TearDown() override {
        if (daemon_) {
            EXPECT_EQ(daemon_->stop(), 0) << daemon_->output();
        }
    }

    std::unique_ptr<zedtest::PrivateRoot> root_;
    std::unique_ptr<zedtest::Daemon> daemon_;
};

}  // namespace sessiontest
