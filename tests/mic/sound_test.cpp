// A real recording through the test sound server: a tone played into the
// virtual microphone's feed is recorded, kept, and reads back as that tone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "../encoder/support.hpp"
#include "encoder/probe.hpp"
#include "framework/testing.hpp"
#include "mic/adapters.hpp"
#include "mic/capture.hpp"
#include "mic/controller.hpp"
#include "mic_native/pactl.hpp"
#include "support/pulse_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/tone.hpp"

using namespace tv::mic;

namespace {

// Record streams that this process holds open on the sound server.
int own_record_streams() {
    // Each stream in the listing that belongs to this process carries its process id as a
    // property, so counting that text counts the streams.
    const std::string listing = tv::test::pactl({"list", "source-outputs"});
    // The closing quote is part of the searched text, so process 123 is not found in an entry for
    // 1234.
    const std::string mark = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    int n = 0;
    for (auto at = listing.find(mark); at != std::string::npos; at = listing.find(mark, at + 1)) ++n;
    return n;
}

// Waits for the streams this process closed to leave the server; answers how many remain.
int own_record_streams_after_closing() {
    // Polls up to 200 times, 25 ms apart, so it waits about five seconds plus the time the
    // listings take. It ends at once when no stream is left.
    for (int i = 0; i < 200 && own_record_streams() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Counts afresh after the loop, so a stream that outlasts the wait shows up as a non-zero
    // answer for the caller to check.
    return own_record_streams();
}

// The real input device, held after its stream was built and started until
// the test releases it: the moment at which a start has not answered yet.
class HeldHardware final : public lifecycle::Hardware {
public:
    explicit HeldHardware(std::shared_ptr<lifecycle::Hardware> real) : real_(std::move(real)) {}
    // Builds the real stream first, then blocks the calling thread until release(). A failed build
    // is held and handed on in the same way, so wait_built() also returns after an error.
    std::expected<std::unique_ptr<lifecycle::NativeStream>, lifecycle::BuildError> build(bool capture) override {
        auto built = real_->build(capture);
        std::unique_lock lk(mu_);
        built_ = true;
        cv_.notify_all();
        // Waiting gives up the mutex, which lets wait_built() and release() take it meanwhile. The
        // predicate lets a release that came earlier pass straight through.
        cv_.wait(lk, [&] { return released_; });
        return built;
    }
    // The flag stays set, so it does not matter whether the build finished before or after this
    // call.
    void wait_built() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return built_; });
    }
    void release() {
        {
            // The flag is set under the mutex so that a waiter cannot test it and fall asleep
            // between the change and the notification.
            std::lock_guard lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    std::shared_ptr<lifecycle::Hardware> real_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool built_ = false, released_ = false;
};

// The sound server's devices, with the frames each stream's device delivered
// counted on the way to the recording's callback.
class CountingHost final : public native::ai::Host {
public:
    // Atomic, because the stream's callback adds to it while the test resets and reads it,
    // possibly from another thread.
    std::atomic<uint64_t> frames{0};

    std::optional<native::ai::DevicePtr> default_input_device() override {
        auto d = real_->default_input_device();
        if (!d) return d;
        return wrap(*d);
    }
    native::ai::Result<std::vector<native::ai::DevicePtr>> devices() override {
        auto list = real_->devices();
        if (!list) return list;
        // Each entry is replaced in place, so a device chosen from the list is counted just like
        // the default one.
        for (auto& d : *list) d = wrap(d);
        return list;
    }
    bool server_reachable() override { return real_->server_reachable(); }

private:
    // Forwards every question to the real device and steps in only when a stream is built. It
    // refers to the host without owning it, so the host has to outlive its devices and their
    // streams.
    class Device final : public native::ai::Device {
    public:
        Device(native::ai::DevicePtr real, CountingHost& host) : real_(std::move(real)), host_(host) {}
        native::ai::Result<std::string> uid() const override { return real_->uid(); }
        native::ai::Result<std::string> name() const override { return real_->name(); }
        native::ai::Result<std::vector<native::ai::ConfigRange>> supported_input_configs() const override {
            return real_->supported_input_configs();
        }
        native::ai::Result<native::ai::StreamConfig> default_input_config() const override {
            return real_->default_input_config();
        }

    protected:
        native::ai::Result<native::ai::InputStreamPtr> build_input_stream(const native::ai::StreamConfig& c,
                                                                          native::ai::DataCallbackF32 on_f32,
                                                                          native::ai::DataCallbackI16 on_i16,
                                                                          native::ai::ErrorCallback on_error) override {
            // The callback that is set tells the sample format, and the real device is asked for a
            // stream of that same format.
            if (on_f32) return real_->build_input_stream_f32(c, counted(c, std::move(on_f32)), std::move(on_error));
            return real_->build_input_stream_i16(c, counted(c, std::move(on_i16)), std::move(on_error));
        }

    private:
        // Counts the frames `on_data` is handed.
        template <class Callback>
        Callback counted(const native::ai::StreamConfig& c, Callback on_data) {
            // The lambda takes the block as auto so that one template serves both float and 16-bit
            // callbacks. A block holds interleaved samples, so its size is divided by the
            // channels: 960 stereo samples count as 480 frames.
            return [frames = &host_.frames, ch = c.channels, on_data = std::move(on_data)](auto s) {
                *frames += s.size() / ch;
                // Counted first and then passed on, so the total already includes a block by the
                // time the recording sees it.
                on_data(s);
            };
        }
        native::ai::DevicePtr real_;
        CountingHost& host_;
    };
    native::ai::DevicePtr wrap(native::ai::DevicePtr d) { return std::make_shared<Device>(std::move(d), *this); }
    native::ai::HostPtr real_ = native::ai::pulse_host();
};

// Turns the answer of a stop into its final one by asking again while it is provisional, up to 400
// times at 50 ms, or about 20 seconds. An answer that is already final comes back unchanged; after
// the last try a provisional one is returned, and the caller's check on the kind fails.
dto::StopCaptureDto final_record(controller::CaptureController& c, const std::string& session,
                                 dto::StopCaptureDto answer) {
    for (int i = 0; i < 400 && answer.disposition.kind == dto::StopDisposition::Kind::Provisional; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        answer = capture::get_mic_capture_resolution(c, session);
    }
    return answer;
}

TEST(MicSoundServer, AnEarlyStopLeavesNoRecordingAndTheNextStartIsAdmitted) {
    ASSERT_TRUE(tv::test::pulse_server_reachable()) << "the test sound server is not running";
    tv::test::TempDir tmp("micearly");
    // The directory and the variable are declared before the context and the controller, so as
    // locals they are destroyed after them.
    tv::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
    lifecycle::CtxOptions o;
    o.store = std::make_shared<adapters::LocalArtifactStore>();
    auto ctx = lifecycle::Ctx::create(std::move(o));
    controller::CaptureController c(ctx);
    ASSERT_TRUE(tv::test::wait_source_ready(tv::test::kMicSource));
    // The counts below expect exactly one stream, so a stream left from an earlier test must be
    // gone first.
    ASSERT_EQ(own_record_streams_after_closing(), 0);

    // The page presses stop before start_mic_capture has answered.
    auto feed = native::CaptureFeed::create(false);
    // The hardware and start_capture are given the same feed, which ties the stream built here to
    // the recording being started.
    auto held = std::make_shared<HeldHardware>(std::make_shared<native::AudioDeviceHardware>(
        std::nullopt, std::make_shared<tv::framework::testing::RecordingChannel>(), feed));
    // Filled by the starter thread and read only after the join, so it needs no lock.
    std::optional<dto::StartCaptureDto> started;
    // Runs on its own thread because the call stays blocked inside HeldHardware::build() until
    // release().
    std::thread starter([&] { started.emplace(c.start_capture("S1", held, capture::kMicEncoderConfig, feed)); });
    held->wait_built();
    // The server already lists the stream although the start has not returned, which is the state
    // the stop has to cope with.
    EXPECT_EQ(own_record_streams(), 1);
    // No epoch is passed, since the caller learns it only from the answer to the start, which is
    // still outstanding.
    auto stopped = capture::stop_mic_capture(c, "S1", std::nullopt);
    EXPECT_EQ(stopped.disposition.kind, dto::StopDisposition::Kind::Provisional) << stopped.to_json().dump();
    // Has to come before the join: the starter cannot return while build() is held.
    held->release();
    starter.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->to_json().dump(), R"j({"kind":"superseded"})j");
    EXPECT_FALSE(c.is_capturing());
    auto final = final_record(c, "S1", stopped);
    EXPECT_EQ(final.disposition.kind, dto::StopDisposition::Kind::Cancelled) << final.to_json().dump();

    // Nothing is left recording and no file was made.
    EXPECT_EQ(own_record_streams_after_closing(), 0);
    // This is the name a first recording of session S1 is kept under, as the tone test below
    // confirms.
    EXPECT_FALSE(std::filesystem::exists(adapters::recording_dir_path() / "S1-mic-0.webm"));

    // The next start of the session is admitted and records.
    auto next = capture::start_mic_capture(c, "S1", std::make_shared<tv::framework::testing::RecordingChannel>(),
                                           /*confirm_live=*/true, /*muted=*/false);
    ASSERT_TRUE(next.has_value()) << next.error();
    ASSERT_EQ(next->kind, dto::StartCaptureDto::Kind::Recording) << next->to_json().dump();
    // Exactly one stream, so the cancelled start has not left a second one beside it.
    EXPECT_EQ(own_record_streams(), 1);
    auto kept = final_record(c, "S1", capture::stop_mic_capture(c, "S1", next->epoch));
    EXPECT_EQ(kept.disposition.kind, dto::StopDisposition::Kind::Kept) << kept.to_json().dump();
    EXPECT_EQ(own_record_streams_after_closing(), 0);
}

TEST(MicSoundServer, RecordsAToneAndKeepsIt) {
    ASSERT_TRUE(tv::test::pulse_server_reachable()) << "the test sound server is not running";
    tv::test::TempDir tmp("micsound");
    tv::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
    lifecycle::CtxOptions o;
    o.store = std::make_shared<adapters::LocalArtifactStore>();
    auto ctx = lifecycle::Ctx::create(std::move(o));
    controller::CaptureController c(ctx);

    // The tone plays before the recording starts and is stopped only after the final answer, so
    // the recorded stretch has no silent lead-in or tail of the test's making.
    tv::test::TonePlayer tone(tv::test::kMicFeedSink, 440.0, 0.5);
    ASSERT_TRUE(tone.wait_started()) << tone.error();
    ASSERT_TRUE(tv::test::wait_source_ready(tv::test::kMicSource));

    auto levels = std::make_shared<tv::framework::testing::RecordingChannel>();
    auto start = capture::start_mic_capture(c, "S1", levels, /*confirm_live=*/true, /*muted=*/false);
    ASSERT_TRUE(start.has_value()) << start.error();
    ASSERT_EQ(start->kind, dto::StartCaptureDto::Kind::Recording) << start->to_json().dump();
    // The first start on a fresh controller gets epoch 1.
    EXPECT_EQ(start->epoch, 1u);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto final = final_record(c, "S1", capture::stop_mic_capture(c, "S1", start->epoch));
    tone.stop();
    ASSERT_EQ(final.disposition.kind, dto::StopDisposition::Kind::Kept) << final.to_json().dump();
    ASSERT_TRUE(final.path);
    EXPECT_EQ(std::filesystem::path(*final.path).filename(), "S1-mic-0.webm");
    // The recording ran for about two seconds; the bounds leave room for slow starting and
    // stopping.
    EXPECT_GT(final.duration_secs, 1.5);
    EXPECT_LT(final.duration_secs, 3.0);
    EXPECT_EQ(final.error, std::nullopt);

    const int fd = ::open(final.path->c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Measures the duration from the file itself, independently of the figure in the stop's
    // answer. The probe gets 30 seconds.
    auto probe = tv::encoder::probe_webm_opus_handle(fd, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ::close(fd);
    ASSERT_TRUE(probe.has_value()) << probe.error().message;
    EXPECT_GT(probe->duration_secs, 1.5);
    EXPECT_LT(probe->duration_secs, 3.0);

    auto decoded = tv::encoder::test::decode_blocks(tv::encoder::test::read_webm(*final.path));
    // Guards the span below, which reads samples 12000 up to 48000 and would otherwise run past
    // the end of a shorter track.
    ASSERT_GT(decoded.size(), 48000u);
    std::span<const float> middle(decoded.data() + 12000, 36000);
    // Frequency alone could match in a very faint signal, so the level is checked as well.
    EXPECT_NEAR(tv::test::dominant_frequency(middle), 440.0, 5.0);
    EXPECT_GT(tv::test::rms(middle), 0.05);
}

// A stop keeps the recording's last moments: every frame the 44.1 kHz device
// delivered, up to its stop, is in the kept track at 48 kHz.
TEST(MicSoundServer, AStopKeepsEveryFrameOfA44kDevice) {
    ASSERT_TRUE(tv::test::pulse_server_reachable()) << "the test sound server is not running";
    // The sink comes first because the remapped source names its monitor as master. What is played
    // into the sink is then read from the source at 44.1 kHz.
    tv::test::LoadedModule sink({"module-null-sink", "sink_name=tv_tail441", "rate=44100", "channels=1"});
    tv::test::LoadedModule src({"module-remap-source", "master=tv_tail441.monitor", "source_name=tv_tail441src",
                                "rate=44100", "channels=1", "format=float32le",
                                "source_properties=device.description=Tail441"});
    tv::test::TonePlayer tone("tv_tail441", 440.0, 0.5);
    ASSERT_TRUE(tone.wait_started()) << tone.error();
    ASSERT_TRUE(tv::test::wait_source_ready("tv_tail441src"));
    tv::test::TempDir tmp("mictail");
    tv::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
    lifecycle::CtxOptions o;
    o.store = std::make_shared<adapters::LocalArtifactStore>();
    auto ctx = lifecycle::Ctx::create(std::move(o));
    controller::CaptureController c(ctx);
    auto host = std::make_shared<CountingHost>();
    // Selection goes through the counting host, and each start below is given the same host, so
    // the recorded stream is the counted one.
    ASSERT_TRUE(capture::select_mic_device(c, "DeviceId(CoreAudio, \"tv_tail441src\")", host));

    for (int round = 0; round < 3; ++round) {
        const std::string session = "T" + std::to_string(round);
        // Reset between recordings: the previous round has its final answer, and the next stream
        // is not yet started.
        host->frames = 0;
        auto start =
            capture::start_mic_capture(c, session, std::make_shared<tv::framework::testing::RecordingChannel>(),
                                       /*confirm_live=*/true, /*muted=*/false, host);
        ASSERT_TRUE(start.has_value()) << start.error();
        ASSERT_EQ(start->kind, dto::StartCaptureDto::Kind::Recording) << start->to_json().dump();
        // The rounds last 500, 537 and 574 ms, so the stop does not fall at the same length each
        // time.
        std::this_thread::sleep_for(std::chrono::milliseconds(500 + 37 * round));
        auto final = final_record(c, session, capture::stop_mic_capture(c, session, start->epoch));
        ASSERT_EQ(final.disposition.kind, dto::StopDisposition::Kind::Kept) << final.to_json().dump();
        ASSERT_TRUE(final.disposition.retained_signal);
        // At least 11025 frames, a quarter of a second, so the equality below cannot be met by
        // zero on both sides.
        EXPECT_GT(host->frames.load(), 44100u / 4);
        // Multiplies before dividing and rounds down: 22050 frames give 24000 samples, and 22051
        // give 24001. Even one lost frame can change the result, so there is no tolerance.
        EXPECT_EQ(final.disposition.retained_signal->samples, host->frames.load() * 48000 / 44100) << round;
    }
}

}  // namespace
