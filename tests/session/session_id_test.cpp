/*
 * Runs identifiers through validate_session_id and checks which are accepted and what exact error
 * text the rest get. One test covers accepted ids, including non-ASCII letters and numbers given
 * as UTF-8 bytes; the other covers the empty id and malformed or forbidden input.
 */
#include "session/session_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tv::session::validate_session_id;

std::string invalid_text(const std::string& id) {
    return "session_id contains invalid characters: '" + id + "'. Only alphanumeric, hyphens, and underscores allowed.";
}

TEST(SessionIdRule, AcceptsLettersNumbersHyphenUnderscore) {
    // An id of 100000 letters must pass, so the rule sets no length cap below that.
    const std::string long_id(100000, 'a');
    const char* cases[] = {
        "3f2b8c1e-9d4a-4f6b-8e2a-1c5d7f9b0a3e",  // a UUID
        "session_01",
        "\xD1\x81\xD0\xB5\xD0\xB0\xD0\xBD\xD1\x81",  // Cyrillic "сеанс"
        "\xE0\xA5\xA7\xE0\xA5\xA8\xE0\xA5\xA9",      // Devanagari digits 1 2 3
        "x\xC2\xB2",                                 // superscript two (No)
        "\xE2\x85\xAB",                              // Roman numeral twelve (Nl)
    };
    for (const char* id : cases) EXPECT_TRUE(validate_session_id(id).has_value()) << id;
    EXPECT_TRUE(validate_session_id(long_id).has_value());
}

TEST(SessionIdRule, RefusesWithWholeIdentifierInMessage) {
    EXPECT_EQ(validate_session_id("").error(), "session_id must not be empty");
    // These are std::string, not char pointers, because "a\0b" holds a NUL: the explicit length 3
    // keeps the byte after it.
    const std::string cases[] = {
        "a b",          " ", "a.b", "..", "a/b", "../etc", "a:b", "a\\b", "a\nb", std::string("a\0b", 3),
        "\xFF\xFE",      // not UTF-8
        "ab\xE2\x82",    // cut sequence
        "\xED\xA0\x80",  // an encoded surrogate
        "\xC1\x81",      // overlong "A"
    };
    for (const auto& id : cases) {
        auto r = validate_session_id(id);
        ASSERT_FALSE(r.has_value()) << id;
        EXPECT_EQ(r.error(), invalid_text(id));
    }
}

}  // namespace
