// Byte input from sockets, pipes and buffers, and blocking output with a write time-out.
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "base/String.h"

// Buffered reader on a descriptor (not owned). fill() is the one overridable source.
class InputStream {
public:
    explicit InputStream(int fd, int capacity = 16384);
    virtual ~InputStream() = default;

    // Next byte as 0-255, or -1 at end of input. An Exception from fill() whose message
    // contains "SSL connection" counts as end of input; others propagate.
    int read();
    // Reads up to a line feed (not stored) or size-1 bytes into buf and terminates it.
    // Returns buf, or null when the input ended before any byte was read.
    char* readLine(char* buf, int size);
    // Bytes already buffered and not yet handed out.
    int buffered() const { return len_ - pos_; }
    // Hands out up to n buffered bytes (no read); returns the count copied.
    int takeBuffered(char* dst, int n);
    int fd() const { return fd_; }

protected:
    // Refills the buffer: returns the number of new bytes, 0 at end, negative on error.
    // Called by read() only when every buffered byte was handed out; it resets pos_ and
    // len_ to 0 and puts the new bytes at buffer_[len_..capacity_), advancing len_.
    virtual int fill();
    int fd_;
    std::vector<unsigned char> buffer_;
    int capacity_;
    int pos_ = 0;
    int len_ = 0;
};

// An InputStream over bytes given in advance.
class BufferInputStream : public InputStream {
public:
    BufferInputStream(const char* data, int size);

protected:
    int fill() override;

private:
    bool filled_ = false;
};

// Reader with mark/reset for the HTTP request parser.
class MarkableReader {
public:
    explicit MarkableReader(int fd, int size = 4096);
    void mark(int readLimit);
    int read();
    // Returns to the mark (and the number of bytes given back), or 0 without a usable mark.
    int reset();
    bool waitReadable(int ms);
    // Header tokenizer: returns 0 at end of input, 1 at end of line, 3 for a token (kept
    // in lastToken()). Tokens are runs of bytes > 32 up to 1024 bytes, ended by a byte
    // <= 32, ":" or ","; a ":" or "," that comes first is itself the token.
    int readToken();
    const String& lastToken() const { return token_; }
    // Gives back the last byte read (one level).
    void unread();
    int fd() const { return fd_; }
    int bufferedBytes() const { return limit_ - pos_; }

private:
    int fd_;
    std::vector<unsigned char> buffer_;
    int limit_ = 0;
    int pos_ = 0;
    int mark_ = -1;
    int readLimit_ = 0;
    String token_;
};

// Blocking output on a duplicate of a descriptor. write() waits up to the write time-out
// (60 s) for the descriptor to become writable and throws Exception "timeout" otherwise.
class PrintWriter {
public:
    explicit PrintWriter(int fd);  // throws "PrintWriter::PrintWriter: dup %d %s"
    PrintWriter(PrintWriter&& other) noexcept;
    PrintWriter(const PrintWriter&) = delete;
    PrintWriter& operator=(const PrintWriter&) = delete;
    ~PrintWriter();
    void close();

    void write(const char* bytes, int offset, int count);
    void print(const char* text);
    void print(const String& text) { write(text.cStr(), 0, text.length()); }
    void print(const StringBuffer& text) { write(text.str().data(), 0, text.length()); }
    int fd() const { return fd_; }

    // The writability wait in milliseconds (60000); tests shorten it.
    static void setWriteTimeoutMs(int ms);
    static int writeTimeoutMs();

private:
    int fd_;
};

// Waits up to timeoutMs for fd to become writable (select, retried on EINTR). Returns
// true when writable, false on time-out; other select errors count as writable.
// Shared by PrintWriter and the socket writes of the client protocol.
bool waitWritable(int fd, int timeoutMs, const char* logCategory);

// Four bytes, least significant first; throws "Unexpected end of input stream".
uint32_t readLittleEndian32(FILE* file);

// Creates every parent directory of path (mode 0700), ignoring errors; not the last part.
void makeParentDirectories(const char* path);
