#pragma once
// A file descriptor with one owner: closed when the owner ends unless released
// or moved to a new owner first.
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace tv::platform {

class OwnedFd {
public:
    OwnedFd() noexcept = default;
    explicit OwnedFd(int fd) noexcept : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held (unless it is `fd` itself) and holds `fd`.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0 && fd_ != fd) ::close(fd_);
        fd_ = fd;
    }
    // A close-on-exec duplicate; an invalid OwnedFd with errno set on failure.
    OwnedFd duplicate() const noexcept {
        if (fd_ < 0) return OwnedFd();
        return OwnedFd(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    }

private:
    int fd_ = -1;
};

}  // namespace tv::platform
