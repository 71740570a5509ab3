// Sends and receives on a socket's descriptor, bounded by one deadline, without the GIL.
//
// Each call runs with the GIL released and reports how it ended; an interrupted system call
// (a signal) ends it with Io::kInterrupted, its progress kept, so that the caller can run the
// signal handlers with the GIL held and call it again to go on.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>

namespace lumo {

// Python ignores SIGPIPE; where the flag exists, a send to a closed peer says so regardless
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

enum class Io { kDone, kTimeout, kClosed, kError, kInterrupted };

class Deadline {
  public:
    // timeout < 0: none
    explicit Deadline(double timeout) : none_(timeout < 0), end_(now() + (none_ ? 0 : timeout)) {}

    bool none() const { return none_; }
    // what is left, in seconds (0 when past); only when there is a deadline
    double left() const {
        const double left = end_ - now();
        return left > 0 ? left : 0;
    }
    // the timeout of one poll: -1 for none, 0 when past
    int poll_ms() const {
        if (none_) {
            return -1;
        }
        const double ms = std::ceil(left() * 1000);
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

  private:
    static double now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    bool none_;
    double end_;
};

class SocketIo {
  public:
    SocketIo(int fd, const Deadline &deadline) : fd_(fd), deadline_(deadline) {}

    int error() const { return error_; }

    // Waits until the socket is ready for ``events``.
    Io wait(short events) {
        for (;;) {
            const int ms = deadline_.poll_ms();
            if (ms == 0) {
                return Io::kTimeout;
            }
            pollfd pfd{fd_, events, 0};
            const int ready = poll(&pfd, 1, ms);
            if (ready > 0) {
                return Io::kDone;  // an error or hang-up shows in the call that follows
            }
            if (ready == 0) {
                return Io::kTimeout;
            }
            if (errno == EINTR) {
                return Io::kInterrupted;
            }
            error_ = errno;
            return Io::kError;
        }
    }

    // Sends all of data[sent, size); ``sent`` keeps the progress.
    Io send_all(const char *data, std::size_t size, std::size_t &sent) {
        while (sent < size) {
            const ssize_t n = send(fd_, data + sent, size - sent, kSendFlags);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            const Io waited = after_failure(POLLOUT);
            if (waited != Io::kDone) {
                return waited;
            }
        }
        return Io::kDone;
    }

    // Receives what is there, at least one byte, at into[got, size); ``got`` grows.
    Io receive_some(char *into, std::size_t size, std::size_t &got) {
        for (;;) {
            const ssize_t n = recv(fd_, into + got, size - got, 0);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                return Io::kDone;
            }
            const Io waited = n == 0 ? Io::kClosed : after_failure(POLLIN);
            if (waited != Io::kDone) {
                return waited;
            }
        }
    }

    // Fills the two spans in full, in one system call where their bytes are there; ``got``
    // counts the bytes received into them so far.
    Io receive_exact(char *first, std::size_t first_size, char *second, std::size_t second_size,
                     std::size_t &got) {
        const std::size_t total = first_size + second_size;
        while (got < total) {
            iovec spans[2];
            int count = 0;
            if (got < first_size) {
                spans[count++] = {first + got, first_size - got};
                spans[count++] = {second, second_size};
            } else {
                spans[count++] = {second + (got - first_size), total - got};
            }
            msghdr message{};
            message.msg_iov = spans;
            message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
            const ssize_t n = recvmsg(fd_, &message, 0);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            const Io waited = n == 0 ? Io::kClosed : after_failure(POLLIN);
            if (waited != Io::kDone) {
                return waited;
            }
        }
        return Io::kDone;
    }

  private:
    // After a call that failed: kDone once the socket is ready for ``events`` where the call
    // would have blocked (the caller tries again), else how it ended.
    Io after_failure(short events) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return wait(events);
        }
        if (errno == EINTR) {
            return Io::kInterrupted;
        }
        error_ = errno;
        return Io::kError;
    }

    int fd_;
    const Deadline &deadline_;
    int error_ = 0;
};

}  // namespace lumo
