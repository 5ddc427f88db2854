// A protocol connection on a socket pair: the connection object (Server or a class
// derived from it) on one end, the test playing the client on `peer`.
//
//   zedtest::ServerConnection<> c;       // opened at once, or open() later
//   c.send("W2 noop\n");
//   std::string answer = c.exchange("VLXP");  // one turn of the command loop
//
// ServerFixture<S> is the same as a GoogleTest fixture: SetUp opens it (a derived
// fixture prepares its configuration first and then calls ServerFixture::SetUp()),
// TearDown closes it; the tests use socket_, server_ and peer_.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "net/Socket.h"
#include "service/Server.h"

namespace zedtest {

// Makes a close-on-exec socket pair; throws when it cannot.
void makeSocketPair(int fds[2]);
// Writes all of `bytes` to fd (a test failure when it cannot).
void writeAll(int fd, const std::string& bytes);
// What arrives on fd until nothing more comes for `quietMs` milliseconds.
std::string readAvailable(int fd, int quietMs);
// Ends the client's side: shuts its writing down, so the server sees the end of input.
void shutdownPeer(int fd);
void closePeer(int fd);

template <class S = Server>
class ServerConnection {
public:
    struct Closed {};
    ServerConnection() { open(); }
    explicit ServerConnection(Closed) {}
    ~ServerConnection() { close(); }
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    void open() {
        int fds[2];
        makeSocketPair(fds);
        socket = std::make_unique<Socket>(fds[0]);
        peer = fds[1];
        server = std::make_unique<S>(*socket);
    }
    // The connection object first, then the client's end, then the server's socket.
    void close() {
        if (peer < 0) return;
        server.reset();
        shutdownPeer(peer);
        socket.reset();
        closePeer(peer);
        peer = -1;
    }

    // Sends bytes as the client.
    void send(const std::string& bytes) { writeAll(peer, bytes); }
    // Everything the server has written so far.
    std::string received(int quietMs = 50) { return readAvailable(peer, quietMs); }
    // Sends one line, runs one turn of the command loop, returns what was answered.
    std::string exchange(const std::string& line, int quietMs = 20) {
        send(line + "\n");
        server->readCommand();
        return received(quietMs);
    }

    std::unique_ptr<Socket> socket;
    std::unique_ptr<S> server;
    int peer = -1;
};

template <class S = Server>
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override { connection_.open(); }
    void TearDown() override { connection_.close(); }

    std::string exchange(const std::string& line) { return connection_.exchange(line); }
    std::string received(int quietMs = 50) { return connection_.received(quietMs); }

    // A line the client sends and the reply it must get.
    struct LineReply {
        const char* line;
        const char* reply;
    };
    // Sends the lines in order, one turn of the command loop each; each gets its reply.
    void expectReplies(std::initializer_list<LineReply> cases) {
        for (const LineReply& c : cases) EXPECT_EQ(exchange(c.line), c.reply) << c.line;
    }

    ServerConnection<S> connection_{typename ServerConnection<S>::Closed{}};
    std::unique_ptr<Socket>& socket_ = connection_.socket;
    std::unique_ptr<S>& server_ = connection_.server;
    int& peer_ = connection_.peer;
};

}  // namespace zedtest
