#include "framework/plugins/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/text.hpp"
#include "platform/errno_text.hpp"

namespace tv::framework::plugins {

namespace fs = std::filesystem;

std::string temp_prefix(const fs::path& file) { return "." + file.filename().string() + ".tmp-"; }

std::expected<void, std::string> write_atomically(const fs::path& file, std::string_view bytes, mode_t mode) {
    auto failed = [&](int e) {
        return std::unexpected(detail::fmt("cannot write {}: {}", file.string(), platform::errno_text(e)));
    };
    unsigned char rnd[8];
    if (getrandom(rnd, sizeof rnd, 0) != sizeof rnd) return std::unexpected(std::string("no random source"));
    std::string suffix;
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : rnd) {
        suffix += hex[c >> 4];
        suffix += hex[c & 15];
    }
    const fs::path tmp = file.parent_path() / (temp_prefix(file) + suffix);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failed(errno);
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return failed(e);
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += size_t(w);
    }
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return failed(e);
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return failed(e);
    }
    // The rename itself reaches the disk with the folder.
    if (int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace tv::framework::plugins
