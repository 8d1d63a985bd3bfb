// Starts through the command layer on a scripted audio input host: live
// confirmation, a device lost before its first buffer, one that never delivers,
// and a recording that receives samples and is kept.
#include <gtest/gtest.h>

#include <thread>

#include "framework/testing.hpp"
#include "mic/adapters.hpp"
#include "mic/capture.hpp"
#include "mic/controller.hpp"
#include "platform/audio_input/fake.hpp"
#include "support/temp_dir.hpp"
#include "support/tone.hpp"

using namespace tv::mic;
namespace fake = tv::platform::audio_input::fake;

namespace {

struct ConfirmFixture : ::testing::Test {
    tv::test::TempDir tmp{"micconfirm"};
    tv::test::ScopedEnv env{"TMPDIR", tmp.path().c_str()};
    std::shared_ptr<fake::FakeHost> host = std::make_shared<fake::FakeHost>();
    std::shared_ptr<lifecycle::Ctx> ctx;
    std::unique_ptr<controller::CaptureController> c;
    std::shared_ptr<tv::framework::testing::RecordingChannel> levels =
        std::make_shared<tv::framework::testing::RecordingChannel>();

    void SetUp() override {
        host->set_devices({fake::simple_device("mic-1", "Mic", 1, 48000)}, 0);
        lifecycle::CtxOptions o;
        o.store = std::make_shared<adapters::LocalArtifactStore>();
        ctx = lifecycle::Ctx::create(std::move(o));
        c = std::make_unique<controller::CaptureController>(ctx);
    }
    // Runs `f` on the device's stream once it has been started.
    std::thread when_started(std::function<void(fake::StreamHandle&)> f) {
        return std::thread([this, f] {
            for (;;) {
                auto streams = host->streams();
                if (!streams.empty() && streams.back().started()) {
                    f(streams.back());
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    dto::StopCaptureDto final_record(const std::string& session) {
        auto r = c->get_resolution(session);
        for (int i = 0; i < 400 && r.disposition.kind == dto::StopDisposition::Kind::Provisional; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            r = c->get_resolution(session);
        }
        return r;
    }
};

TEST_F(ConfirmFixture, ConfirmedByTheFirstBufferThenKept) {
    // the device delivers 10 ms buffers, as a real one would, until it is stopped
    const auto tone = tv::test::make_tone(440.0, 0.5, 0.01);
    std::atomic<bool> stop{false};
    auto feeder = when_started([&](fake::StreamHandle& s) {
        while (!stop.load() && s.deliver_f32(tone)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    auto start = capture::start_mic_capture(*c, "S", levels, true, false, host);
    ASSERT_TRUE(start);
    ASSERT_EQ(start->kind, dto::StartCaptureDto::Kind::Recording) << start->to_json().dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto stopped = capture::stop_mic_capture(*c, "S", start->epoch);
    stop.store(true);
    feeder.join();
    EXPECT_NE(stopped.disposition.kind, dto::StopDisposition::Kind::StoppedBeforeStart);
    auto r = final_record("S");
    ASSERT_EQ(r.disposition.kind, dto::StopDisposition::Kind::Kept) << r.to_json().dump();
    ASSERT_TRUE(r.disposition.ingest_signal);
    EXPECT_GT(r.disposition.ingest_signal->samples, 0u);
    EXPECT_EQ(r.disposition.ingest_signal->samples % tone.size(), 0u);
    EXPECT_FALSE(levels->messages().empty());
    EXPECT_TRUE(std::filesystem::exists(*r.path));
}

// A stop right after the device's last frames keeps all of them: the last short
// buffer, handed on while the stream stops, and the resampler's held-back tail
// reach the finished track, which holds exactly the input's length at 48 kHz.
// The device's stop is slow (a server's stop takes round trips): it hands on its
// last buffer only after the recording had time to resolve without it.
TEST_F(ConfirmFixture, AStopKeepsTheLastFramesOfA44kDevice) {
    const size_t full = 441 * 103, last = 17, n = full + last;
    const auto tone = tv::test::make_tone(440.0, 0.5, static_cast<double>(n) / 44100, 44100);
    auto spec = fake::simple_device("mic-441", "Mic 44.1", 1, 44100);
    spec.on_stop = [&](fake::StreamHandle& s) {
        for (int i = 0; i < 100 && c->get_resolution("S").disposition.kind == dto::StopDisposition::Kind::Provisional;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(s.deliver_f32(std::span(tone).subspan(full, last)));
    };
    host->set_devices({spec}, 0);
    auto start = capture::start_mic_capture(*c, "S", levels, /*confirm_live=*/false, false, host);
    ASSERT_TRUE(start);
    ASSERT_EQ(start->kind, dto::StartCaptureDto::Kind::Recording) << start->to_json().dump();
    auto stream = host->streams().back();
    for (size_t pos = 0; pos < full; pos += 441) ASSERT_TRUE(stream.deliver_f32(std::span(tone).subspan(pos, 441)));
    (void)capture::stop_mic_capture(*c, "S", start->epoch);
    auto r = final_record("S");
    ASSERT_EQ(r.disposition.kind, dto::StopDisposition::Kind::Kept) << r.to_json().dump();
    EXPECT_EQ(stream.stop_calls(), 1);
    ASSERT_TRUE(r.disposition.ingest_signal && r.disposition.retained_signal);
    EXPECT_EQ(r.disposition.ingest_signal->samples, n * 48000 / 44100);
    EXPECT_EQ(r.disposition.retained_signal->samples, n * 48000 / 44100);
    EXPECT_FALSE(r.disposition.integrity.has_value()) << r.to_json().dump();  // nothing dropped
}

TEST_F(ConfirmFixture, DeviceLostBeforeItsFirstBuffer) {
    auto failer = when_started([](fake::StreamHandle& s) { s.fail("device unplugged"); });
    auto start = capture::start_mic_capture(*c, "S", levels, true, false, host);
    failer.join();
    ASSERT_TRUE(start);
    EXPECT_EQ(
        start->to_json().dump(),
        R"j({"kind":"failedUnverified","detail":"microphone device became unavailable before capture was confirmed"})j");
    EXPECT_FALSE(c->is_capturing());
}

TEST_F(ConfirmFixture, DeviceThatNeverDeliversIsNotConfirmed) {
    auto start = capture::start_mic_capture(*c, "S", levels, true, false, host);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->to_json().dump(),
              R"j({"kind":"failedUnverified","detail":"microphone capture could not be confirmed"})j");
    EXPECT_FALSE(c->is_capturing());
    // the stopped recording still resolves, with nothing to keep
    EXPECT_NE(final_record("S").disposition.kind, dto::StopDisposition::Kind::Kept);
}

TEST_F(ConfirmFixture, InvalidSessionIdIsRefusedBeforeAnything) {
    auto start = capture::start_mic_capture(*c, "", levels, true, false, host);
    ASSERT_FALSE(start);
    EXPECT_TRUE(host->streams().empty());
}

TEST_F(ConfirmFixture, MonitorOnADeviceThatCannotBeOpened) {
    EXPECT_EQ(capture::start_mic_monitor(*c, std::string("absent"), levels, host).error(),
              "mic monitor construction was superseded");
    EXPECT_TRUE(capture::start_mic_monitor(*c, std::nullopt, levels, host).has_value());
    capture::stop_mic_monitor(*c);
}

}  // namespace
