/*
 * Feeds real Opus packets to the WebM writer and checks what ends up on disk, partly by parsing
 * the file back. Helpers create a new file and encode a tone. The file tests pass that descriptor
 * to the writer, add frames stamped in nanoseconds, and then either finalize or drop the writer.
 * Frames have to go in before finalize, in time order.
 */
#include "encoder/webm_writer.hpp"

#include "encoder/opus_encoder.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cmath>

namespace tv::encoder {
namespace {

using test::read_webm;

// O_EXCL makes the open fail with -1 when the path already exists, so a test needs a fresh name in
// its own temporary directory.
int create_file(const std::filesystem::path& p) {
    return ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

std::vector<Packet> tone_packets(std::size_t count) {
    auto enc = OpusEncoder::create({960, 48000, 64000, 1});
    std::vector<float> samples(count * 960);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(i * 0.0576f);
    return enc->feed_and_encode(samples);
}

TEST(WebmWriter, OpusHeadBytes) {
    // Multi-byte fields are little-endian: 312 is 0x0138, stored as 38 01, and 48000 is 0xBB80,
    // stored as 80 BB 00 00.
    const std::vector<std::uint8_t> expected = {'O',  'p',  'u',  's',  'H',  'e',  'a',  'd',  0x01, 0x01,
                                                0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00};
    auto head = opus_head(1, 312, 48000);
    EXPECT_EQ(std::vector<std::uint8_t>(head.begin(), head.end()), expected);
}

TEST(WebmWriter, FiftyPacketsMakeOneSecondFileWithEveryProperty) {
    tv::test::TempDir dir("enc-webm");
    auto path = dir / "a.webm";
    auto w = WebmWriter::from_file(create_file(path), path.string(), 48000, 1, 312);
    ASSERT_TRUE(w) << w.error();
    auto packets = tone_packets(50);
    ASSERT_EQ(packets.size(), 50u);
    // Packet 49 starts at 980 ms and lasts 20 ms, which gives the 1000 ms passed to finalize.
    for (std::size_t k = 0; k < packets.size(); ++k) {
        ASSERT_TRUE((*w)->add_frame(packets[k], k * 20'000'000ULL));
    }
    EXPECT_EQ((*w)->frames_written(), 50u);
    ASSERT_TRUE((*w)->finalize(1000));
    auto len = (*w)->artifact_len();
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, std::filesystem::file_size(path));
    // A finalized writer takes no more frames, even one stamped later than the last.
    EXPECT_EQ((*w)->add_frame(packets[0], 2'000'000'000ULL).error(), "Unknown");

    auto c = read_webm(path);
    ASSERT_TRUE(c.parsed);
    EXPECT_EQ(c.doc_type, "webm");
    EXPECT_EQ(c.writing_app, "Tollivance");
    // One tick is 1,000,000 ns, or 1 ms, so the duration of 1000.0 ticks below is one second.
    EXPECT_EQ(c.timecode_scale, 1'000'000u);
    ASSERT_TRUE(c.duration);
    EXPECT_EQ(*c.duration, 1000.0);
    ASSERT_EQ(c.tracks.size(), 1u);
    EXPECT_EQ(c.tracks[0].codec_id, "A_OPUS");
    EXPECT_EQ(c.tracks[0].rate, 48000.0);
    EXPECT_EQ(c.tracks[0].channels, 1u);
    auto head = opus_head(1, 312, 48000);
    EXPECT_EQ(c.tracks[0].codec_private, std::vector<std::uint8_t>(head.begin(), head.end()));
    EXPECT_FALSE(c.tracks[0].has_codec_delay);
    EXPECT_FALSE(c.tracks[0].has_seek_pre_roll);
    ASSERT_EQ(c.blocks.size(), 50u);
    for (std::size_t k = 0; k < 50; ++k) {
        EXPECT_EQ(c.blocks[k].timestamp_ms, static_cast<std::int64_t>(k * 20));
        EXPECT_TRUE(c.blocks[k].keyframe);
        EXPECT_EQ(c.blocks[k].data, packets[k]);
    }
    EXPECT_GE(c.cue_points, 1u);
    EXPECT_GE(c.seek_entries, 3u);  // info, tracks, cues
    test::expect_outside_reader_accepts(path, 1.0);
}

TEST(WebmWriter, RefusedFramesAndLengthAfterRemoval) {
    tv::test::TempDir dir("enc-webm");
    auto path = dir / "b.webm";
    auto w = WebmWriter::from_file(create_file(path), path.string(), 48000, 1, 312);
    ASSERT_TRUE(w);
    auto packets = tone_packets(3);
    ASSERT_TRUE((*w)->add_frame(packets[0], 40'000'000));
    EXPECT_EQ((*w)->add_frame({}, 60'000'000).error(), "BadParam");
    // A refused frame neither counts nor stops the writer: the next one at 60 ms is accepted and
    // the total is 2.
    EXPECT_EQ((*w)->add_frame(packets[1], 20'000'000).error(), "BadParam");  // backwards
    ASSERT_TRUE((*w)->add_frame(packets[2], 60'000'000));
    EXPECT_EQ((*w)->frames_written(), 2u);
    // Removing the name leaves the open file alive, so finalize and the length query must work
    // without the path until the retained file is released.
    std::filesystem::remove(path);
    ASSERT_TRUE((*w)->finalize(80));
    auto len = (*w)->artifact_len();
    ASSERT_TRUE(len) << len.error();
    EXPECT_GT(*len, 100u);
    (*w)->release_retained();
    auto gone = (*w)->artifact_len();
    ASSERT_FALSE(gone);
    // rfind with position 0 tests for a prefix only; the system's own error text may follow it.
    EXPECT_EQ(gone.error().rfind("File metadata: ", 0), 0u) << gone.error();
}

TEST(WebmWriter, UnfinalisedFileKeepsAllButItsLastSecond) {
    tv::test::TempDir dir("enc-webm");
    auto path = dir / "c.webm";
    auto packets = tone_packets(250);
    {
        auto w = WebmWriter::from_file(create_file(path), path.string(), 48000, 1, 312);
        ASSERT_TRUE(w);
        for (std::size_t k = 0; k < packets.size(); ++k) {
            ASSERT_TRUE((*w)->add_frame(packets[k], k * 20'000'000ULL));
        }
    }  // dropped without finalize, as after a crash
    auto c = read_webm(path);
    EXPECT_GE(c.blocks.size(), 200u);
    // 250 packets are 5 s and 200 are 4 s. Fewer than 250 blocks shows that dropping the writer
    // does not quietly flush the tail.
    EXPECT_LT(c.blocks.size(), 250u);
    auto probe = test::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"});
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
}

}  // namespace
}  // namespace tv::encoder
