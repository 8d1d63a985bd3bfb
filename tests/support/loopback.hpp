#pragma once
// A blocking TCP connection to a port of 127.0.0.1, for tests and benchmarks
// that act as a local peer. System calls only, so a forked child may use it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <utility>

namespace tv::test {

// The address of `port` on 127.0.0.1 (0: any port, for binding).
inline sockaddr_in loopback_address(uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A socket listening on 127.0.0.1 at a port the system picks, with `backlog`
// and, when not 0, the socket option `option` (SO_REUSEADDR, SO_REUSEPORT) set
// before it binds: the descriptor and the port, or {-1, 0}.
inline std::pair<int, uint16_t> listen_loopback(int backlog = 8, int option = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {-1, 0};
    int yes = 1;
    sockaddr_in a = loopback_address();
    socklen_t len = sizeof a;
    if ((option == 0 || ::setsockopt(fd, SOL_SOCKET, option, &yes, sizeof yes) == 0) &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, backlog) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        return {fd, ntohs(a.sin_port)};
    ::close(fd);
    return {-1, 0};
}

// The connected descriptor, or -1. `limit`, when given, bounds connecting,
// each send and each wait for data.
inline int connect_loopback(uint16_t port, std::chrono::seconds limit = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (limit.count() > 0) {
        timeval tv{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    const sockaddr_in a = loopback_address(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

}  // namespace tv::test
