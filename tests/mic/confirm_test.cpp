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

TEST_F(ConfirmFixture, DeviceLostBeforeItsFirstBuffer) {
    auto failer = when_started([](fake::StreamHandle& s) { s.fail("device unplugged"); });
    auto start = capture::start_mic_capture(*c, "S", levels, true, false, host);
    failer.join();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->to_json().dump(),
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
