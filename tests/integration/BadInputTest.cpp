// Bad input from many clients at once: the daemon survives it, keeps serving others, and
// gets back every descriptor and thread once those connections are gone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tests/support/Daemon.h"

using namespace zedtest;
namespace fs = std::filesystem;

namespace {

size_t entriesIn(const std::string& dir) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// A client that sends `bytes`, closes its sending side at once and reads until the
// daemon closes the connection. False when the daemon kept it open for 10 seconds.
bool sendAndLeave(int port, const std::string& bytes) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool closed = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) &&
        shutdown(fd, SHUT_WR) == 0) {
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                closed = true;
                break;
            }
        }
    }
    ::close(fd);
    return closed;
}

// The daemon's descriptors and threads once they have not changed for a quarter second.
void steadyCounts(pid_t pid, size_t& fds, size_t& threads) {
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int same = 0, waited = 0; same < 5 && waited < 5000; waited += 50) {
        size_t f = entriesIn(proc + "/fd"), t = entriesIn(proc + "/task");
        same = (f == fds && t == threads) ? same + 1 : 0;
        fds = f;
        threads = t;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Waits until the daemon has no more open descriptors and threads than `fds`/`threads`.
bool settlesTo(pid_t pid, size_t fds, size_t threads, size_t& lastFds, size_t& lastThreads) {
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int waited = 0; waited < 15000; waited += 50) {
        lastFds = entriesIn(proc + "/fd");
        lastThreads = entriesIn(proc + "/task");
        if (lastFds <= fds && lastThreads <= threads) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(BadInput, NothingLeaksAndOthersAreStillServed) {
    PrivateRoot root;
    root.writeFile("http/a.txt", "plain\n");
    Daemon daemon(root);
    ASSERT_TRUE(daemon.waitForPort()) << daemon.output();
    // One good exchange of each kind first, so that whatever start-up leaves running is
    // part of the baseline.
    ASSERT_EQ(httpGet(root.port, "/a.txt").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    {
        LineClient c(root.port);
        c.send("VLXP");
        ASSERT_EQ(c.readUntilFinal(20000).back(), "OK connected");
        c.send("quit");
        EXPECT_TRUE(c.waitClosed());
    }
    ASSERT_TRUE(root.waitForLog("Server::~Server terminated"));
    size_t fds = 0, threads = 0;
    steadyCounts(daemon.pid(), fds, threads);
    const size_t baseFds = fds, baseThreads = threads;

    const std::string inputs[] = {
        "GET /a.txt\r\n\r\n",                                       // no protocol
        "GET /" + std::string(3000, 'a') + " HTTP/1.0\r\n\r\n",     // over-long token
        "\xFF\xFE\x80 /a.txt HTTP/1.0\r\n\r\n",                       // not a method, not UTF-8
        "GET /a.txt HTTP/1.0\r\nHost\r\n\r\n",                      // header without ':'
        "VLXP\nnoop\x01\n",                                         // control character
        "VLXP\n" + std::string(5000, 'z') + "\n",                   // over-long command line
        "VLXP\nsystem \xC3\x28 \xFF\nvm\n",                         // bytes of no encoding
        "VLXP",                                                     // keyword, then gone
        "VLXP\nnoop",                                               // gone within a line
        "",                                                         // connects, sends nothing
    };
    std::vector<std::thread> clients;
    std::vector<char> closed(2 * std::size(inputs), 0);
    for (size_t i = 0; i < closed.size(); ++i)
        clients.emplace_back([&, i] { closed[i] = sendAndLeave(root.port, inputs[i % std::size(inputs)]); });
    for (std::thread& t : clients) t.join();
    for (size_t i = 0; i < closed.size(); ++i) EXPECT_TRUE(closed[i]) << "left open: " << inputs[i % std::size(inputs)];

    // Others are served as before.
    EXPECT_EQ(httpGet(root.port, "/a.txt").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    {
        LineClient c(root.port);
        c.send("VLXP");
        EXPECT_EQ(c.readUntilFinal(20000).back(), "OK connected");
    }
    EXPECT_TRUE(settlesTo(daemon.pid(), baseFds, baseThreads, fds, threads))
        << "descriptors " << fds << " (before " << baseFds << "), threads " << threads << " (before "
        << baseThreads << ")";
    EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

}  // namespace
