#include "base/Streams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Path.h"

namespace {

std::atomic<int> writeTimeout{60000};

// Waits for `events` on fd; returns poll's result (EINTR retried with the time left).
int pollFor(int fd, short events, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int left = timeoutMs < 0 ? -1
                                 : static_cast<int>(std::max<long long>(
                                       0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count()));
        int rc = poll(&p, 1, left);
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

}  // namespace

// ---- InputStream -----------------------------------------------------------------------

InputStream::InputStream(int fd, int capacity)
    : fd_(fd), buffer_(static_cast<size_t>(capacity > 0 ? capacity : 0)),
      capacity_(capacity > 0 ? capacity : 0) {}

int InputStream::fill() {
    if (pos_ == len_) pos_ = len_ = 0;
    if (len_ >= capacity_) return 0;
    ssize_t n;
    do {
        n = ::read(fd_, buffer_.data() + len_, static_cast<size_t>(capacity_ - len_));
    } while (n < 0 && errno == EINTR);
    if (n > 0) len_ += static_cast<int>(n);
    return static_cast<int>(n);
}

int InputStream::read() {
    if (pos_ >= len_) {
        int n;
        try {
            n = fill();
        } catch (const Exception& e) {
            if (e.getMessage().indexOf("SSL connection") >= 0) return -1;
            throw;
        }
        if (n < 1 || pos_ >= len_) return -1;
    }
    return buffer_[static_cast<size_t>(pos_++)];
}

char* InputStream::readLine(char* buf, int size) {
    if (!buf || size < 1) return nullptr;
    int i = 0;
    while (i < size - 1) {
        int c = read();
        if (c < 0) {
            if (i == 0) return nullptr;
            break;
        }
        if (c == '\n') break;
        buf[i++] = static_cast<char>(c);
    }
    buf[i] = '\0';
    return buf;
}

int InputStream::takeBuffered(char* dst, int n) {
    int k = std::min(n, buffered());
    if (k <= 0) return 0;
    memcpy(dst, buffer_.data() + pos_, static_cast<size_t>(k));
    pos_ += k;
    return k;
}

BufferInputStream::BufferInputStream(const char* data, int size) : InputStream(-1, size) {
    if (size > 0) memcpy(buffer_.data(), data, static_cast<size_t>(size));
}

int BufferInputStream::fill() {
    if (filled_) return 0;
    filled_ = true;
    pos_ = 0;
    len_ = capacity_;
    return capacity_;
}

// ---- MarkableReader --------------------------------------------------------------------

MarkableReader::MarkableReader(int fd, int size)
    : fd_(fd), buffer_(static_cast<size_t>(size > 0 ? size : 4096)) {}

void MarkableReader::mark(int readLimit) {
    if (readLimit < 0) readLimit = 0;
    size_t need = static_cast<size_t>(readLimit) + 1024;
    if (buffer_.size() < need) buffer_.resize(need);
    mark_ = pos_;
    readLimit_ = readLimit;
}

int MarkableReader::read() {
    if (pos_ < limit_) return buffer_[static_cast<size_t>(pos_++)];
    if (mark_ < 0 || pos_ - mark_ > readLimit_) {
        mark_ = -1;
        pos_ = limit_ = 0;
    } else if (mark_ > 0) {
        memmove(buffer_.data(), buffer_.data() + mark_, static_cast<size_t>(limit_ - mark_));
        limit_ -= mark_;
        pos_ -= mark_;
        mark_ = 0;
    }
    if (static_cast<size_t>(limit_) >= buffer_.size()) buffer_.resize(buffer_.size() + 1024);
    ssize_t n;
    do {
        n = ::read(fd_, buffer_.data() + limit_, buffer_.size() - static_cast<size_t>(limit_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    limit_ += static_cast<int>(n);
    return buffer_[static_cast<size_t>(pos_++)];
}

int MarkableReader::reset() {
    if (mark_ < 0) return 0;
    if (pos_ - mark_ > readLimit_) {
        mark_ = -1;
        return 0;
    }
    int back = pos_ - mark_;
    pos_ = mark_;
    return back;
}

bool MarkableReader::waitReadable(int ms) {
    if (pos_ < limit_) return true;
    return pollFor(fd_, POLLIN, ms) > 0;
}

void MarkableReader::unread() {
    if (pos_ > 0) --pos_;
}

int MarkableReader::readToken() {
    int c;
    for (;;) {
        c = read();
        if (c < 0) return 0;
        if (c == '\n') return 1;
        if (c == '\r') {
            int next = read();
            if (next >= 0 && next != '\n') unread();
            return 1;
        }
        if (c > 32) break;
    }
    token_ = String();
    token_ += static_cast<char>(c);
    if (c == ':' || c == ',') return 3;
    for (;;) {
        if (token_.length() >= 1024) return 3;
        c = read();
        if (c < 0) return 0;
        if (c <= 32 || c == ':' || c == ',') {
            unread();
            return 3;
        }
        token_ += static_cast<char>(c);
    }
}

// ---- PrintWriter -----------------------------------------------------------------------

PrintWriter::PrintWriter(int fd) : fd_(fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
    if (fd_ < 0) {
        int e = errno;
        throw Exception::format("PrintWriter::PrintWriter: dup %d %s", e, errnoText(e).cStr());
    }
}

PrintWriter::PrintWriter(PrintWriter&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PrintWriter::~PrintWriter() { close(); }

void PrintWriter::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void PrintWriter::write(const char* bytes, int offset, int count) {
    if (fd_ < 0) return;
    bool socket = true;
    while (count > 0) {
        if (!waitWritable(fd_, writeTimeoutMs(), "PrintWriter::write")) throw Exception("timeout");
        ssize_t n;
        for (;;) {
            // A blocking write of more than fits would wait for the peer without any time
            // limit, so sockets are written without blocking (and without SIGPIPE when the
            // peer is gone) and other descriptors in pieces that a writable pipe takes at once.
            if (socket) {
                n = ::send(fd_, bytes + offset, static_cast<size_t>(count),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == ENOTSOCK) {
                    socket = false;
                    continue;
                }
            } else {
                n = ::write(fd_, bytes + offset, std::min<size_t>(static_cast<size_t>(count), PIPE_BUF));
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) {
            int e = errno;
            theLog.logCategory("PrintWriter::write", emptyString + "write: errno = " + e + " <" +
                                                         errnoText(e) + ">");
            return;
        }
        if (n == 0) return;
        offset += static_cast<int>(n);
        count -= static_cast<int>(n);
    }
}

void PrintWriter::print(const char* text) {
    if (text) write(text, 0, static_cast<int>(strlen(text)));
}

void PrintWriter::setWriteTimeoutMs(int ms) { writeTimeout.store(ms); }
int PrintWriter::writeTimeoutMs() { return writeTimeout.load(); }

bool waitWritable(int fd, int timeoutMs, const char* logCategory) {
    int rc = pollFor(fd, POLLOUT, timeoutMs);
    if (rc < 0) {
        int e = errno;
        theLog.logCategory(logCategory ? logCategory : "PrintWriter::write",
                           emptyString + "select: errno = " + e + " <" + errnoText(e) + ">");
        return true;
    }
    return rc > 0;
}

uint32_t readLittleEndian32(FILE* file) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        int c = getc(file);
        if (c == EOF) throw Exception("Unexpected end of input stream");
        v |= static_cast<uint32_t>(c) << (8 * k);
    }
    return v;
}

void makeParentDirectories(const char* path) {
    if (!path) return;
    char copy[1024];
    size_t n = strnlen(path, sizeof copy - 1);
    memcpy(copy, path, n);
    copy[n] = '\0';
    for (size_t k = 1; k < n; ++k) {
        if (copy[k] != '/') continue;
        copy[k] = '\0';
        mkdir(copy, 0700);
        copy[k] = '/';
    }
}
