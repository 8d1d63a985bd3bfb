// Stream configuration, normalisation and the capture/monitor streams over a
// scripted host.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cmath>

#include "../encoder/support.hpp"
#include "encoder/pipeline.hpp"
#include "framework/testing.hpp"
#include "mic/native.hpp"
#include "platform/audio_input/fake.hpp"
#include "support/temp_dir.hpp"
#include "support/tone.hpp"

namespace ai = tv::platform::audio_input;
namespace fake = ai::fake;
using namespace tv::mic::native;
using F = ai::SampleFormat;

namespace {

// Equal lo and hi pin a device to one rate, as in {1, 48000, 48000, F32}.
ai::ConfigRange range(uint16_t ch, uint32_t lo, uint32_t hi, F f) { return {ch, lo, hi, f, 0, 0}; }

// An empty def is passed on as it is, so a device can be described that has no default
// configuration. The uid is fixed, so this suits hosts holding one such device at a time.
fake::DeviceSpec device(std::vector<ai::ConfigRange> ranges, std::optional<ai::StreamConfig> def) {
    fake::DeviceSpec d;
    d.uid = "dev";
    d.name = "Device";
    d.ranges = std::move(ranges);
    d.default_config = def;
    return d;
}

}  // namespace

// The cases together pin the order of preference. A mono F32 or I16 range that contains 48 kHz
// wins wherever it stands in the list, then a 48 kHz float range with more channels, then the
// device's default. Normalising is off for mono at 48 kHz and on for the other configurations
// here, so "1/44100/I16/norm" differs from "1/48000/I16/pass" by its rate alone.
TEST(StreamConfig, ChoosesByTheFirstRuleThatFinds) {
    struct Case {
        const char* what;
        fake::DeviceSpec spec;
        std::string want;  // "ch/rate/format/normalise" or the error
    };
    // The error text takes the place of the description, so one string comparison covers both
    // success and failure.
    auto show = [](const std::expected<ChosenConfig, std::string>& r) {
        if (!r) return r.error();
        return std::to_string(r->config.channels) + "/" + std::to_string(r->config.rate) + "/" +
               std::string(ai::format_name(r->config.format)) + "/" + (r->params.normalize ? "norm" : "pass");
    };
    // A failed query must be told apart from a device that lists no ranges: the first ends with
    // its own error, the second still goes on to ask for the default.
    fake::DeviceSpec failing = device({}, std::nullopt);
    failing.fail_configs = "busy";
    // In the first case the stereo range is listed first, yet the mono range 8000 to 96000 is
    // taken, at 48000 rather than at either of its ends. The 24-bit default is accepted here too;
    // it is the stream build that refuses I24, as the Hardware tests show.
    const Case cases[] = {
        {"mono float range containing 48k", device({range(2, 48000, 48000, F::F32), range(1, 8000, 96000, F::F32)}, {}),
         "1/48000/F32/pass"},
        {"mono 16-bit range", device({range(1, 44100, 48000, F::I16)}, {}), "1/48000/I16/pass"},
        {"mono 24-bit range is skipped for stereo float",
         device({range(1, 48000, 48000, F::I24), range(2, 48000, 48000, F::F32)}, {}), "2/48000/F32/norm"},
        {"four channels", device({range(4, 48000, 48000, F::F32)}, {}), "4/48000/F32/norm"},
        {"stereo 44.1k: the default", device({range(2, 44100, 44100, F::F32)}, ai::StreamConfig{2, 44100, F::F32}),
         "2/44100/F32/norm"},
        {"mono 44.1k 16-bit default", device({range(1, 44100, 44100, F::I16)}, ai::StreamConfig{1, 44100, F::I16}),
         "1/44100/I16/norm"},
        {"mono 48k 24-bit only", device({range(1, 48000, 48000, F::I24)}, ai::StreamConfig{1, 48000, F::I24}),
         "1/48000/I24/pass"},
        {"no ranges, no default", device({}, std::nullopt),
         "Failed to get default input config: no default input configuration"},
        {"query fails", failing, "Failed to query device configs: busy"},
    };
    auto host = std::make_shared<fake::FakeHost>();
    for (const auto& c : cases) {
        // Each call replaces the host's device list, so front() is this case's device and nothing
        // carries over from the case before.
        host->set_devices({c.spec}, 0);
        EXPECT_EQ(show(choose_config(*host->devices().value().front())), c.want) << c.what;
    }
}

TEST(Normalize, Downmix) {
    using tv::encoder::normalize_samples;
    EXPECT_EQ(normalize_samples(std::vector<float>{1, 2}, 0).error(), "Invalid channel count: 0");
    EXPECT_EQ(normalize_samples(std::vector<float>{1, 2, 3}, 1).value(), (std::vector<float>{1, 2, 3}));
    // Two channels are averaged: (1 + 3) / 2 = 2 and (-1 + 0) / 2 = -0.5. The 9 has no partner and
    // is dropped, not treated as a frame of its own.
    EXPECT_EQ(normalize_samples(std::vector<float>{1, 3, -1, 0, 9}, 2).value(), (std::vector<float>{2, -0.5f}));
    // With four channels the first one is taken, not the mean: the frames 1 2 3 4 and 5 6 7 8 give
    // 1 and 5, where averaging would give 2.5 and 6.5. The ninth sample is an incomplete frame and
    // is dropped.
    EXPECT_EQ(normalize_samples(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}, 4).value(), (std::vector<float>{1, 5}));
}

TEST(Normalize, SixteenBitConversion) {
    std::vector<float> out;
    // The divisor is 32768, so the lowest value maps to exactly -1 while the highest stays just
    // below 1. Dividing by a power of two is exact in float, which is why the results can be
    // compared with plain equality.
    i16_to_f32(std::vector<int16_t>{-32768, 0, 16384, 32767}, out);
    EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));
}

TEST(Normalize, PassThroughAndDownmixWithoutResampling) {
    std::vector<float> out;
    // With normalising off, the rate and channel count are ignored: three samples pass unchanged
    // although three is not a whole number of stereo frames.
    StreamNormalizer pass({false, 44100, 2}, "capture");
    ASSERT_TRUE(pass.process(std::vector<float>{0.1f, 0.2f, 0.3f}, out));
    EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    StreamNormalizer quad({true, 48000, 4}, "capture");
    // The same out vector is passed again and must hold only {1, 5} afterwards, so process
    // replaces its content and does not append.
    ASSERT_TRUE(quad.process(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}, out));
    EXPECT_EQ(out, (std::vector<float>{1, 5}));
    StreamNormalizer bad({true, 48000, 0}, "monitor");
    EXPECT_FALSE(bad.process(std::vector<float>{1, 2}, out));
    EXPECT_TRUE(bad.process(std::vector<float>{}, out));  // an empty buffer is simply empty
}

// One resampler per stream: buffers of any size give a continuous sine that never
// runs ahead of the input, and whose total length after the stream's end is
// exactly the input's at 48 kHz.
TEST(Normalize, StreamingResamplerIsSeamlessAndExact) {
    for (uint32_t rate : {44100u, 16000u, 96000u}) {
        // The tone is interleaved stereo, hence the division by 2 wherever samples are turned into
        // frames below.
        const auto tone = tv::test::make_tone(1000, 0.5, 3.0, static_cast<int>(rate), 2);
        StreamNormalizer n({true, rate, 2}, "capture");
        std::vector<float> all, out;
        uint64_t frames_in = 0;
        size_t pos = 0;
        // Each size is a whole number of stereo frames, from 1 to 4096. An odd size would split a
        // frame, and the downmix drops incomplete frames, so the length checks would fail for a
        // reason unrelated to the resampler.
        const size_t sizes[] = {441 * 2, 17 * 2, 4096 * 2, 2, 1000 * 2, 3 * 2};
        for (size_t k = 0; pos < tone.size(); ++k) {
            const size_t len = std::min(sizes[k % std::size(sizes)], tone.size() - pos);
            ASSERT_TRUE(n.process(std::span(tone).subspan(pos, len), out));
            pos += len;
            frames_in += len / 2;
            all.insert(all.end(), out.begin(), out.end());
            // Checked after each buffer, with the division rounding down: 441 frames at 44.1 kHz
            // allow at most 480 samples out so far.
            ASSERT_LE(all.size(), frames_in * 48000 / rate) << rate;
        }
        // The resampler may hold samples back until finish, so the exact length is only due after
        // this tail is added: 132300 frames at 44.1 kHz become 144000.
        ASSERT_TRUE(n.finish(out));
        all.insert(all.end(), out.begin(), out.end());
        ASSERT_EQ(all.size(), frames_in * 48000 / rate) << rate;
        // Away from the tone's abrupt start and end (where the filter rings), every
        // sample continues the sine: the second difference of a pure 1 kHz tone is
        // -4 sin^2(pi f / fs) times the sample.
        const double k = 4 * std::pow(std::sin(M_PI * 1000 / 48000), 2);
        double worst = 0;
        // A quarter second is skipped at both ends, which also keeps i - 1 and i + 1 inside the
        // vector. The margin is added to i, not subtracted from the unsigned size, so a short
        // result cannot wrap round.
        for (size_t i = 48000 / 4; i + 48000 / 4 < all.size(); ++i)
            worst = std::max(worst, std::fabs(all[i + 1] - 2 * all[i] + all[i - 1] + k * all[i]));
        EXPECT_LT(worst, 2e-3) << rate;
        EXPECT_NEAR(tv::test::dominant_frequency(std::span(all).subspan(48000 / 2)), 1000, 2) << rate;
        // 96000 samples are two seconds, or 2000 whole periods of the tone, so the amplitude is
        // not blurred by a partial period.
        EXPECT_NEAR(tv::test::goertzel_amplitude(std::span(all).subspan(48000 / 2, 96000), 1000), 0.5, 0.02) << rate;
    }
}

// Input time 0 is output time 0 at every rate and however the input is cut: a
// click at t comes out at t (within a sample), the output never runs ahead of
// the input, and after finish() the length is exactly floor(n * 48000 / rate).
TEST(Normalize, StreamingResamplerKeepsClicksInPlaceAndLengthsExact) {
    struct Chunking {
        const char* what;
        std::vector<size_t> sizes;  // 0: 10 ms at the rate
    };
    const Chunking chunkings[] = {{"10 ms", {0}}, {"odd sizes", {17, 4096, 3, 1000, 1, 441}}, {"one sample", {1}}};
    // 48000 is included although its ratio is one: the resampler must keep time and length there
    // as well.
    for (uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
        // 1.3 s and a few samples, clicks at 0.25 s and 1.0 s.
        const size_t n = rate * 13 / 10 + 7;
        std::vector<float> in(n, 0.0f);
        const size_t clicks[] = {rate / 4, rate};
        for (size_t c : clicks) in[c] = 0.9f;
        // The product needs 64 bits: at 96 kHz it is close to 6 thousand million.
        const uint64_t want = n * uint64_t{48000} / rate;
        for (const auto& ch : chunkings) {
            // A new resampler for each chunking, since it carries state from buffer to buffer and
            // is finished at the end of the run.
            auto r = tv::encoder::StreamingResampler::create(rate).value();
            std::vector<float> all, out;
            size_t pos = 0;
            for (size_t k = 0; pos < n; ++k) {
                size_t len = ch.sizes[k % ch.sizes.size()];
                // Whole samples only: at 22050 Hz this is 220, slightly under 10 ms.
                if (len == 0) len = rate / 100;
                len = std::min(len, n - pos);
                ASSERT_TRUE(r->process(std::span(in).subspan(pos, len), out));
                pos += len;
                all.insert(all.end(), out.begin(), out.end());
                ASSERT_LE(all.size(), pos * uint64_t{48000} / rate) << rate << " " << ch.what;
            }
            ASSERT_TRUE(r->finish(out));
            all.insert(all.end(), out.begin(), out.end());
            ASSERT_EQ(all.size(), want) << rate << " " << ch.what;
            EXPECT_EQ(r->total_out(), want);
            for (size_t c : clicks) {
                // The expected place can fall between samples. At 22050 Hz the first click is
                // input sample 5512, which lands at 11998.9, hence the tolerance of one sample.
                const double at = static_cast<double>(c) * 48000 / rate;
                // The search covers 10 ms on either side, so each click is found on its own
                // although both have the same height.
                const size_t lo = static_cast<size_t>(at) - 480, hi = static_cast<size_t>(at) + 480;
                size_t best = lo;
                for (size_t i = lo; i < hi; ++i)
                    if (std::fabs(all[i]) > std::fabs(all[best])) best = i;
                EXPECT_NEAR(static_cast<double>(best), at, 1.0) << rate << " " << ch.what << " click at " << c;
            }
            // Nothing before the first click: no start-up sound leads the output.
            EXPECT_LT(tv::test::peak(std::span(all).first(static_cast<size_t>(48000 / 4) - 480)), 0.01f)
                << rate << " " << ch.what;
        }
    }
}

// ---------------------------------------------------------------------------
// The hardware object on a scripted host

namespace {

// The level channel and feed are shared pointers, so a test can still inspect them after the
// hardware object that used them has gone. Without with_feed the feed stays null, as the monitor
// tests need.
struct Rig {
    std::shared_ptr<fake::FakeHost> host = std::make_shared<fake::FakeHost>();
    std::shared_ptr<tv::framework::testing::RecordingChannel> level =
        std::make_shared<tv::framework::testing::RecordingChannel>();
    std::shared_ptr<CaptureFeed> feed;

    explicit Rig(fake::DeviceSpec spec, bool with_feed = true, bool muted = false) {
        host->set_devices({std::move(spec)}, 0);
        if (with_feed) feed = CaptureFeed::create(muted);
    }
    // No device is named, so the build uses the host's default, index 0 of the list set above.
    // Tests call build on the temporary returned here, and the resulting stream outlives it.
    AudioDeviceHardware hardware() { return AudioDeviceHardware(std::nullopt, level, feed, host); }
};

}  // namespace

TEST(Hardware, BuildFailuresAreCleanAndLeaveNothingOpen) {
    struct Case {
        const char* what;
        fake::DeviceSpec spec;
        bool capture;
        bool with_feed;
        std::string error;
    };
    // The spec is taken by value, so each edit changes a copy and the shared mono spec stays
    // intact for the other cases.
    auto with = [](fake::DeviceSpec d, auto edit) {
        edit(d);
        return d;
    };
    const auto mono = fake::simple_device("m", "M", 1, 48000);
    const auto i24 = fake::simple_device("m", "M", 1, 48000, F::I24);
    const Case cases[] = {
        {"capture without a feed", mono, true, false, "capture build without a producer feed"},
        {"24-bit capture", i24, true, true, "Unsupported sample format: I24. Expected F32 or I16."},
        {"24-bit monitor", i24, false, false, "Unsupported monitor sample format: I24. Expected F32 or I16."},
        {"build fails", with(mono, [](auto& d) { d.fail_build = "busy"; }), true, true,
         "Failed to build input stream: busy"},
        {"monitor build fails", with(mono, [](auto& d) { d.fail_build = "busy"; }), false, false,
         "Failed to build monitor stream: busy"},
        {"start fails", with(mono, [](auto& d) { d.fail_start = "denied"; }), true, true,
         "Failed to start mic capture: denied"},
        {"monitor start fails", with(mono, [](auto& d) { d.fail_start = "denied"; }), false, false,
         "Failed to start mic monitor: denied"},
    };
    for (const auto& c : cases) {
        Rig rig(c.spec, c.with_feed);
        auto r = rig.hardware().build(c.capture);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message, c.error) << c.what;
        EXPECT_TRUE(r.error().clean) << c.what;
        // This matters most when starting fails, because the stream has already been built by then
        // and must be given back.
        for (const auto& s : rig.host->streams()) EXPECT_TRUE(s.released()) << c.what;
    }
    Rig none(mono);
    none.host->set_devices({}, std::nullopt);
    EXPECT_EQ(none.hardware().build(true).error().message, "No default input device available");
}

TEST(Hardware, CaptureNormalisesGatesMetersAndFeeds) {
    // A stereo 16-bit device at 48 kHz, no mono range: downmixed, converted.
    fake::DeviceSpec spec = fake::simple_device("s", "S", 2, 48000, F::I16);
    // The added float range is the one chosen, as the config check below confirms, so the buffers
    // are delivered as F32.
    spec.ranges.push_back({2, 48000, 48000, F::F32, 0, 0});
    Rig rig(spec);
    auto bridge = tv::pcm::PcmBridge::create().value();
    // The producer moves into the feed before the stream is built, so the first buffer already has
    // somewhere to go.
    rig.feed->install(std::move(*bridge.producer));
    auto stream = rig.hardware().build(true).value();
    auto handle = rig.host->streams().back();
    ASSERT_EQ(handle.config(), (ai::StreamConfig{2, 48000, F::F32}));
    EXPECT_TRUE(handle.started());

    // The two whole frames average to 0.375 and -0.5, so two samples are offered and the peak is
    // 0.5.
    ASSERT_TRUE(handle.deliver_f32(std::vector<float>{0.5f, 0.25f, -1.0f, 0.0f, 0.125f}));
    auto i = bridge.drain->integrity();
    EXPECT_EQ(i.offered_samples, 2u);  // the trailing odd sample is dropped
    EXPECT_EQ(i.peak, 0.5f);
    EXPECT_EQ(rig.feed->handshake(), 1);
    ASSERT_EQ(rig.level->messages().size(), 1u);
    // The level is the root mean square after the downmix: the square root of (0.140625 + 0.25) /
    // 2 is 0.44194174.
    EXPECT_EQ(rig.level->messages()[0], R"x({"stream":"mic","level":0.44194174,"peak":0.5})x");

    // Muted: zeros reach the feed.
    ASSERT_TRUE(rig.feed->set_muted(true));
    // One stereo frame becomes one sample. Offered rises from 2 to 3 while nonzero stays at 2:
    // muting silences samples but does not remove them, so the timeline keeps its length.
    ASSERT_TRUE(handle.deliver_f32(std::vector<float>{0.9f, 0.9f}));
    i = bridge.drain->integrity();
    EXPECT_EQ(i.offered_samples, 3u);
    EXPECT_EQ(i.nonzero_samples, 2u);

    // A stream error marks the feed lost and releases the producer.
    ASSERT_TRUE(handle.fail("device gone"));
    EXPECT_EQ(rig.feed->handshake(), 2);
    ASSERT_TRUE(bridge.drain->wait_drained(5000));
    EXPECT_TRUE(bridge.drain->integrity().producer_abandoned);

    // Shutdown must still succeed after the stream has failed. Once it is released, the handle
    // refuses further buffers.
    ASSERT_TRUE(stream->shutdown());
    EXPECT_TRUE(handle.released());
    EXPECT_FALSE(handle.deliver_f32(std::vector<float>{0.1f}));
}

TEST(Hardware, AFeedCreatedMutedZeroesTheFirstBuffers) {
    // The last argument creates the feed already muted, so no buffer can slip through before a
    // later mute call.
    Rig rig(fake::simple_device("m", "M", 1, 48000), true, true);
    auto bridge = tv::pcm::PcmBridge::create().value();
    rig.feed->install(std::move(*bridge.producer));
    auto stream = rig.hardware().build(true).value();
    ASSERT_TRUE(rig.host->streams().back().deliver_f32(std::vector<float>{0.5f, -0.25f}));
    const auto i = bridge.drain->integrity();
    EXPECT_EQ(i.offered_samples, 2u);
    EXPECT_EQ(i.nonzero_samples, 0u);
    EXPECT_EQ(rig.feed->handshake(), 1);  // still confirmed live
    ASSERT_EQ(rig.level->messages().size(), 1u);
    EXPECT_EQ(rig.level->messages()[0], R"x({"stream":"mic","level":0,"peak":0})x");
}

TEST(Hardware, SixteenBitMonoAndMonitorStreams) {
    Rig rig(fake::simple_device("m", "M", 1, 48000, F::I16), false);
    auto monitor = rig.hardware().build(false).value();
    auto handle = rig.host->streams().back();
    EXPECT_EQ(handle.config().format, F::I16);
    // 16384 / 32768 is 0.5, and both samples have that magnitude, so level and peak agree.
    ASSERT_TRUE(handle.deliver_i16(std::vector<int16_t>{16384, -16384}));
    ASSERT_EQ(rig.level->messages().size(), 1u);
    EXPECT_EQ(rig.level->messages()[0], R"x({"stream":"mic","level":0.5,"peak":0.5})x");
    // A monitor error is printed and the stream lives on.
    EXPECT_TRUE(handle.fail("overrun"));
    EXPECT_FALSE(handle.released());
    monitor.reset();  // dropping releases
    EXPECT_TRUE(handle.released());
}

// The microphone road from a 44.1 kHz device to the finished file: buffers of
// 10 ms through the capture callback, the feed, the bridge and the encoder, then
// the stream's end. A click 0.5 s into the device's input is 0.5 s into the
// decoded track, and the track holds exactly the input's length at 48 kHz.
TEST(Hardware, AClickFromA44kDeviceKeepsItsTimeInTheFinishedTrack) {
    Rig rig(fake::simple_device("m", "M", 1, 44100));
    tv::test::TempDir dir("micclick");
    const auto path = (dir / "click.webm").string();
    auto enc = tv::encoder::EncoderPipeline::new_with_file(
                   {960, 48000, 64000, 1}, ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600), path)
                   .value();
    auto bridge = tv::pcm::PcmBridge::create().value();
    rig.feed->install(std::move(*bridge.producer));
    // The sender is set before the arm is fired, and firing consumes the arm. Both happen before
    // the stream exists, so forwarding is ready for its first buffer.
    bridge.arm->set_sender(*enc.clone_sender());
    std::move(*bridge.arm).fire();
    auto stream = rig.hardware().build(true).value();
    auto handle = rig.host->streams().back();
    ASSERT_EQ(handle.config(), (ai::StreamConfig{1, 44100, F::F32}));

    // n is 45440: 103 full buffers of 441 and a last one of 17. At 48 kHz that is 49458 samples,
    // rounded down.
    const size_t n = 44100 + 441 * 3 + 17;  // about 1.03 s, the last buffer short
    std::vector<float> in(n, 0.0f);
    in[22050] = 0.9f;
    for (size_t pos = 0; pos < n; pos += 441)
        ASSERT_TRUE(handle.deliver_f32(std::span(in).subspan(pos, std::min<size_t>(441, n - pos))));
    ASSERT_TRUE(stream->shutdown());  // the stream's end hands on the resampler's tail
    EXPECT_EQ(bridge.drain->integrity().offered_samples, n * 48000 / 44100);
    // The order matters: seal the bridge, wait for the drain, join the forwarder, and only then
    // finish the encoder, so that every forwarded sample has reached it before the count is
    // compared.
    bridge.drain->seal();
    ASSERT_TRUE(bridge.drain->wait_drained(10000));
    bridge.forwarder.join();
    auto report = std::move(enc).finish();
    ASSERT_TRUE(report.stats) << report.error.value_or("");
    EXPECT_EQ(report.stats->samples, n * 48000 / 44100);

    // Decoded with the encoder's pre-skip (OpusHead bytes 10-11) left out.
    auto webm = tv::encoder::test::read_webm(path);
    ASSERT_TRUE(webm.parsed);
    ASSERT_GE(webm.tracks.at(0).codec_private.size(), 12u);
    const auto& head = webm.tracks[0].codec_private;
    // The two bytes are little-endian, low byte first; the size check above guards both reads.
    const size_t pre_skip = head[10] | (size_t{head[11]} << 8);
    auto decoded = tv::encoder::test::decode_blocks(webm);
    // The click is due at sample 24000 after the pre-skip, so 30000 makes sure the decoded track
    // reaches past it.
    ASSERT_GT(decoded.size(), pre_skip + 30000);
    std::span<const float> track(decoded.data() + pre_skip, decoded.size() - pre_skip);
    size_t loudest = 0;
    for (size_t i = 0; i < track.size(); ++i)
        if (std::fabs(track[i]) > std::fabs(track[loudest])) loudest = i;
    // The tolerance of 2 ms is 96 samples, since lossy coding can move the loudest sample
    // slightly.
    EXPECT_NEAR(static_cast<double>(loudest) / 48000.0, 0.5, 0.002);
}
