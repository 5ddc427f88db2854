// TCP (IPv4) connections and listeners.
//
// A Socket owns its descriptor and its two readers: `input` (16384-byte InputStream, read
// by the client protocol) and `reader` (4096-byte MarkableReader, read by the HTTP parser).
// Only the connection's own thread reads; writes of whole lines are serialised by the
// caller (the protocol object's send mutex). Destruction closes gracefully: shutdown of
// the sending direction, then incoming data drained until end of file, an error or 10
// seconds without data, then close.
//
// Owned by the networking subsystem; this is the contract the others code against.
#pragma once

#include <memory>

#include "base/Streams.h"
#include "base/String.h"

class Socket {
public:
    Socket();                // no connection (base of the SSL socket)
    explicit Socket(int fd); // adopts fd
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Writes all bytes, retrying after interruptions; waits up to the write time-out
    // (60 s, PrintWriter::writeTimeoutMs()) for writability and throws Exception "timeout"
    // when the peer stops reading. Returns count, or the bytes written before an error.
    virtual int write(const char* bytes, int count);
    int write(const String& text) { return write(text.cStr(), text.length()); }

    // The peer's dotted IPv4 address ("unknown" until known).
    String getPeerName();
    int getPeerPort() const;
    int getFd() const { return fd_; }
    virtual InputStream& getInput() { return *input_; }
    MarkableReader& getReader() { return *reader_; }

    // How long the closing drain waits for more data from the peer (10000 ms); tests
    // shorten it. Applies to every socket destroyed afterwards.
    static void setDrainTimeoutMs(int ms);
    static int drainTimeoutMs();

protected:
    int fd_ = -1;
    std::unique_ptr<MarkableReader> reader_;
    std::unique_ptr<InputStream> input_;
    String peerName_;
};

class ServerSocket {
public:
    static constexpr int bindAttempts = 600;
    static constexpr int acceptBackoffMs = 100;

    // Binds to any address on port (retried once a second through Clock::sleepSeconds, at
    // most 600 attempts) and listens with a backlog of 5. Port 0 binds a free port, which
    // getPort() then reports. Throws "socket() failed", "cannot bind socket to port
    // <port>", "listen() failed". The descriptor is close-on-exec.
    explicit ServerSocket(int port);
    ~ServerSocket();
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;
    // A new connection (close-on-exec), owned by the caller. Transient failures (short of
    // descriptors or memory, a connection aborted before it was taken, network trouble)
    // are logged as "accept() failed on port <port>: errno = <n> <text>" and retried after
    // 100 ms (Clock::sleepMs); any other failure throws "accept() failed on port <port>".
    std::unique_ptr<Socket> accept();
    int getFd() const { return fd_; }
    int getPort() const { return port_; }

private:
    int port_;
    int fd_ = -1;
};
