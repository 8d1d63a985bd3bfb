// System audio on the real sound server: the output monitor through the
// screen-capture layer, the whole capture road, a killed stream, an unreachable
// server, and the permission answer that follows the server.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "audio/capture_permission.hpp"
#include "audio/system_capture.hpp"
#include "framework/testing.hpp"
#include "platform/paths.hpp"
#include "platform/screen_capture/screen_capture.hpp"
#include "support/pulse_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_wakes.hpp"
#include "support/tone.hpp"

namespace tv::audio {
namespace {

namespace sc = platform::screen_capture;
using namespace std::chrono_literals;
using framework::testing::RecordingChannel;

// Runs argv (no shell) and answers its standard output; empty on failure.
std::string run_output(std::vector<std::string> args) {
    int p[2];
    if (pipe(p) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

class SoundServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(test::require_env("PULSE_SERVER").empty());
        ASSERT_FALSE(test::require_env("DISPLAY").empty());
        ASSERT_TRUE(test::pulse_server_reachable()) << "the test sound server is not running";
    }
    test::TempDir dir{"tvsys"};
    test::ScopedEnv tmpdir{"TMPDIR", dir.path().c_str()};
    std::shared_ptr<RecordingChannel> levels = std::make_shared<RecordingChannel>(1);
    std::shared_ptr<RecordingChannel> truth = std::make_shared<RecordingChannel>(2);

    static nlohmann::json json_of(const std::string& t) { return nlohmann::json::parse(t); }
    std::optional<test::TonePlayer> tone;  // plays into the output until the test ends

    // Plays a tone into the output; whether it plays and the output's monitor hears it.
    ::testing::AssertionResult play_on_output(double hz, double amplitude) {
        tone.emplace(test::kOutSink, hz, amplitude);
        if (!tone->wait_started()) return ::testing::AssertionFailure() << tone->error();
        if (!test::wait_source_ready("tv_out.monitor"))
            return ::testing::AssertionFailure() << "tv_out.monitor never became ready";
        if (!test::wait_audible("tv_out.monitor"))
            return ::testing::AssertionFailure() << "the tone never reached tv_out.monitor";
        return ::testing::AssertionSuccess();
    }
    // Starts capturing the system output into `state`, as the program does.
    auto start_on_output(AudioState& state) {
        return start_capture(state, *sc::system_backend(), "c1", "sess", levels, truth);
    }
};

// A capture stream of the default sink's monitor, mono 48 kHz, handing its
// audio to `out`, started; null when any step fails.
std::unique_ptr<sc::Stream> start_monitor_stream(std::shared_ptr<sc::StreamOutput> out) {
    auto content = sc::system_backend()->shareable_content();
    if (!content) return nullptr;
    sc::ContentFilter filter;
    filter.audio_source = content->audio_source;
    sc::StreamConfiguration config;
    config.captures_audio = true;
    config.sample_rate = 48000;
    config.channel_count = 1;
    auto stream = sc::system_backend()->create_stream(filter, config, nullptr);
    if (!stream->add_stream_output(std::move(out), sc::OutputType::Audio) || !stream->start_capture()) return nullptr;
    return stream;
}

TEST_F(SoundServerTest, ContentListsDisplaysAndTheDefaultSinksMonitor) {
    auto content = sc::system_backend()->shareable_content();
    ASSERT_TRUE(content) << content.error().description;
    EXPECT_FALSE(content->displays.empty());
    EXPECT_EQ(content->audio_source, "tv_out.monitor");
    EXPECT_GT(content->displays[0].width, 0u);
}

TEST_F(SoundServerTest, ToneIntoTheOutputIsRecordedStoppedAndProbed) {
    ASSERT_TRUE(play_on_output(1000.0, 0.5));
    AudioState state;
    auto started = start_on_output(state);
    ASSERT_TRUE(started) << started.error();
    auto j = to_json(*started);
    ASSERT_EQ(j["kind"], "legacyLive") << j.dump();
    ASSERT_TRUE(truth->wait_for_count(1, 10s));
    auto first = json_of(truth->messages()[0]);
    EXPECT_EQ(first["kind"], "firstPacket");
    // The server may open a new recording with one buffer of exact zeros before
    // the mixed output reaches it; the flag then truthfully says "silent". What
    // matters is that it reports what the buffer held: the tone shows in the
    // levels and in the decoded artifact below.
    ASSERT_TRUE(first["silent"].is_boolean()) << first.dump();
    std::this_thread::sleep_for(1500ms);  // record about 1.5 s
    EXPECT_FALSE(levels->messages().empty());
    double loudest = 0;
    for (const auto& m : levels->messages()) loudest = std::max(loudest, json_of(m)["peak"].get<double>());
    EXPECT_GT(loudest, 0.2);

    auto stopped = stop_capture(state, {"c1", 1});
    ASSERT_TRUE(stopped) << stopped.error();
    auto r = to_json(*stopped)["result"];
    ASSERT_EQ(r["disposition"], "legacyUnverified") << r.dump();
    EXPECT_EQ(r["probe"]["kind"], "valid");
    EXPECT_GT(r["durationSecs"].get<double>(), 1.0);
    const std::string path = r["path"];
    EXPECT_EQ(std::filesystem::path(path), platform::private_temp_dir() / "sess-1-tab.webm");

    // Decoded, the artifact holds the tone.
    auto wav = dir / "decoded.wav";
    run_output({"ffmpeg", "-v", "error", "-y", "-i", path, "-ac", "1", "-ar", "48000", "-f", "wav", wav.string()});
    ASSERT_TRUE(std::filesystem::exists(wav));
    auto decoded = test::read_wav(wav);
    ASSERT_GT(decoded.samples.size(), 48000u);
    std::span<const float> middle(decoded.samples.data() + decoded.samples.size() / 4, decoded.samples.size() / 2);
    EXPECT_NEAR(test::dominant_frequency(middle), 1000.0, 5.0);
}

// A sound server that stalls while the capture stops costs the stop only the
// audio the server had not sent yet: the stop goes on without the server's
// answer, and its answer is the one a healthy server gets, not the cleanup's
// overdue failure.
TEST_F(SoundServerTest, AServerStalledDuringTheStopLeavesTheAnswerOfAHealthyOne) {
    ASSERT_TRUE(play_on_output(1000.0, 0.5));
    AudioState state;
    auto started = start_on_output(state);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(to_json(*started)["kind"], "legacyLive");
    ASSERT_TRUE(truth->wait_for_count(1, 10s));
    std::this_thread::sleep_for(1s);  // record about a second

    std::optional<StopAnswer> stopped;
    {
        test::StoppedServer stalled;
        ASSERT_TRUE(stalled.stopped()) << stalled.error();
        stopped = stop_capture(state, {"c1", 1});
    }
    ASSERT_TRUE(*stopped) << stopped->error();
    auto j = to_json(**stopped);
    ASSERT_EQ(j["kind"], "terminal") << j.dump();
    const auto& r = j["result"];
    EXPECT_EQ(r["disposition"], "legacyUnverified") << r.dump();
    EXPECT_EQ(r["encoder"]["finalized"], true) << r.dump();
    EXPECT_EQ(r["probe"]["kind"], "valid") << r.dump();
    EXPECT_GT(r["durationSecs"].get<double>(), 0.5) << r.dump();
}

// During a steady tone every level message reads the tone: the meter sees whole
// 10 ms buffers, not the server's fragments of a few samples.
TEST_F(SoundServerTest, LevelsOfASteadyToneReadTheTonesRms) {
    ASSERT_TRUE(play_on_output(1000.0, 0.5));
    const double tone_rms = test::rms(test::record_source("tv_out.monitor", 1.0));
    AudioState state;
    auto started = start_on_output(state);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(levels->wait_for_count(120, 30s));
    const auto messages = levels->messages();
    ASSERT_TRUE(stop_capture(state, {"c1", 1}));
    EXPECT_LE(test::levels_off(messages, tone_rms, 1.0) * 100, messages.size())
        << "tone RMS " << tone_rms << ", first level " << messages.front();
}

// The output monitor's stream hands on whole 10 ms buffers, and its stop hands on
// the last short one before it returns; nothing comes after.
TEST_F(SoundServerTest, TheMonitorDeliversWholeBuffersAndStopHandsOnTheRest) {
    ASSERT_TRUE(play_on_output(1000.0, 0.5));
    struct Collect final : sc::StreamOutput {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<float> samples;
        std::vector<size_t> sizes;         // in samples, in order
        std::vector<bool> on_stop_thread;  // delivered by the stop_capture() call
        std::thread::id stopper;
        bool stopped = false;
        int late = 0;
        void did_output_sample_buffer(const sc::SampleBuffer& b, sc::OutputType) override {
            std::lock_guard lk(mu);
            if (stopped) ++late;
            const auto list = b.audio_buffer_list();
            for (const auto& a : *list) {
                const auto* f = static_cast<const float*>(a.data);
                samples.insert(samples.end(), f, f + a.byte_size / sizeof(float));
                sizes.push_back(a.byte_size / sizeof(float));
                on_stop_thread.push_back(std::this_thread::get_id() == stopper);
            }
            cv.notify_all();
        }
    };
    auto out = std::make_shared<Collect>();
    out->stopper = std::this_thread::get_id();
    auto stream = start_monitor_stream(out);
    ASSERT_TRUE(stream);
    {
        std::unique_lock lk(out->mu);
        ASSERT_TRUE(out->cv.wait_for(lk, 20s, [&] { return out->samples.size() >= 48000; }));
    }
    ASSERT_TRUE(stream->stop_capture());
    {
        std::lock_guard lk(out->mu);
        out->stopped = true;
    }
    std::this_thread::sleep_for(100ms);
    stream->release();
    std::lock_guard lk(out->mu);
    EXPECT_EQ(out->late, 0);
    size_t total = 0;
    for (size_t i = 0; i < out->sizes.size(); ++i) {
        total += out->sizes[i];
        if (out->on_stop_thread[i]) {  // the rest, handed on by the stop: last and short
            EXPECT_EQ(i + 1, out->sizes.size());
            EXPECT_LT(out->sizes[i], 480u);
        } else {
            EXPECT_EQ(out->sizes[i], 480u) << "buffer " << i;
        }
    }
    // Whatever was collected reached the output by the time the stop returned.
    EXPECT_EQ(total % 480 != 0, !out->on_stop_thread.empty() && out->on_stop_thread.back());
    // Every sample in order: the tone continues without a seam wherever it plays.
    const double k = 4 * std::pow(std::sin(M_PI * 1000 / 48000), 2);
    size_t seams = 0;
    for (size_t i = 1; i + 1 < out->samples.size(); ++i) {
        const auto& s = out->samples;
        if (std::fabs(s[i - 1]) > 0.05f && std::fabs(s[i + 1]) > 0.05f &&
            std::fabs(s[i + 1] - 2 * s[i] + s[i - 1] + k * s[i]) > 0.01)
            ++seams;
    }
    EXPECT_EQ(seams, 0u);
}

// The test server hands the monitor's audio over in pieces of a few samples,
// hundreds of times a second, whatever fragment size is asked. The capture's
// loop takes them at its 35 ms pace: its thread wakes about 29 times a second,
// and the audio still arrives whole.
TEST_F(SoundServerTest, TheCaptureLoopWakesAtItsPaceNotPerPiece) {
    test::TonePlayer tone(test::kOutSink, 1000.0, 0.5);
    ASSERT_TRUE(tone.wait_started()) << tone.error();
    ASSERT_TRUE(test::wait_source_ready("tv_out.monitor"));
    struct Count final : sc::StreamOutput {
        std::atomic<size_t> samples{0};
        void did_output_sample_buffer(const sc::SampleBuffer& b, sc::OutputType) override {
            const auto list = b.audio_buffer_list();
            for (const auto& a : *list) samples += a.byte_size / sizeof(float);
        }
    };
    auto out = std::make_shared<Count>();
    auto stream = start_monitor_stream(out);
    ASSERT_TRUE(stream);
    for (int i = 0; i < 1000 && out->samples < 9600; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(out->samples, 9600u);
    const long before = test::voluntary_switches("tv-output-queue");
    ASSERT_GE(before, 0);
    const size_t samples_before = out->samples;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const long wakes = test::voluntary_switches("tv-output-queue") - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double received = static_cast<double>(out->samples - samples_before) / 48000;
    ASSERT_TRUE(stream->stop_capture());
    stream->release();
    EXPECT_LE(wakes, static_cast<long>(seconds * 1000 / 35) + 10);
    EXPECT_GT(received, seconds - 0.2);
    EXPECT_LT(received, seconds + 0.2);
}

TEST_F(SoundServerTest, KilledStreamIsLostThenTerminal) {
    ASSERT_TRUE(play_on_output(440.0, 0.3));
    AudioState state;
    auto started = start_on_output(state);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(to_json(*started)["kind"], "legacyLive");
    ASSERT_TRUE(truth->wait_for_count(1, 10s));

    // Find the recording streams of the output monitor on the server and kill them.
    std::string monitor_index;
    {
        std::istringstream lines(run_output({"pactl", "list", "short", "sources"}));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream f(line);
            std::string index, name;
            f >> index >> name;
            if (name == "tv_out.monitor") monitor_index = index;
        }
    }
    ASSERT_FALSE(monitor_index.empty());
    std::vector<std::string> ours;
    std::string listing = run_output({"pactl", "list", "short", "source-outputs"});
    {
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream f(line);
            std::string index, source;
            f >> index >> source;
            if (source == monitor_index) ours.push_back(index);
        }
    }
    ASSERT_FALSE(ours.empty()) << listing;
    for (const auto& idx : ours) ASSERT_TRUE(test::kill_source_output(static_cast<uint32_t>(std::stoul(idx))));
    ASSERT_TRUE(truth->wait_for_count(3, 60s)) << truth->messages().size();
    auto msgs = truth->messages();
    EXPECT_EQ(json_of(msgs[1])["kind"], "lost");
    auto t = json_of(msgs[2]);
    EXPECT_EQ(t["kind"], "terminal");
    EXPECT_EQ(t["result"]["terminalId"], "terminal:c1:1");
    EXPECT_EQ(t["result"]["lossReason"], "unknown");
}

// A server that stalls once the connection is ready (stopped right after the
// handshake) is given up on as the handshake would be: the content query fails
// with its text and the permission check answers "not granted", well within the
// 30 s libpulse alone would wait for the answers. Once the server goes on, the
// check answers as before.
TEST_F(SoundServerTest, AServerStalledAfterTheHandshakeFailsTheCheckInsteadOfHoldingIt) {
    AudioState state;
    auto healthy = sc::system_backend();
    struct Case {
        const char* asker;
        std::function<std::string(sc::Backend&)> ask;
        std::string answer;
    };
    const Case cases[] = {
        {"the content query",
         [](sc::Backend& b) {
             auto content = b.shareable_content();
             return content ? std::string("content with '" + content->audio_source + "'") : content.error().description;
         },
         "the sound server did not answer: Timeout"},
        {"the permission check", [&](sc::Backend& b) { return to_json_text(*permission::check_permission(state, b)); },
         R"({"screen_recording":false,"was_previously_granted":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asker);
        auto granted = permission::check_permission(state, *healthy);
        ASSERT_EQ(to_json_text(*granted), R"({"screen_recording":true,"was_previously_granted":false})");
        std::optional<test::StoppedServer> stalled;
        auto backend = sc::system_backend_for_test([&] { stalled.emplace(); });
        auto asking = std::async(std::launch::async, [&] { return c.ask(*backend); });
        // Waited for well past the query's bound, far short of libpulse's 30 s.
        ASSERT_EQ(asking.wait_for(15s), std::future_status::ready)
            << "the server stalled after the handshake was still waited for";
        ASSERT_TRUE(stalled && stalled->stopped()) << (stalled ? stalled->error() : "the server was never stopped");
        stalled.reset();
        EXPECT_EQ(asking.get(), c.answer);
    }
    auto back = permission::check_permission(state, *healthy);
    EXPECT_EQ(to_json_text(*back), R"({"screen_recording":true,"was_previously_granted":false})");
}

TEST_F(SoundServerTest, PermissionFollowsTheServerAndUnreachableServerFailsTheStart) {
    AudioState state;
    auto backend = sc::system_backend();
    auto first = permission::check_permission(state, *backend);
    ASSERT_TRUE(first);
    EXPECT_EQ(to_json_text(*first), R"({"screen_recording":true,"was_previously_granted":false})");
    {
        test::ScopedEnv gone("PULSE_SERVER", "unix:/nonexistent/tv-no-server");
        auto lost = permission::check_permission(state, *backend);
        EXPECT_EQ(to_json_text(*lost), R"({"screen_recording":false,"was_previously_granted":true})");
        auto again = permission::check_permission(state, *backend);
        EXPECT_EQ(to_json_text(*again), R"({"screen_recording":false,"was_previously_granted":false})");

        auto started = start_capture(state, *backend, "c1", "sess", levels, truth);
        ASSERT_TRUE(started);
        auto j = to_json(*started);
        EXPECT_EQ(j["kind"], "terminal");
        EXPECT_EQ(j["result"]["lossReason"], "initFailed");
        EXPECT_EQ(j["result"]["detail"].get<std::string>().rfind(
                      "permission/content: could not connect to the sound server: ", 0),
                  0u)
            << j.dump();
    }
    auto back = permission::check_permission(state, *backend);
    EXPECT_EQ(to_json_text(*back), R"({"screen_recording":true,"was_previously_granted":false})");
    state.permission_memo().mark_broken();
    EXPECT_EQ(permission::check_permission(state, *backend).error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace tv::audio
