// net_helpers.h -- loopback peers, bounded waits and stdout capture for the
// network tests. Every wait has a generous bound so a fault shows as a
// failure, not a hang; nothing asserts elapsed time.
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <cstdlib>
#include <poll.h>
#include <sys/resource.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nettest {

inline constexpr int waitBoundMs = 5000;

// Port that a bound socket has.
inline int port_of(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

// A blocking socket connected to 127.0.0.1:port, or -1.
inline int connect_peer(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listening socket on a free loopback port, or -1.
inline int listen_any()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
        return -1;
    return fd;
}

// True once fd is readable (data, a connection or a hang-up), within the bound.
inline bool wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, waitBoundMs) > 0;
}

// Sends all of text (its NULs included) on a blocking peer.
inline bool send_text(int fd, const std::string& text)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly n bytes from a blocking peer (less when it closes or the
// bound passes).
inline std::string read_exactly(int fd, std::size_t n)
{
    std::string got;
    char chunk[4096];
    while (got.size() < n && wait_readable(fd)) {
        std::size_t want = n - got.size() < sizeof chunk ? n - got.size() : sizeof chunk;
        ssize_t r = ::recv(fd, chunk, want, 0);
        if (r <= 0)
            break;
        got.append(chunk, static_cast<std::size_t>(r));
    }
    return got;
}

// True when nothing at all is waiting on fd right now.
inline bool nothing_waiting(int fd)
{
    char c;
    ssize_t r = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Lowers the soft descriptor limit to the lowest free descriptor, so that no
// new one can be had; returns the previous limit.
inline rlimit leave_no_descriptor()
{
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    int lowestFree = ::dup(STDERR_FILENO);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    return saved;
}

inline rlimit limitBeforeExit{};

// For a death-test child that ends by exit(): the limit comes back before the
// exit handlers of the test framework and the sanitizers, which need files.
inline void leave_no_descriptor_until_exit()
{
    limitBeforeExit = leave_no_descriptor();
    std::atexit([] { ::setrlimit(RLIMIT_NOFILE, &limitBeforeExit); });
}

// Redirects file descriptor 1 into a temporary file until text() is called.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~StdoutCapture() { text(); }
    // Restores stdout and returns everything written meanwhile.
    std::string text()
    {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
            std::rewind(file_);
            char chunk[4096];
            std::size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0)
                text_.append(chunk, n);
            std::fclose(file_);
        }
        return text_;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

}  // namespace nettest
