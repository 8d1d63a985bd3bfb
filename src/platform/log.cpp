#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tv::platform {

void stderr_line(std::string_view line) noexcept {
    try {
        // Lines carry outside texts (service answers, file names, errors): control
        // characters are written escaped, so no text can end a line early, forge
        // one, or drive the terminal. C1 controls (U+0080 to U+009F) too.
        static const char* hex = "0123456789abcdef";
        std::string buf;
        buf.reserve(line.size() + 1);
        for (size_t i = 0; i < line.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            if (c == '\n') {
                buf += "\\n";
            } else if (c == '\r') {
                buf += "\\r";
            } else if (c == '\t') {
                buf += "\\t";
            } else if (c < 0x20 || c == 0x7F) {
                buf += "\\x";
                buf += hex[c >> 4];
                buf += hex[c & 15];
            } else if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
                unsigned char d = static_cast<unsigned char>(line[++i]);
                buf += "\\u00";
                buf += hex[d >> 4];
                buf += hex[d & 15];
            } else {
                buf.push_back(static_cast<char>(c));
            }
        }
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
