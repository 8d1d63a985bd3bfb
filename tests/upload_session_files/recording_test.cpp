// Real recordings of two sessions, one named as the other's extension, each with
// both tracks recorded at once on the test sound server (a tone into the output
// for system audio, another into the microphone feed): removing one session's
// files takes all of its tracks and leaves every file of the other session as it
// was; a microphone recording still running is stopped and removed by its capture.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "audio/capture_state.hpp"
#include "audio/system_capture.hpp"
#include "framework/testing.hpp"
#include "mic/adapters.hpp"
#include "mic/capture.hpp"
#include "mic/controller.hpp"
#include "platform/paths.hpp"
#include "platform/screen_capture/screen_capture.hpp"
#include "support/pulse_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/tone.hpp"
#include "upload/session_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tv::mic;
using tv::framework::testing::RecordingChannel;
// Recording file (relative to the private temporary folder) -> its bytes.
using Files = std::map<std::string, std::string>;

Files recording_files(const fs::path& temp) {
    Files out;
    for (const auto& e : fs::recursive_directory_iterator(temp)) {
        if (e.path().extension() != ".webm") continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        out[e.path().lexically_relative(temp).string()] = bytes.str();
    }
    return out;
}

std::set<std::string> names(const Files& files) {
    std::set<std::string> out;
    for (const auto& [name, bytes] : files) out.insert(name);
    return out;
}

// Records system audio and the microphone of `session` at the same time, then
// stops both: the system track probed valid, the microphone track kept.
void record_both_tracks(tv::audio::AudioState& audio, tv::platform::screen_capture::Backend& backend,
                        controller::CaptureController& c, const std::string& request, const std::string& session) {
    auto levels = std::make_shared<RecordingChannel>();
    auto truth = std::make_shared<RecordingChannel>();
    auto started = tv::audio::start_capture(audio, backend, request, session, levels, truth);
    ASSERT_TRUE(started) << started.error();
    const auto sj = tv::audio::to_json(*started);
    ASSERT_EQ(sj["kind"], "legacyLive") << sj.dump();
    auto mic_levels = std::make_shared<RecordingChannel>();
    auto mic = capture::start_mic_capture(c, session, mic_levels, /*confirm_live=*/true, /*muted=*/false);
    ASSERT_TRUE(mic.has_value()) << mic.error();
    ASSERT_EQ(mic->kind, dto::StartCaptureDto::Kind::Recording) << mic->to_json().dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    auto stopped = tv::audio::stop_capture(audio, {request, sj["epoch"].get<uint64_t>()});
    ASSERT_TRUE(stopped) << stopped.error();
    const auto r = tv::audio::to_json(*stopped)["result"];
    ASSERT_EQ(r["probe"]["kind"], "valid") << r.dump();
    // The tone in the output reached the system track (the first buffer may be zeros).
    double loudest = 0;
    for (const auto& m : levels->messages())
        loudest = std::max(loudest, nlohmann::json::parse(m)["peak"].get<double>());
    EXPECT_GT(loudest, 0.2) << session;

    dto::StopCaptureDto final = capture::stop_mic_capture(c, session, mic->epoch);
    for (int i = 0; i < 400 && final.disposition.kind == dto::StopDisposition::Kind::Provisional; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        final = capture::get_mic_capture_resolution(c, session);
    }
    ASSERT_EQ(final.disposition.kind, dto::StopDisposition::Kind::Kept) << final.to_json().dump();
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
    auto backend = tv::platform::screen_capture::system_backend();

    tv::test::TonePlayer out_tone(tv::test::kOutSink, 1000.0, 0.5);
    tv::test::TonePlayer mic_tone(tv::test::kMicFeedSink, 440.0, 0.5);
    ASSERT_TRUE(out_tone.wait_started()) << out_tone.error();
    ASSERT_TRUE(mic_tone.wait_started()) << mic_tone.error();
    ASSERT_TRUE(tv::test::wait_source_ready("tv_out.monitor"));
    ASSERT_TRUE(tv::test::wait_source_ready(tv::test::kMicSource));
    ASSERT_TRUE(tv::test::wait_audible("tv_out.monitor")) << "the tone never reached tv_out.monitor";

    // "abc": system audio epoch 1 ("abc-1-tab.webm"); "abc-1": system audio epoch 2.
    record_both_tracks(audio, *backend, c, "c1", "abc");
    record_both_tracks(audio, *backend, c, "c2", "abc-1");
    const Files before = recording_files(temp);
    const std::set<std::string> abc = {"abc-1-tab.webm", "tollivance-recordings/abc-mic-0.webm"};
    ASSERT_EQ(names(before),
              (std::set<std::string>{"abc-1-tab.webm", "abc-1-2-tab.webm", "tollivance-recordings/abc-mic-0.webm",
                                     "tollivance-recordings/abc-1-mic-1.webm"}));

    // "abc-1" first: "abc-1-tab.webm" is abc's first system-audio recording.
    auto r1 = tv::upload::delete_session_files(c, "abc-1");
    ASSERT_TRUE(r1) << r1.error();
    Files abc_files;
    for (const auto& name : abc) abc_files[name] = before.at(name);
    EXPECT_EQ(recording_files(temp), abc_files);

    // "abc" while a new microphone recording of it runs: the capture is stopped
    // and deletes its own file, with a verified deletion.
    auto levels = std::make_shared<RecordingChannel>();
    auto live = capture::start_mic_capture(c, "abc", levels, /*confirm_live=*/true, /*muted=*/false);
    ASSERT_TRUE(live.has_value()) << live.error();
    ASSERT_EQ(live->kind, dto::StartCaptureDto::Kind::Recording) << live->to_json().dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(recording_files(temp).size(), 3u);
    auto r2 = tv::upload::delete_session_files(c, "abc");
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_EQ(recording_files(temp), Files{});
    auto resolution = capture::get_mic_capture_resolution(c, "abc").to_json();
    EXPECT_EQ(resolution["disposition"]["kind"], "cancelled") << resolution.dump();
    EXPECT_EQ(resolution["disposition"]["deletionVerified"], true) << resolution.dump();
}

}  // namespace
