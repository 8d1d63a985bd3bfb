// Which entry names belong to a session: whole names only, byte for byte.
#include <gtest/gtest.h>

#include "upload/session_files.hpp"

namespace {

using tv::upload::is_session_mic_artifact;
using tv::upload::is_session_system_artifact;

struct NameCase {
    const char* session;
    const char* name;
    bool matches;
};

// The number is optional, may have leading zeros and must lie from 1 to 2^64-1:
// 18446744073709551615 matches and the next value does not. open_session_recording is stricter and
// refuses `-01-`.
TEST(SessionArtifactNames, SystemAudioPattern) {
    // `abc-1-tab.webm` can be read as epoch 1 of `abc` or as a numberless file of `abc-1`; it
    // counts for `abc` alone. `abc-0` and `abc-x1` keep their numberless files, since neither 0
    // nor x1 is an epoch and no shorter session could own them.
    const NameCase cases[] = {
        {"S", "S-3-tab.webm", true},
        {"S", "S-tab.webm", true},
        {"S", "S-007-tab.webm", true},
        {"S", "S-18446744073709551615-tab.webm", true},
        {"S", "S-18446744073709551616-tab.webm", false},
        {"S", "S-99999999999999999999-tab.webm", false},
        {"S", "S-0-tab.webm", false},
        {"S", "S-00-tab.webm", false},
        {"S", "S--tab.webm", false},
        {"S", "S-3a-tab.webm", false},
        {"S", "S-+3-tab.webm", false},
        {"S", "S-3-tab.webm.part", false},
        {"S", "S-3-TAB.webm", false},
        {"S", "s-3-tab.webm", false},
        {"S", "xS-3-tab.webm", false},
        {"S", "S3-tab.webm", false},
        {"S", "S-mic-3.webm", false},
        {"S", "S", false},
        // Another session whose identifier extends this one keeps its files.
        {"abc", "abc-1-5-tab.webm", false},
        {"abc", "abc_1-5-tab.webm", false},
        {"abc", "abcd-5-tab.webm", false},
        // ... and a session whose identifier ends in "-N" never takes the file
        // that the capture of the shorter session made for its epoch N.
        {"abc-1", "abc-1-tab.webm", false},
        {"abc-1", "abc-1-5-tab.webm", true},
        {"abc-0", "abc-0-tab.webm", true},
        {"abc-x1", "abc-x1-tab.webm", true},
        {"abc", "abc-1-tab.webm", true},
        {"ünï-9", "ünï-9-2-tab.webm", true},
    };
    // The struct holds the session first, the functions take the name first; both are strings, so
    // a swapped call would still compile.
    for (const auto& c : cases)
        EXPECT_EQ(is_session_system_artifact(c.name, c.session), c.matches) << c.session << " / " << c.name;
}

TEST(SessionArtifactNames, MicrophonePattern) {
    // Here the number is plain digits with no range, so 0, 000 and a value beyond 64 bits all
    // match. `abc-mic-0.webm` is refused to `abc-mic` because it is recording 0 of `abc`, the same
    // preference for the shorter session as in system audio.
    const NameCase cases[] = {
        {"S", "S-mic.webm", true},
        {"S", "S-mic-0.webm", true},
        {"S", "S-mic-12.webm", true},
        {"S", "S-mic-000.webm", true},
        {"S", "S-mic-99999999999999999999999999.webm", true},
        {"S", "S-mic-.webm", false},
        {"S", "S-mic-1a.webm", false},
        {"S", "S-mic1.webm", false},
        {"S", "S-mic-1.webm.part", false},
        {"S", "S-MIC-1.webm", false},
        {"S", "S-mic-1.WEBM", false},
        {"S", "S-mic--1.webm", false},
        {"S", "S-3-tab.webm", false},
        {"S", "xS-mic-1.webm", false},
        {"abc", "abc-1-mic-0.webm", false},
        {"abc", "abc-mic-mic-0.webm", false},
        {"abc-mic", "abc-mic-0.webm", false},
        {"abc-1", "abc-1-mic-0.webm", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_session_mic_artifact(c.name, c.session), c.matches) << c.session << " / " << c.name;
}

}  // namespace
