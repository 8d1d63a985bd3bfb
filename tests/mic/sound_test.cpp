// A real recording through the test sound server: a tone played into the
// virtual microphone's feed is recorded, kept, and reads back as that tone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "../encoder/support.hpp"
#include "encoder/probe.hpp"
#include "framework/testing.hpp"
#include "mic/adapters.hpp"
#include "mic/capture.hpp"
#include "mic/controller.hpp"
#include "support/pulse_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/tone.hpp"

using namespace tv::mic;

namespace {

TEST(MicSoundServer, RecordsAToneAndKeepsIt) {
    ASSERT_TRUE(tv::test::pulse_server_reachable()) << "the test sound server is not running";
    tv::test::TempDir tmp("micsound");
    tv::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
    lifecycle::CtxOptions o;
    o.store = std::make_shared<adapters::LocalArtifactStore>();
    auto ctx = lifecycle::Ctx::create(std::move(o));
    controller::CaptureController c(ctx);

    tv::test::TonePlayer tone(tv::test::kMicFeedSink, 440.0, 0.5);
    ASSERT_TRUE(tone.wait_started()) << tone.error();
    ASSERT_TRUE(tv::test::wait_source_ready(tv::test::kMicSource));

    auto levels = std::make_shared<tv::framework::testing::RecordingChannel>();
    auto start = capture::start_mic_capture(c, "S1", levels, /*confirm_live=*/true, /*muted=*/false);
    ASSERT_TRUE(start.has_value()) << start.error();
    ASSERT_EQ(start->kind, dto::StartCaptureDto::Kind::Recording) << start->to_json().dump();
    EXPECT_EQ(start->epoch, 1u);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto stopped = capture::stop_mic_capture(c, "S1", start->epoch);
    dto::StopCaptureDto final = stopped;
    for (int i = 0; i < 400 && final.disposition.kind == dto::StopDisposition::Kind::Provisional; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        final = capture::get_mic_capture_resolution(c, "S1");
    }
    tone.stop();
    ASSERT_EQ(final.disposition.kind, dto::StopDisposition::Kind::Kept) << final.to_json().dump();
    ASSERT_TRUE(final.path);
    EXPECT_EQ(std::filesystem::path(*final.path).filename(), "S1-mic-0.webm");
    EXPECT_GT(final.duration_secs, 1.5);
    EXPECT_LT(final.duration_secs, 3.0);
    EXPECT_EQ(final.error, std::nullopt);

    const int fd = ::open(final.path->c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto probe = tv::encoder::probe_webm_opus_handle(fd, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ::close(fd);
    ASSERT_TRUE(probe.has_value()) << probe.error().message;
    EXPECT_GT(probe->duration_secs, 1.5);
    EXPECT_LT(probe->duration_secs, 3.0);

    auto decoded = tv::encoder::test::decode_blocks(tv::encoder::test::read_webm(*final.path));
    ASSERT_GT(decoded.size(), 48000u);
    std::span<const float> middle(decoded.data() + 12000, 36000);
    EXPECT_NEAR(tv::test::dominant_frequency(middle), 440.0, 5.0);
    EXPECT_GT(tv::test::rms(middle), 0.05);
}

}  // namespace
