// The bytes of one connection in both directions, beneath the readers that parse them
// (InputStream, MarkableReader) and the writers that format them (PrintWriter, the
// socket's write). A plain descriptor is one implementation; an encrypting layer placed
// over an accepted socket is another, so the client protocol and HTTP read and write the
// same way over either and never look at a descriptor themselves.
//
// Threads: one thread reads at a time; writes are serialised by the caller.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>

class Transport {
public:
    virtual ~Transport() = default;

    // Reads up to n (> 0) bytes into buf, waiting for at least one: at most the read
    // time limit when one is set, else as long as it takes. Returns the count, 0 at the
    // end of input, negative on an error or when the time limit passed (errno EAGAIN).
    // A layer may throw Exception for failures of its own.
    virtual long read(char* buf, size_t n) = 0;
    // Writes up to n (> 0) bytes without waiting for the peer: the count written (> 0),
    // 0 when nothing more is taken, or -1 with errno set (EAGAIN or EWOULDBLOCK: wait
    // with waitWritable and try again).
    virtual long writeSome(const char* buf, size_t n) = 0;
    // The same for the pieces of `iov` in order (a gather write); by default the first
    // non-empty piece alone. Returns the bytes taken, 0, or -1 with errno.
    virtual long writeSomeVector(const struct iovec* iov, int count);
    // Bytes the next read hands out without waiting; 0 when none (or unknown).
    virtual size_t pending() const = 0;
    // Waits up to ms milliseconds (negative: without limit) until a read would not wait
    // (bytes, the end of input or an error are there): 1 then, 0 when the time passed,
    // -1 when the wait itself failed (errno set). Interruptions continue the wait with
    // the time that is left.
    virtual int waitReadable(int ms) = 0;
    // The same for writing: 1 when writeSome would take bytes, 0, or -1.
    virtual int waitWritable(int ms) = 0;
    // Limits the waiting of every later read to ms milliseconds; 0 lifts the limit.
    virtual void setReadTimeoutMs(int ms) = 0;
    // Limits all later reads together: none waits past ms milliseconds from now, and once
    // that time has passed every read fails with EAGAIN; 0 lifts the limit. A transport
    // without it ignores the call (the per-read limit still holds).
    virtual void setReadDeadlineMs(int ms) { (void)ms; }
};

// A Transport over a descriptor it does not own (a socket, a pipe, a file). Sockets are
// written without SIGPIPE; other descriptors in pieces a writable pipe takes at once.
// A non-blocking descriptor reads like a blocking one.
class DescriptorTransport : public Transport {
public:
    explicit DescriptorTransport(int fd) : fd_(fd) {}

    long read(char* buf, size_t n) override;
    long writeSome(const char* buf, size_t n) override;
    // One sendmsg on a socket; other descriptors piece by piece.
    long writeSomeVector(const struct iovec* iov, int count) override;
    // What the system holds for reading (FIONREAD).
    size_t pending() const override;
    int waitReadable(int ms) override;
    int waitWritable(int ms) override;
    void setReadTimeoutMs(int ms) override { readTimeoutMs_ = ms > 0 ? ms : 0; }
    void setReadDeadlineMs(int ms) override;
    int fd() const { return fd_; }

private:
    // How long the next wait of a read may last: the per-read limit and the deadline
    // (-1: without limit, 0: the deadline has passed).
    int waitLimitMs() const;

    const int fd_;
    int readTimeoutMs_ = 0;               // 0: reads wait without limit
    int64_t readDeadline_ = 0;            // steady-clock milliseconds; 0: none
    std::atomic<bool> notSocket_{false};  // learnt from the first write
};
