#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tv::platform {

void stderr_line(std::string_view line) noexcept {
    try {
        std::string buf;
        buf.reserve(line.size() + 1);
        buf.append(line);
        buf.push_back('\n');
        const char* p = buf.data();
        size_t left = buf.size();
        // A pipe write of up to PIPE_BUF bytes is atomic; longer lines are still
        // written in as few calls as the kernel allows.
        while (left > 0) {
            ssize_t n = ::write(STDERR_FILENO, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    } catch (...) {
    }
}

}  // namespace tv::platform
