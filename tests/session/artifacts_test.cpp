#include "session/artifacts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/paths.hpp"

namespace {

using namespace tv::session::artifacts;

// The names on disk are read back by later runs, the upload and the removal of a
// session's files: they keep these exact forms.
TEST(SessionArtifacts, NamesKeepTheirOnDiskForms) {
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {system_audio_file_name("abc", 1), "abc-1-tab.webm"},
        {system_audio_file_name("s_1-x", kMaxEpoch), "s_1-x-9007199254740991-tab.webm"},
        {mic_label("abc", 0), "abc-mic-0"},
        {mic_label("abc", 12) + std::string(kRecordingExtension), "abc-mic-12.webm"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(recordings_folder(), tv::platform::private_temp_dir() / "tollivance-recordings");
}

}  // namespace
