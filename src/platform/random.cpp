/*
 * Draws bytes from the kernel's getrandom and, for callers wanting text, spells them as hex.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace tv::platform {

bool random_bytes(std::span<unsigned char> out) noexcept {
    std::size_t got = 0;
    while (got < out.size()) {
        // The kernel may hand over fewer bytes than asked, so each round requests only the rest,
        // placed after what came.
        const ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += std::size_t(r);
    }
    return true;
}

std::optional<std::string> random_hex(std::size_t bytes) {
    std::vector<unsigned char> b(bytes);
    if (!random_bytes(b)) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes * 2);
    for (unsigned char x : b) {
        // High half first: 0xA7 gives 'a', then '7'.
        s += kHex[x >> 4];
        s += kHex[x & 15];
    }
    return s;
}

}  // namespace tv::platform
