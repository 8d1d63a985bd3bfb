// The microphone side on the test sound server: the device list, the default
// device, tones through normalisation, a full capture into the encoder, and a
// device that disappears.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cmath>
#include <condition_variable>
#include <thread>

#include "encoder/pipeline.hpp"
#include "framework/testing.hpp"
#include "mic/native.hpp"
#include "mic/permission.hpp"
#include "mic_native/pactl.hpp"
#include "support/pulse_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/tone.hpp"

namespace ai = tv::platform::audio_input;
using namespace tv::mic::native;
using namespace std::chrono_literals;

namespace {

// The name is inserted without escaping, which is enough for the source names used here.
std::string id_of(const std::string& source) { return "DeviceId(CoreAudio, \"" + source + "\")"; }

// Records through the chain of a capture callback (configuration, conversion,
// normalisation) and counts the frames the device delivered.
struct ChainRecorder {
    // Guards what the capture callback fills while the test waits: out, raw, frames_in and the
    // normaliser's state.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<float> out;
    std::vector<float> raw;  // the device's first channel, as delivered
    uint64_t frames_in = 0;
    ai::InputStreamPtr stream;
    ChosenConfig chosen;
    std::unique_ptr<StreamNormalizer> norm;
    // Kept between callbacks so that their memory can be reused: scratch takes the normaliser's
    // output, conv the samples converted from 16-bit.
    std::vector<float> scratch, conv;

    void open(const std::optional<std::string>& id) {
        auto dev = resolve_device(*ai::pulse_host(), id);
        ASSERT_TRUE(dev) << dev.error();
        auto c = choose_config(**dev);
        ASSERT_TRUE(c) << c.error();
        chosen = *c;
        // The normaliser has to exist before the stream starts, since the first callback already
        // uses it.
        norm = std::make_unique<StreamNormalizer>(chosen.params, "capture");
        auto on_data = [this](std::span<const float> s) {
            std::lock_guard lk(mu);
            // Samples arrive interleaved, so the frame count is the sample count divided by the
            // channels: 882 stereo samples are 441 frames.
            frames_in += s.size() / chosen.config.channels;
            for (size_t i = 0; i < s.size(); i += chosen.config.channels) raw.push_back(s[i]);
            if (norm->process(s, scratch)) out.insert(out.end(), scratch.begin(), scratch.end());
            cv.notify_all();
        };
        // Starts out as an error only because the type needs some value before one of the two
        // branches assigns the real result.
        ai::Result<ai::InputStreamPtr> st = std::unexpected(std::string());
        if (chosen.config.format == ai::SampleFormat::F32)
            st = (*dev)->build_input_stream_f32(chosen.config, on_data, [](auto) {});
        else
            st = (*dev)->build_input_stream_i16(
                chosen.config,
                [this, on_data](std::span<const int16_t> s) {
                    // Converted first and then passed to the same handler, so both sample formats
                    // share the counting and normalising. The lock is taken inside on_data and
                    // must not be held here already.
                    i16_to_f32(s, conv);
                    on_data(conv);
                },
                [](auto) {});
        ASSERT_TRUE(st) << st.error();
        stream = std::move(*st);
        ASSERT_TRUE(stream->start());
    }
    bool wait_out(size_t n) {
        std::unique_lock lk(mu);
        // The limit turns a stream that delivers nothing into a failed assertion instead of a test
        // that hangs.
        return cv.wait_for(lk, 20s, [&] { return out.size() >= n; });
    }
    // After release: what the resampler still holds back ends the output.
    void finish() {
        // Call it once the stream is released: a callback arriving later would push samples into a
        // normaliser that has already been finished.
        std::lock_guard lk(mu);
        ASSERT_TRUE(norm->finish(scratch));
        out.insert(out.end(), scratch.begin(), scratch.end());
    }
};

}  // namespace

TEST(MicOnServer, ListsTheVirtualMicAndFollowsTheDefaultSource) {
    ASSERT_TRUE(tv::mic::permission::check_mic_permission().microphone);
    auto list = list_input_devices().value();
    // Captures the list by reference, so after each new listing the same lambda searches the fresh
    // one.
    auto has = [&](const std::string& id) {
        for (const auto& d : list)
            if (d.id == id) return std::optional(d);
        return std::optional<tv::mic::types::MicDevice>();
    };
    ASSERT_TRUE(has(id_of("tv_mic")));
    EXPECT_EQ(has(id_of("tv_mic"))->name, "TestMic");
    EXPECT_TRUE(has(id_of("tv_mic"))->is_default);
    // The monitor of an output is a source to the sound server, but it must be neither listed nor
    // accepted as a microphone.
    EXPECT_FALSE(has(id_of("tv_out.monitor")));
    EXPECT_FALSE(input_device_exists(id_of("tv_out.monitor")).value());

    tv::test::LoadedModule second({"module-remap-source", "master=tv_micfeed.monitor", "source_name=tv_mic2",
                                   "channels=1", "source_properties=device.description=SecondMic"});
    // The default is changed on the server itself, so the next listing must ask for it again and
    // cannot rely on an earlier answer.
    tv::test::pactl({"set-default-source", "tv_mic2"});
    list = list_input_devices().value();
    EXPECT_FALSE(has(id_of("tv_mic"))->is_default);
    EXPECT_TRUE(has(id_of("tv_mic2"))->is_default);
    EXPECT_EQ(device_string_id(*resolve_device(*ai::pulse_host(), std::nullopt).value()), id_of("tv_mic2"));
    // Put back before the second module goes away, as other tests open the default source and
    // expect this one.
    tv::test::pactl({"set-default-source", "tv_mic"});
    list = list_input_devices().value();
    EXPECT_TRUE(has(id_of("tv_mic"))->is_default);
}

TEST(MicOnServer, AToneArrivesAsMono48k) {
    tv::test::TonePlayer tone(tv::test::kMicFeedSink, 1000, 0.5);
    ASSERT_TRUE(tone.wait_started()) << tone.error();
    ASSERT_TRUE(tv::test::wait_source_ready(tv::test::kMicSource));
    ChainRecorder r;
    r.open(std::nullopt);
    EXPECT_EQ(r.chosen.config, (ai::StreamConfig{1, 48000, ai::SampleFormat::F32}));
    ASSERT_TRUE(r.wait_out(48000));
    // Released before the output is examined, because the checks below read it without the lock.
    r.stream->release();
    // Only the last 24000 samples, half a second at 48 kHz, are measured, which leaves out the
    // start of the recording.
    auto tail = std::span(r.out).subspan(r.out.size() - 24000);
    EXPECT_NEAR(tv::test::dominant_frequency(tail), 1000, 3);
    // The tone is played at 0.5; the lower bound of 0.3 allows some loss but rules out silence or
    // a faint remnant.
    EXPECT_GT(tv::test::goertzel_amplitude(tail, 1000), 0.3);
}

TEST(MicOnServer, A44kStereoSourceArrivesAsSeamlessMono48kOfTheRightLength) {
    tv::test::LoadedModule sink({"module-null-sink", "sink_name=tv_s441", "rate=44100", "channels=2"});
    // The source reads the sink's monitor, so the sink is loaded first. Destruction runs in
    // reverse order and unloads the source before the sink.
    tv::test::LoadedModule src({"module-remap-source", "master=tv_s441.monitor", "source_name=tv_src441", "rate=44100",
                                "channels=2", "format=float32le", "source_properties=device.description=Stereo441"});
    tv::test::TonePlayer tone("tv_s441", 1000, 0.5, 2);
    ASSERT_TRUE(tone.wait_started()) << tone.error();
    ASSERT_TRUE(tv::test::wait_source_ready("tv_src441"));
    ChainRecorder r;
    r.open(id_of("tv_src441"));
    EXPECT_EQ(r.chosen.config, (ai::StreamConfig{2, 44100, ai::SampleFormat::F32}));
    EXPECT_TRUE(r.chosen.params.normalize);
    ASSERT_TRUE(r.wait_out(96000));
    r.stream->release();
    r.finish();
    // The length is exact, with the fraction dropped: 44100 frames give 48000 samples and 44101
    // give 48001. Multiplying before dividing keeps the integer arithmetic from losing more than
    // that. It holds only after finish() has added the resampler's remainder.
    EXPECT_EQ(r.out.size(), r.frames_in * 48000 / 44100);
    // No seam: away from the recording's start and its cut end (where the filter
    // rings), every sample continues the sine.
    const double k = 4 * std::pow(std::sin(M_PI * 1000 / 48000), 2);
    // For a sampled sine, the next sample minus twice the current one plus the previous one equals
    // -k times the current one, with k about 0.0171 at 1000 Hz. Adding k times the sample
    // therefore gives nearly zero whatever the phase or amplitude, while a dropped, repeated or
    // shifted sample leaves a visible remainder. The loop skips the first half second and the last
    // tenth.
    double worst = 0;
    for (size_t i = 24000; i + 4800 < r.out.size(); ++i)
        worst = std::max(worst, std::fabs(r.out[i + 1] - 2 * r.out[i] + r.out[i - 1] + k * r.out[i]));
    EXPECT_LT(worst, 0.01);
    auto tail = std::span(r.out).subspan(r.out.size() - 48000);
    EXPECT_NEAR(tv::test::dominant_frequency(tail), 1000, 3);
    EXPECT_GT(tv::test::goertzel_amplitude(tail, 1000), 0.3);
}

// A tone that starts while a 44.1 kHz source is recorded starts at the same time
// in the 48 kHz output: no start-up delay pushes the output late.
TEST(MicOnServer, AToneStartsAtTheSameTimeAfterResamplingFrom44k) {
    tv::test::LoadedModule sink({"module-null-sink", "sink_name=tv_on441", "rate=44100", "channels=1"});
    tv::test::LoadedModule src({"module-remap-source", "master=tv_on441.monitor", "source_name=tv_on441src",
                                "rate=44100", "channels=1", "format=float32le",
                                "source_properties=device.description=Onset441"});
    // Plays at amplitude zero for the whole test, so the sink stays active while the recording
    // still hears silence.
    tv::test::TonePlayer keep_awake("tv_on441", 1000, 0.0);  // an idle null sink works in 2 s blocks
    ASSERT_TRUE(keep_awake.wait_started()) << keep_awake.error();
    ASSERT_TRUE(tv::test::wait_source_ready("tv_on441src"));
    ChainRecorder r;
    r.open(id_of("tv_on441src"));
    EXPECT_EQ(r.chosen.config, (ai::StreamConfig{1, 44100, ai::SampleFormat::F32}));
    ASSERT_TRUE(r.wait_out(14400));  // 0.3 s of silence first
    tv::test::TonePlayer tone("tv_on441", 1000, 0.5);
    ASSERT_TRUE(tone.wait_started()) << tone.error();
    ASSERT_TRUE(r.wait_out(r.out.size() + 48000));
    r.stream->release();
    r.finish();
    // Gives the index of the first sample louder than 0.1, or -1 if there is none. The raw data
    // holds one value per frame, so the indexes of both vectors are positions in time at their own
    // rates.
    auto onset = [](const std::vector<float>& v) {
        for (size_t i = 0; i < v.size(); ++i)
            if (std::fabs(v[i]) > 0.1f) return static_cast<double>(i);
        return -1.0;
    };
    const double in_at = onset(r.raw), out_at = onset(r.out);
    ASSERT_GT(in_at, 0) << "the tone never reached the source";
    // Input frame 22050 and output sample 24000 are both half a second in. The tolerance of 3
    // samples is 62.5 microseconds at 48 kHz, so even a short filter delay would fail.
    EXPECT_NEAR(out_at, in_at * 48000 / 44100, 3.0);
    EXPECT_EQ(r.out.size(), r.frames_in * 48000 / 44100);
}

// During a steady tone every level message reads the tone: the meter sees whole
// 10 ms buffers, not the server's fragments of a few samples.
TEST(MicOnServer, LevelsOfASteadyToneReadTheTonesRms) {
    tv::test::TonePlayer tone(tv::test::kMicFeedSink, 440, 0.5);
    ASSERT_TRUE(tone.wait_started()) << tone.error();
    ASSERT_TRUE(tv::test::wait_source_ready(tv::test::kMicSource));
    // The reference recording that follows must hold nothing but the tone; leading silence would
    // lower its RMS and make correct levels look wrong.
    ASSERT_TRUE(tv::test::wait_audible(tv::test::kMicSource));
    const double tone_rms = tv::test::rms(tv::test::record_source(tv::test::kMicSource, 1.0));
    auto level = std::make_shared<tv::framework::testing::RecordingChannel>();
    // No producer is installed in the feed: its samples are lost, but level messages are sent all
    // the same, and only those matter here.
    AudioDeviceHardware hw(std::nullopt, level, CaptureFeed::create(false));
    auto stream = hw.build(true);  // the recording's stream
    ASSERT_TRUE(stream) << stream.error().message;
    // Messages are at least 67 ms apart, so 120 of them take about 8 seconds, well inside the
    // limit.
    ASSERT_TRUE(level->wait_for_count(120, 30s));
    const auto messages = level->messages();
    ASSERT_TRUE((*stream)->shutdown());
    // At most one message in a hundred may be off: with 120 messages one is accepted (100 <= 120)
    // and two are not (200 > 120).
    EXPECT_LE(tv::test::levels_off(messages, tone_rms, 1.0) * 100, messages.size())
        << "tone RMS " << tone_rms << ", first level " << messages.front();
}

TEST(MicOnServer, ACaptureReachesTheEncoderAndALostDeviceEndsIt) {
    tv::test::LoadedModule sink({"module-null-sink", "sink_name=tv_cap_out", "rate=48000", "channels=1"});
    tv::test::LoadedModule src({"module-remap-source", "master=tv_cap_out.monitor", "source_name=tv_cap", "channels=1",
                                "source_properties=device.description=CaptureMic"});
    tv::test::TonePlayer tone("tv_cap_out", 440, 0.5);
    ASSERT_TRUE(tone.wait_started()) << tone.error();
    ASSERT_TRUE(tv::test::wait_source_ready("tv_cap"));

    tv::test::TempDir dir("miccap");
    const auto path = (dir / "c.webm").string();
    auto enc = tv::encoder::EncoderPipeline::new_with_file(
                   {960, 48000, 64000, 1}, ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600), path)
                   .value();
    auto bridge = tv::pcm::PcmBridge::create().value();
    auto feed = CaptureFeed::create(false);
    auto level = std::make_shared<tv::framework::testing::RecordingChannel>();
    AudioDeviceHardware hw(id_of("tv_cap"), level, feed);
    auto stream = hw.build(true);
    ASSERT_TRUE(stream) << stream.error().message;
    // The bridge joins a stream that is already running. What was captured before this point is
    // lost and not counted as offered.
    feed->install(std::move(*bridge.producer));
    // The sender must be set before the arm is fired; fired without one, the bridge ends without
    // forwarding anything.
    bridge.arm->set_sender(*enc.clone_sender());
    std::move(*bridge.arm).fire();
    ASSERT_TRUE(level->wait_for_count(3, 20s));
    EXPECT_NE(level->messages()[2].find(R"("stream":"mic")"), std::string::npos);
    while (bridge.drain->integrity().forwarded_samples < 48000) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(feed->handshake(), 1);

    // Only the source is unloaded, while the sink and the tone keep running. The feed must notice
    // the loss by itself, move its handshake from 1 to 2 and drop the producer, which lets the
    // forwarding thread finish.
    src.unload();  // the device disappears mid-stream
    while (feed->handshake() != 2) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(bridge.drain->wait_drained(20000));
    auto i = bridge.drain->integrity();
    // Nobody announced the close through set_close_expected, so losing the producer counts as
    // abandonment.
    EXPECT_TRUE(i.producer_abandoned);
    // The sum holds once the drain is complete; before that, chunks still queued are offered but
    // neither forwarded nor dropped.
    EXPECT_EQ(i.offered_samples, i.forwarded_samples + i.dropped_samples);
    EXPECT_GT(i.nonzero_samples, 0u);
    ASSERT_TRUE((*stream)->shutdown());
    bridge.forwarder.join();
    auto report = std::move(enc).finish();
    // Checked after the forwarding thread has been joined and the encoder finished, so both counts
    // are final: every forwarded sample was encoded, even though the device vanished.
    EXPECT_EQ(report.stats.value().samples, i.forwarded_samples);
}
