/*
 * Pins down the exact texts that the encoder's plain types produce: validation messages, the JSON
 * form of signal statistics and the defaults of a report that holds just an error. The strings are
 * compared whole, so a change of wording, key order or number format fails here.
 */
#include "encoder/types.hpp"

#include "platform/json_util.hpp"

#include <gtest/gtest.h>

namespace tv::encoder {
namespace {

TEST(EncoderConfig, ValidationAnswersTheFirstFailedCheck) {
    struct Case {
        EncoderConfig config;
        const char* error;  // nullptr: valid
    };
    // The fields are frame size, sample rate, bitrate and channels. The third case breaks all four
    // rules and must answer with the rate, which shows that the rate is checked first. 6000 and
    // 510000 are valid, one step beyond either is not.
    const Case cases[] = {
        {{960, 48000, 64000, 1}, nullptr},
        {{960, 44100, 64000, 1}, "Only 48000 Hz supported, got 44100"},
        {{1000, 44100, 1, 2}, "Only 48000 Hz supported, got 44100"},
        {{960, 48000, 64000, 2}, "Only mono (1 channel) supported, got 2"},
        {{1000, 48000, 64000, 1}, "Invalid frame_size 1000. Must be one of [120, 240, 480, 960, 1920, 2880]"},
        {{120, 48000, 6000, 1}, nullptr},
        {{2880, 48000, 510000, 1}, nullptr},
        {{960, 48000, 5999, 1}, "Bitrate 5999 out of Opus range [6000, 510000]"},
        {{960, 48000, 510001, 1}, "Bitrate 510001 out of Opus range [6000, 510000]"},
    };
    for (const Case& c : cases) {
        auto r = c.config.validate();
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            // Stops here on a valid result, which has no error to compare.
            ASSERT_FALSE(r.has_value()) << c.error;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(SignalStats, JsonKeysInOrderAndAbsentAsNull) {
    EXPECT_EQ(platform::dump_compact(signal_stats_json({48000, 47000, 0.5f})),
              R"({"samples":48000,"nonzeroSamples":47000,"peak":0.5})");
    // 0.1f widened to double would print as 0.10000000149011612; the expected text is the short
    // form.
    EXPECT_EQ(platform::dump_compact(signal_stats_json({1, 1, 0.1f})),
              R"({"samples":1,"nonzeroSamples":1,"peak":0.1})");
    platform::ordered_json obj = platform::ordered_json::object();
    write_optional_stats(obj, "stats", std::nullopt);
    write_optional_stats(obj, "more", SignalStats{2, 0, 0.0f});
    EXPECT_EQ(platform::dump_compact(obj), R"({"stats":null,"more":{"samples":2,"nonzeroSamples":0,"peak":0.0}})");
}

TEST(StopResult, ErrorOnlyReport) {
    StopResult r = StopResult::error_only("boom");
    EXPECT_FALSE(r.stats);
    EXPECT_FALSE(r.path);
    EXPECT_EQ(r.error, "boom");
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.timeline_samples, 0u);
    EXPECT_EQ(r.duration_secs, 0.0);
    EXPECT_FALSE(r.truncated);
}

}  // namespace
}  // namespace tv::encoder
