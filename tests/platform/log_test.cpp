/*
 * Captures what stderr_line writes and compares it byte for byte with the escaped text plus one
 * newline.
 */
#include <gtest/gtest.h>

#include "platform/log.hpp"

// Outside texts cannot forge lines or reach the terminal as control sequences.
TEST(StderrLine, ControlCharactersAreEscaped) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text, ümlauts and \xE2\x80\x94 dashes", "plain text, ümlauts and \xE2\x80\x94 dashes"},
        {"body\n[auth][pid=1] forged line", "body\\n[auth][pid=1] forged line"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"cr\rtab\tnul" + std::string(1, '\0') + "del\x7f", "cr\\rtab\\tnul\\x00del\\x7f"},
        {"c1 csi \xC2\x9B"
         "31m, nel \xC2\x85, nbsp \xC2\xA0",
         "c1 csi \\u009b31m, nel \\u0085, nbsp \xC2\xA0"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        tv::platform::stderr_line(c.in);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.out + "\n");
    }
}
