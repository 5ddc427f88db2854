#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Log.h"
#include "base/Streams.h"
#include "net/Socket.h"

namespace {

// A listening IPv4 socket on a free loopback port, held until destroyed.
struct PortHolder {
    int fd = -1;
    int port = 0;
    PortHolder() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        EXPECT_EQ(0, ::listen(fd, 1));
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~PortHolder() { release(); }
};

// Connects to 127.0.0.1:port, optionally from another loopback address.
int connectTo(int port, const char* from = nullptr, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << errno;
    return fd;
}

int localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool closeOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The process log written to a private directory, so a test can read its lines.
class LogCapture {
public:
    LogCapture() {
        char tmpl[] = "/tmp/zed-net-log-XXXXXX";
        dir_ = mkdtemp(tmpl);
        settings_.dir = dir_;
        theLog.setSettings(&settings_);
        theLog.open(false);
    }
    ~LogCapture() {
        theLog.close();
        theLog.setSettings(nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    std::string text() const {
        std::ifstream in(dir_ + "/log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string dir_;
    DefaultLogSettings settings_;
};

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { Socket::setDrainTimeoutMs(300); }
    void TearDown() override {
        Clock::setSleepForTest({});
        PrintWriter::setWriteTimeoutMs(60000);
        Socket::setDrainTimeoutMs(10000);
    }
};

TEST_F(SocketTest, AcceptedConnectionKnowsItsPeerAndIsCloseOnExec) {
    ServerSocket server(0);
    ASSERT_GT(server.getPort(), 0);
    EXPECT_TRUE(closeOnExec(server.getFd()));

    // Any 127.x address reaches the loopback device; a second one shows the real address
    // is reported, not a constant.
    int client = connectTo(server.getPort(), "127.0.0.2");
    std::unique_ptr<Socket> s = server.accept();
    ASSERT_TRUE(s);
    EXPECT_TRUE(closeOnExec(s->getFd()));
    EXPECT_EQ("127.0.0.2", s->getPeerName().str());
    EXPECT_EQ(localPort(client), s->getPeerPort());
    ::close(client);

    // A connection without an IPv4 peer keeps "unknown".
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    Socket local(pair[0]);
    EXPECT_EQ("unknown", local.getPeerName().str());
    EXPECT_EQ(-1, local.getPeerPort());
    ::close(pair[1]);
}

TEST_F(SocketTest, BindIsRetriedUntilThePortIsFreed) {
    PortHolder holder;
    int sleeps = 0;
    long slept = 0;
    Clock::setSleepForTest([&](long ms) {
        slept = ms;
        if (++sleeps == 3) holder.release();
    });
    ServerSocket server(holder.port);
    EXPECT_EQ(3, sleeps);
    EXPECT_EQ(1000, slept);
    EXPECT_EQ(holder.port, server.getPort());

    int client = connectTo(server.getPort());
    EXPECT_TRUE(server.accept());
    ::close(client);
}

TEST_F(SocketTest, BindGivesUpAfter600Attempts) {
    PortHolder holder;
    int sleeps = 0;
    Clock::setSleepForTest([&](long) { ++sleeps; });
    try {
        ServerSocket server(holder.port);
        FAIL() << "bind to a taken port succeeded";
    } catch (const Exception& e) {
        EXPECT_EQ("cannot bind socket to port " + std::to_string(holder.port), e.getMessage().str());
    }
    EXPECT_EQ(599, sleeps);
}

TEST_F(SocketTest, AcceptSurvivesAFullDescriptorTable) {
    LogCapture log;
    ServerSocket server(0);
    int client = connectTo(server.getPort());

    // Lower the descriptor limit to the lowest free descriptor, so accept() fails with
    // EMFILE; the back-off sleep restores it.
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe);
    int sleeps = 0;
    long slept = 0;
    Clock::setSleepForTest([&](long ms) {
        ++sleeps;
        slept = ms;
        setrlimit(RLIMIT_NOFILE, &old);
    });
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::unique_ptr<Socket> s;
    try {
        s = server.accept();
    } catch (...) {
        setrlimit(RLIMIT_NOFILE, &old);
        throw;
    }
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(s);
    EXPECT_EQ(1, sleeps);
    EXPECT_EQ(100, slept);
    std::string expected = "accept() failed on port " + std::to_string(server.getPort()) + ": errno = " +
                           std::to_string(EMFILE) + " <";
    EXPECT_NE(std::string::npos, log.text().find(expected)) << log.text();
    ::close(client);
}

TEST_F(SocketTest, AcceptThrowsOnAFailureThatIsNotTransient) {
    ServerSocket server(0);
    // A listener that was shut down answers accept() with EINVAL.
    ::shutdown(server.getFd(), SHUT_RDWR);
    try {
        server.accept();
        FAIL() << "accept() on a shut-down listener succeeded";
    } catch (const Exception& e) {
        EXPECT_EQ("accept() failed on port " + std::to_string(server.getPort()), e.getMessage().str());
    }
}

TEST_F(SocketTest, WriteDeliversEverythingAndSurvivesAClosedPeer) {
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    auto s = std::make_unique<Socket>(pair[0]);
    std::string data(3 * 1024 * 1024, 'x');
    for (size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>('a' + i % 26);
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(pair[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_EQ(static_cast<int>(data.size()), s->write(data.data(), static_cast<int>(data.size())));
    s.reset();  // shuts down the sending direction: the reader sees the end
    reader.join();
    EXPECT_TRUE(got == data) << got.size();

    // Writing to a peer that is gone reports a short count instead of killing the process.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    Socket orphan(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(0, orphan.write("hello", 5));
}

TEST_F(SocketTest, WriteToAPeerThatStopsReadingTimesOut) {
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    PrintWriter::setWriteTimeoutMs(150);
    Socket s(pair[0]);
    std::string data(8 * 1024 * 1024, 'z');
    auto start = std::chrono::steady_clock::now();
    try {
        s.write(data.data(), static_cast<int>(data.size()));
        FAIL() << "write to a peer that never reads returned";
    } catch (const Exception& e) {
        EXPECT_EQ("timeout", e.getMessage().str());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ::close(pair[1]);
}

TEST_F(SocketTest, HalfClosedClientStillGetsTheWholeResponse) {
    ServerSocket server(0);
    const size_t responseSize = 4 * 1024 * 1024;
    std::thread serverThread([&] {
        std::unique_ptr<Socket> s = server.accept();
        char line[256];
        s->getInput().readLine(line, sizeof line);  // the request line; the rest stays unread
        std::string response(responseSize, 'r');
        s->write(response.data(), static_cast<int>(response.size()));
        // Destroying the socket closes it while unread input is still waiting.
    });

    int client = connectTo(server.getPort(), nullptr, 32 * 1024);
    std::string request = "GET /big HTTP/1.0\r\n" + std::string(100 * 1024, 'j');
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::write(client, request.data(), request.size()));
    ::shutdown(client, SHUT_WR);
    // Read slowly at first, so the end of the response is still queued on the server side
    // when it closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t total = 0;
    char buf[16384];
    ssize_t n;
    while ((n = ::read(client, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
    EXPECT_EQ(0, n) << "read ended with errno " << errno;
    EXPECT_EQ(responseSize, total);
    serverThread.join();
    ::close(client);
}

TEST_F(SocketTest, CloseWaitsForASilentPeerOnlyUntilTheDrainTimeOut) {
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    auto s = std::make_unique<Socket>(pair[0]);
    ASSERT_EQ(4, ::write(pair[1], "late", 4));  // data the server never read
    auto start = std::chrono::steady_clock::now();
    s.reset();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(280));
    EXPECT_LT(took, std::chrono::seconds(3));
    // The peer saw the end of the stream.
    char c;
    EXPECT_EQ(0, ::read(pair[1], &c, 1));
    ::close(pair[1]);
}

}  // namespace

namespace {

bool fdIsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Waits up to ms for the descriptor to be closed; how long it took.
std::chrono::milliseconds waitClosed(int fd, int ms) {
    auto start = std::chrono::steady_clock::now();
    while (fdIsOpen(fd) && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(ms))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

// The background close shuts the sending direction at once and leaves the drain to the
// closer thread: the caller does not wait, the peer still sees the end of the stream, what
// it sends afterwards is taken, and the descriptor is closed when the peer closes or has
// been silent for the drain time-out.
TEST_F(SocketTest, BackgroundCloseDrainsAndClosesWithoutHoldingTheCaller) {
    auto tasks = [] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            (void)entry;
            ++n;
        }
        return n;
    };
    const int tasksBefore = tasks();
    for (bool peerCloses : {true, false}) {
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        auto s = std::make_unique<Socket>(pair[0]);
        ASSERT_EQ(4, ::write(pair[1], "late", 4));  // data the server never read
        auto start = std::chrono::steady_clock::now();
        s->closeInBackground();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << peerCloses;
        EXPECT_FALSE(s->isOpen());
        s.reset();
        struct pollfd p = {pair[1], POLLIN, 0};
        ASSERT_EQ(1, ::poll(&p, 1, 2000));
        char c;
        EXPECT_EQ(0, ::read(pair[1], &c, 1)) << "the peer sees the end";
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(5, ::send(pair[1], "later", 5, MSG_NOSIGNAL)) << "still taken: " << peerCloses;
        EXPECT_TRUE(fdIsOpen(pair[0])) << "closed before the peer ended or fell silent";
        if (peerCloses) {
            ::close(pair[1]);
            EXPECT_LT(waitClosed(pair[0], 2000), std::chrono::milliseconds(250)) << "closed soon after the peer";
            EXPECT_FALSE(fdIsOpen(pair[0]));
        } else {
            // 300 ms without data after "later".
            std::chrono::milliseconds took = waitClosed(pair[0], 3000);
            EXPECT_FALSE(fdIsOpen(pair[0]));
            EXPECT_GE(took, std::chrono::milliseconds(100));
            EXPECT_EQ(-1, ::send(pair[1], "x", 1, MSG_NOSIGNAL)) << "the server's end is gone";
            ::close(pair[1]);
        }
    }
    // With nothing left to drain the closer's thread ends after a few seconds.
    auto start = std::chrono::steady_clock::now();
    while (tasks() > tasksBefore && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tasks(), tasksBefore);
}
