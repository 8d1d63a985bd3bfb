/*
 * Feeds an encoder blocks that do not line up with its 960-sample frames and checks how many
 * packets come out, how many samples stay pending and what flush() still gives. Within a case one
 * encoder goes through the steps, so what one step leaves pending counts towards the next. Two
 * further tests cover a refused sample rate and the lookahead.
 */
#include "encoder/opus_encoder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tv::encoder {
namespace {

constexpr EncoderConfig kConfig{960, 48000, 64000, 1};

TEST(OpusFrameEncoder, PacketsPerCompleteFrame) {
    struct Step {
        std::size_t feed;
        std::size_t packets;
        std::size_t pending_after;
    };
    struct Case {
        std::vector<Step> steps;
        std::size_t flush_packets;
    };
    // 2000 samples give two packets (1920) and leave 80 pending, which the first flush() turns
    // into one more packet.
    const Case cases[] = {
        {{{959, 0, 959}, {1, 1, 0}}, 0},
        {{{2000, 2, 80}}, 1},
        {{{500, 0, 500}, {1500, 2, 80}}, 1},
        {{{0, 0, 0}}, 0},
    };
    for (const Case& c : cases) {
        auto enc = OpusEncoder::create(kConfig);
        ASSERT_TRUE(enc) << enc.error();
        for (const Step& s : c.steps) {
            std::vector<float> block(s.feed, 0.25f);
            auto packets = enc->feed_and_encode(block);
            EXPECT_EQ(packets.size(), s.packets);
            EXPECT_EQ(enc->pending(), s.pending_after);
            for (const auto& p : packets) {
                EXPECT_FALSE(p.empty());
                EXPECT_LE(p.size(), 4000u);
            }
        }
        auto last = enc->flush();
        EXPECT_EQ(last.has_value() ? 1u : 0u, c.flush_packets);
        EXPECT_EQ(enc->pending(), 0u);
        EXPECT_FALSE(enc->flush());
    }
}

TEST(OpusFrameEncoder, RefusesBadConfigurationBeforeTouchingLibopus) {
    auto enc = OpusEncoder::create({960, 44100, 64000, 1});
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error(), "Only 48000 Hz supported, got 44100");
}

TEST(OpusFrameEncoder, LookaheadIsTheUsualPreSkip) {
    auto enc = OpusEncoder::create(kConfig);
    ASSERT_TRUE(enc);
    auto la = enc->lookahead();
    ASSERT_TRUE(la) << la.error();
    EXPECT_EQ(*la, 312u);
}

}  // namespace
}  // namespace tv::encoder
