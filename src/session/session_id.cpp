#include "session/session_id.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tv::session {

namespace {

bool allowed(UChar32 c) {
    if (c == '-' || c == '_') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(c)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER: return true;
        default: return false;
    }
}

}  // namespace

std::expected<void, std::string> validate_session_id(std::string_view session_id) {
    if (session_id.empty()) return std::unexpected(std::string("session_id must not be empty"));
    const auto* s = reinterpret_cast<const uint8_t*>(session_id.data());
    const int32_t n = static_cast<int32_t>(session_id.size());
    bool ok = session_id.size() <= static_cast<size_t>(INT32_MAX);
    for (int32_t i = 0; ok && i < n;) {
        UChar32 c;
        U8_NEXT(s, i, n, c);  // NOLINT(bugprone-inc-dec-in-conditions): ICU's macro steps `i` in its own test
        // A byte sequence that is not UTF-8 decodes to a negative value: not a character.
        ok = c >= 0 && allowed(c);
    }
    if (ok) return {};
    return std::unexpected("session_id contains invalid characters: '" + std::string(session_id) +
                           "'. Only alphanumeric, hyphens, and underscores allowed.");
}

}  // namespace tv::session
