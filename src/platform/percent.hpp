#pragma once
// Percent-decoding of URL texts ("%40" -> "@"): the sign-in callback's query
// and the error-report scrubber read it. An escape that is not "%" and two hex
// digits stays as it is; decoded bytes are not checked as UTF-8.
#include <string>
#include <string_view>

namespace tv::platform {

namespace percent_detail {

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace percent_detail

// With `plus_is_space`, "+" reads as a space (application/x-www-form-urlencoded).
inline std::string percent_decode(std::string_view s, bool plus_is_space = false) {
    using percent_detail::hex_value;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace tv::platform
