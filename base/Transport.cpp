#include "base/Transport.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace {

// Waits for `events` (poll flags) on fd up to ms milliseconds (negative: without limit);
// poll's result, interruptions continued with the time that is left.
int pollDescriptor(int fd, short events, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int left = ms < 0 ? -1
                          : static_cast<int>(std::max<long long>(
                                0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())
                                       .count()));
        int rc = ::poll(&p, 1, left);
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

}  // namespace

namespace {

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void DescriptorTransport::setReadDeadlineMs(int ms) { readDeadline_ = ms > 0 ? steadyMs() + ms : 0; }

int DescriptorTransport::waitLimitMs() const {
    int limit = readTimeoutMs_ > 0 ? readTimeoutMs_ : -1;
    if (readDeadline_ == 0) return limit;
    int64_t left = std::max<int64_t>(0, readDeadline_ - steadyMs());
    return limit < 0 || left < limit ? static_cast<int>(left) : limit;
}

long DescriptorTransport::read(char* buf, size_t n) {
    for (;;) {
        int limit = waitLimitMs();
        if (limit >= 0 && (limit == 0 || pollDescriptor(fd_, POLLIN, limit) == 0)) {
            errno = EAGAIN;
            return -1;
        }
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Only a non-blocking descriptor says so: wait as a blocking read would.
            int rc = pollDescriptor(fd_, POLLIN, waitLimitMs());
            if (rc > 0) continue;
            if (rc == 0) errno = EAGAIN;
        }
        return -1;
    }
}

long DescriptorTransport::writeSome(const char* buf, size_t n) {
    for (;;) {
        ssize_t done;
        if (!notSocket_.load(std::memory_order_relaxed)) {
            // A blocking send of more than fits would wait for the peer without any time
            // limit, so sockets are written without blocking (and without SIGPIPE when
            // the peer is gone).
            done = ::send(fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (done < 0 && errno == ENOTSOCK) {
                notSocket_.store(true, std::memory_order_relaxed);
                continue;
            }
        } else {
            done = ::write(fd_, buf, std::min<size_t>(n, PIPE_BUF));
        }
        if (done < 0 && errno == EINTR) continue;
        return done;
    }
}

size_t DescriptorTransport::pending() const {
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

int DescriptorTransport::waitReadable(int ms) { return pollDescriptor(fd_, POLLIN, ms); }

int DescriptorTransport::waitWritable(int ms) { return pollDescriptor(fd_, POLLOUT, ms); }

long Transport::writeSomeVector(const struct iovec* iov, int count) {
    for (int i = 0; i < count; ++i)
        if (iov[i].iov_len > 0) return writeSome(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return 0;
}

long DescriptorTransport::writeSomeVector(const struct iovec* iov, int count) {
    if (notSocket_.load(std::memory_order_relaxed)) return Transport::writeSomeVector(iov, count);
    struct msghdr msg {};
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        ssize_t done = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && errno == ENOTSOCK) {
            notSocket_.store(true, std::memory_order_relaxed);
            return Transport::writeSomeVector(iov, count);
        }
        return static_cast<long>(done);
    }
}
