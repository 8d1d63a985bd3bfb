// Real recordings of two sessions, one named as the other's extension: removing
// one session's files takes all of its tracks, including a microphone recording
// still running, and leaves every file of the other session.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "audio/capture_macos.hpp"
#include "audio/types_state.hpp"
#include "framework/testing.hpp"
#include "mic/adapters.hpp"
#include "mic/capture.hpp"
#include "mic/controller.hpp"
#include "platform/paths.hpp"
#include "platform/screen_capture/fake_backend.hpp"
#include "support/pulse_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/tone.hpp"
#include "upload/session_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tv::mic;
using Names = std::set<std::string>;

Names recording_files(const fs::path& temp) {
    Names out;
    for (const auto& e : fs::recursive_directory_iterator(temp))
        if (e.path().extension() == ".webm") out.insert(e.path().lexically_relative(temp).string());
    return out;
}

// A microphone recording through the test sound server, stopped and kept.
void record_kept(controller::CaptureController& c, const std::string& session) {
    auto levels = std::make_shared<tv::framework::testing::RecordingChannel>();
    auto start = capture::start_mic_capture(c, session, levels, /*confirm_live=*/true, /*muted=*/false);
    ASSERT_TRUE(start.has_value()) << start.error();
    ASSERT_EQ(start->kind, dto::StartCaptureDto::Kind::Recording) << start->to_json().dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    dto::StopCaptureDto final = capture::stop_mic_capture(c, session, start->epoch);
    for (int i = 0; i < 400 && final.disposition.kind == dto::StopDisposition::Kind::Provisional; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        final = capture::get_mic_capture_resolution(c, session);
    }
    ASSERT_EQ(final.disposition.kind, dto::StopDisposition::Kind::Kept) << final.to_json().dump();
}

// A system-audio recording of one second of tone through the system-audio
// capture; its stream is the fake screen-capture source.
void record_system(tv::audio::AudioState& s, tv::platform::screen_capture::FakeBackend& backend,
                   const std::string& request, const std::string& session) {
    auto sink = std::make_shared<tv::framework::testing::RecordingChannel>();
    auto started = tv::audio::start_capture(s, backend, request, session, sink, sink);
    ASSERT_TRUE(started) << started.error();
    const auto epoch = tv::audio::to_json(*started)["epoch"].get<uint64_t>();
    auto stream = backend.last_stream();
    ASSERT_TRUE(stream);
    std::vector<float> block(480);
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * std::sin(2.0 * M_PI * 1000.0 * i / 48000.0);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(stream->deliver(block));
    auto stopped = tv::audio::stop_capture(s, {request, epoch});
    ASSERT_TRUE(stopped) << stopped.error();
    auto j = tv::audio::to_json(*stopped);
    ASSERT_EQ(j["result"]["probe"]["kind"], "valid") << j.dump();
}

TEST(SessionFilesRecording, BothTracksOfOneSessionRemovedAndTheOtherSessionKept) {
    ASSERT_TRUE(tv::test::pulse_server_reachable()) << "the test sound server is not running";
    tv::test::TempDir tmp("tvcleanrec");
    tv::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
    const fs::path temp = tv::platform::private_temp_dir();

    lifecycle::CtxOptions o;
    o.store = std::make_shared<adapters::LocalArtifactStore>();
    controller::CaptureController c(lifecycle::Ctx::create(std::move(o)));
    tv::audio::AudioState audio;
    tv::platform::screen_capture::FakeBackend backend;

    tv::test::TonePlayer tone(tv::test::kMicFeedSink, 440.0, 0.5);
    ASSERT_TRUE(tone.wait_started()) << tone.error();
    ASSERT_TRUE(tv::test::wait_source_ready(tv::test::kMicSource));

    // Session "abc": system audio epoch 1; session "abc-1": system audio epoch 2
    // and a kept microphone recording; then "abc"'s microphone, left running.
    record_system(audio, backend, "c1", "abc");
    record_system(audio, backend, "c2", "abc-1");
    record_kept(c, "abc-1");
    auto levels = std::make_shared<tv::framework::testing::RecordingChannel>();
    auto live = capture::start_mic_capture(c, "abc", levels, /*confirm_live=*/true, /*muted=*/false);
    ASSERT_TRUE(live.has_value()) << live.error();
    ASSERT_EQ(live->kind, dto::StartCaptureDto::Kind::Recording) << live->to_json().dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Names abc = {"abc-1-tab.webm", "tollivance-recordings/abc-mic-1.webm"};
    const Names abc_1 = {"abc-1-2-tab.webm", "tollivance-recordings/abc-1-mic-0.webm"};
    Names all = abc;
    all.insert(abc_1.begin(), abc_1.end());
    ASSERT_EQ(recording_files(temp), all);

    // "abc-1" first: "abc-1-tab.webm" is abc's first system-audio recording.
    auto r1 = tv::upload::delete_session_files(c, "abc-1");
    ASSERT_TRUE(r1) << r1.error();
    EXPECT_EQ(recording_files(temp), abc);

    // "abc" while its microphone still records: the capture is stopped and
    // deletes its own file, with a verified deletion.
    auto r2 = tv::upload::delete_session_files(c, "abc");
    tone.stop();
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_EQ(recording_files(temp), Names{});
    auto resolution = capture::get_mic_capture_resolution(c, "abc").to_json();
    EXPECT_EQ(resolution["disposition"]["kind"], "cancelled") << resolution.dump();
    EXPECT_EQ(resolution["disposition"]["deletionVerified"], true) << resolution.dump();

    // Nothing left to discard or remove.
    auto r3 = tv::upload::delete_session_files(c, "abc");
    EXPECT_TRUE(r3) << r3.error();
}

}  // namespace
