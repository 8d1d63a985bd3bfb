/*
 * Decodes and encodes UTF-8 one scalar value at a time. Validation and lossy repair both loop over
 * next_scalar, which moves the index on success and on failure alike, so those loops end on any
 * input. The encoder replaces a value that is no scalar before choosing a length, and utf8_length
 * has to keep the same replacement and limits to agree with it.
 */
#include "platform/utf8.hpp"

namespace tv::platform {

namespace {

bool is_scalar(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

}  // namespace

std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char c = p[i];
    if (c < 0x80) {
        ++i;
        return c;
    }
    std::size_t len;
    char32_t cp;
    char32_t least;
    // C0 and C1 could only begin overlong forms, and bytes above F4 only values past U+10FFFF, so
    // neither is accepted as a lead.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
        least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        least = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    // Checked before any continuation byte is read; the subtraction cannot wrap because i <
    // s.size() on entry.
    if (s.size() - i < len) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The lead byte alone does not rule out everything: E0 80 80 gives 0, below 0x800, and ED A0
    // 80 gives the surrogate D800.
    if (cp < least || !is_scalar(cp)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (!next_scalar(s, i)) return false;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (!is_scalar(cp)) cp = kReplacementCharacter;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t utf8_length(char32_t cp) {
    if (!is_scalar(cp)) cp = kReplacementCharacter;
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        // Good sequences are copied as they stand. E2 82 41 becomes two replacement characters and
        // then "A", since a failure skips one byte only.
        if (next_scalar(s, i)) out.append(s.substr(start, i - start));
        else append_utf8(out, kReplacementCharacter);
    }
    return out;
}

}  // namespace tv::platform
