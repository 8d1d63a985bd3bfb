/*
 * Checks the UTF-8 helpers at the edges of the encoding, where mistakes are likely. Validation is
 * tried on byte sequences on both sides of each limit, then single code points go through
 * append_utf8 and back through next_scalar. Last, damaged text goes through next_scalar and
 * lossy_utf8, which should agree on how far one bad byte reaches.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/utf8.hpp"

using namespace tv::platform;

TEST(Utf8, ValidityOfEdgeSequences) {
    struct Case {
        std::string text;
        bool valid;
        const char* what;
    };
    // Accepted and refused rows sit next to each other in value: E0 A0 80 is U+0800, while E0 9F
    // BF would be U+07FF, which fits two bytes and is therefore overlong.
    const std::vector<Case> cases{
        {"", true, "empty"},
        {"plain ascii", true, "ascii"},
        {"\xC2\x80", true, "smallest two-byte"},
        {"\xDF\xBF", true, "largest two-byte"},
        {"\xE0\xA0\x80", true, "smallest three-byte"},
        {"\xED\x9F\xBF", true, "just below the surrogates"},
        {"\xEE\x80\x80", true, "just above the surrogates"},
        {"\xF0\x90\x80\x80", true, "smallest four-byte"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
        {"\xC0\x80", false, "overlong NUL"},
        {"\xC1\xBF", false, "overlong two-byte"},
        {"\xE0\x9F\xBF", false, "overlong three-byte"},
        {"\xF0\x8F\xBF\xBF", false, "overlong four-byte"},
        {"\xED\xA0\x80", false, "high surrogate"},
        {"\xED\xBF\xBF", false, "low surrogate"},
        {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
        {"\xF5\x80\x80\x80", false, "lead above F4"},
        {"\xF8\x88\x80\x80\x80", false, "five-byte lead"},
        {"\x80", false, "lone continuation"},
        {"a\xC3", false, "cut two-byte at the end"},
        {"\xE2\x82", false, "cut three-byte"},
        {"\xE2\x28\xA1", false, "bad continuation"},
        {"\xFF", false, "FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.what;
}

TEST(Utf8, DecodeEncodeRoundTripAndReplacement) {
    // Both ends of each encoded length, such as 0x7FF with two bytes and 0x800 with three, plus
    // the neighbours of the surrogate range.
    const std::vector<char32_t> scalars{0x00,   0x7F,   0x80,   0x7FF,   0x800,   0xD7FF,
                                        0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
    for (char32_t cp : scalars) {
        std::string s;
        append_utf8(s, cp);
        EXPECT_EQ(s.size(), utf8_length(cp)) << std::hex << static_cast<uint32_t>(cp);
        size_t i = 0;
        EXPECT_EQ(next_scalar(s, i), cp);
        EXPECT_EQ(i, s.size());
    }
    // What is no scalar value is written as U+FFFD.
    for (char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
        std::string s;
        append_utf8(s, cp);
        EXPECT_EQ(s, "\xEF\xBF\xBD");
        // The length has to match what append_utf8 really writes: 3 for the replacement, even for
        // 0x110000.
        EXPECT_EQ(utf8_length(cp), 3u);
    }
    // A bad sequence gives nothing and moves on by one byte only.
    std::string bad =
        "\xE0\x9F\xBF"
        "A";
    size_t i = 0;
    EXPECT_EQ(next_scalar(bad, i), std::nullopt);
    EXPECT_EQ(i, 1u);
    // After E0 is skipped, 9F and BF are each a lone continuation byte, hence three replacements
    // before the A.
    EXPECT_EQ(lossy_utf8(bad),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "A");
    // The C3 before F0 lacks its continuation byte. It is replaced alone, and F0 must not be
    // swallowed with it, so the four-byte character survives.
    EXPECT_EQ(lossy_utf8("\xC3\xA9t\xC3"
                         "\xF0\x9F\x8E\xB5"),
              "\xC3\xA9t\xEF\xBF\xBD\xF0\x9F\x8E\xB5");
}
