#pragma once
// A hostile HTTP peer on 127.0.0.1: it accepts connections, reads each request's
// head and then hands the connection to a behaviour of the test's making (drip
// an answer, flood interim answers, stop reading). Stops when destroyed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace tv::test {

class HostileHttp {
public:
    // `behave(fd, stopping)` runs for each connection after its request head;
    // it should return soon once `stopping()` answers true. With `rcvbuf` > 0
    // the listening socket's receive buffer is made that small (before listen).
    explicit HostileHttp(std::function<void(int fd, const std::function<bool()>& stopping)> behave, int rcvbuf = 0,
                         bool read_head = true)
        : behave_(std::move(behave)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
        thread_ = std::thread([this, read_head] { serve(read_head); });
    }
    ~HostileHttp() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    HostileHttp(const HostileHttp&) = delete;
    HostileHttp& operator=(const HostileHttp&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Writes all of `text`; false once the peer is gone.
    static bool send_all(int fd, std::string_view text) {
        while (!text.empty()) {
            ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            text.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

private:
    void serve(bool read_head) {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            char ch;
            while (read_head && !stop_ && head.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0) continue;
                if (::recv(c, &ch, 1, 0) != 1) break;
                head += ch;
            }
            behave_(c, [this] { return stop_.load(); });
            ::close(c);
        }
    }

    std::function<void(int, const std::function<bool()>&)> behave_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tv::test
