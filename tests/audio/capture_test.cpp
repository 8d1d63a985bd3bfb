// The capture road on the fake backend: start, callbacks, loss, cleanup and stop.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <system_error>
#include <thread>

#include "capture_support.hpp"
#include "platform/paths.hpp"
#include "support/alloc_fault.hpp"
#include "support/report_endpoint.hpp"
#include "support/thread_wakes.hpp"

namespace tv::audio {
namespace {

using namespace std::chrono_literals;
using testing::CaptureTest;
using testing::kind_of;
using testing::refusing_thread_starter;

// Runs whole captures on the fake backend and checks what callers and the two channels see. A
// start admits an epoch, opens the epoch's file and stream, and answers live or terminal; buffers
// delivered to the stream then pass through the handler and the bridge into the encoder. A stop, a
// failed start or a stream that ends by itself leads to one stored terminal result, which later
// stops replay. Many tests hold a thread inside a hook to fix an order that would otherwise be a
// race, so the hook must be released before anything joins that thread.
TEST_F(CaptureTest, StartFeedStopAndReplay) {
    AudioState s(capture_options());
    auto started = start(s, "c1", "sess");
    ASSERT_TRUE(started) << started.error();
    auto j = to_json(*started);
    ASSERT_EQ(j["kind"], "legacyLive") << j.dump();
    EXPECT_EQ(j["epoch"], 1);
    EXPECT_EQ(j["platform"], "macos");
    EXPECT_EQ(j["compatibility"], "macosLegacyF1");
    EXPECT_TRUE(std::filesystem::exists(platform::private_temp_dir() / "sess-1-tab.webm"));
    // Its encoder thread has the one name of every recording's encoder.
    EXPECT_TRUE(test::wait_for_thread_named("mic-encoder"));
    auto stream = backend->last_stream();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->config.captures_audio);
    EXPECT_EQ(stream->config.channel_count, 1u);
    EXPECT_EQ(stream->config.width, 2u);
    EXPECT_TRUE(stream->filter.excluded_windows.empty());

    ASSERT_TRUE(stream->deliver(std::vector<float>(480, 0.0f)));  // first accepted block is silent
    // The loud blocks that follow must not send a second firstPacket; the single message keeps the
    // silent flag of the block that was accepted first.
    feed(*stream, 1.0);
    auto msgs = truth->messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], R"({"kind":"firstPacket","captureRequestId":"c1","epoch":1,"platform":"macos","silent":true})");
    ASSERT_FALSE(levels->messages().empty());
    EXPECT_EQ(json_of(levels->messages()[0])["stream"], "system");

    auto stopped = stop_capture(s, {"c1", 1});
    ASSERT_TRUE(stopped) << stopped.error();
    auto r = to_json(*stopped);
    ASSERT_EQ(r["kind"], "terminal") << r.dump();
    EXPECT_EQ(r["result"]["disposition"], "legacyUnverified") << r.dump();
    EXPECT_EQ(r["result"]["probe"]["kind"], "valid");
    EXPECT_EQ(r["result"]["probe"]["container"], "webm");
    // One silent block of 480 samples plus 100 tone blocks of 480 make 48480 samples. In frames of
    // 960 that is 50.5, so the last half frame takes the count to 51.
    EXPECT_EQ(r["result"]["probe"]["frames"], 51);
    EXPECT_EQ(r["result"]["retainedSignal"]["samples"], 48480);
    EXPECT_TRUE(stream->released());
    EXPECT_EQ(stream->stop_calls(), 1);

    // A stop without an epoch finds the same capture and must replay the stored answer to the
    // byte, without stopping the stream again.
    auto again = stop_capture(s, {"c1", std::nullopt});
    ASSERT_TRUE(again);
    EXPECT_EQ(to_json_text(*again), to_json_text(*stopped));

    const std::string tid = r["result"]["terminalId"];
    // Acknowledging needs the capture's own session, and retiring needs an earlier
    // acknowledgement. The two refusals come first to show that they leave the entry intact for
    // the accepted calls.
    EXPECT_FALSE(s.ack_terminal("c1", 1, tid, "other"));
    EXPECT_FALSE(s.retire_terminal("c1", 1, tid, "sess"));
    EXPECT_TRUE(s.ack_terminal("c1", 1, tid, "sess"));
    EXPECT_TRUE(s.retire_terminal("c1", 1, tid, "sess"));
    // The next start gets the next epoch and its own file.
    auto next = start(s, "c2", "sess");
    ASSERT_TRUE(next);
    EXPECT_EQ(to_json(*next)["epoch"], 2);
    EXPECT_TRUE(std::filesystem::exists(platform::private_temp_dir() / "sess-2-tab.webm"));
}

// The encoder finishes normally with nothing in it, so it is the probe that turns this stop into a
// failure.
TEST_F(CaptureTest, NoBuffersAtAllFailsTheProbe) {
    AudioState s(capture_options());
    ASSERT_EQ(kind_of(*start(s, "c1", "sess")), "legacyLive");
    auto r = to_json(*stop_capture(s, {"c1", 1}));
    EXPECT_EQ(r["result"]["disposition"], "failedUnverified") << r.dump();
    EXPECT_EQ(r["result"]["lossReason"], "probeFailed");
    EXPECT_EQ(r["result"]["encoder"]["finalized"], true);
    EXPECT_NE(r["result"]["probe"]["kind"], "valid");
}

TEST_F(CaptureTest, InitialisationFailures) {
    struct Case {
        const char* name;
        std::function<void(sc::FakeBackend::Script&)> script;
        StartPorts ports;
        std::string detail_prefix;
    };
    // Each case breaks one step of the start, four through the backend's script and the last
    // through a port that refuses to start a thread. They differ only in the detail text.
    const std::vector<Case> cases = {
        {"content",
         [](auto& sc) { sc.content_error = sc::Error{"not allowed"}; },
         {},
         "permission/content: not allowed"},
        {"no display", [](auto& sc) { sc.displays.clear(); }, {}, "no display found"},
        {"output", [](auto& sc) { sc.fail_add_output = true; }, {}, "failed to add audio output handler"},
        {"start", [](auto& sc) { sc.start_error = sc::Error{"device busy"}; }, {}, "start capture: device busy"},
        {"supervisor", [](auto&) {}, StartPorts{nullptr, refusing_thread_starter()},
         "failed to spawn macOS system-audio supervisor: "},
    };
    for (const auto& c : cases) {
        // A directory for each case lets the check for a leftover sess-1-tab.webm speak for this
        // case alone, since each new state starts again at epoch 1.
        test::TempDir own("tvaudio");
        test::ScopedEnv env("TMPDIR", own.path().c_str());
        sc::FakeBackend::Script script;
        c.script(script);
        backend->set_script(script);
        AudioState s(capture_options());
        auto started = start(s, "c1", "sess", &c.ports);
        ASSERT_TRUE(started) << c.name;
        auto j = to_json(*started);
        ASSERT_EQ(j["kind"], "terminal") << c.name << j.dump();
        EXPECT_EQ(j["result"]["disposition"], "failedUnverified") << c.name;
        EXPECT_EQ(j["result"]["lossReason"], "initFailed") << c.name;
        EXPECT_EQ(j["result"]["encoder"]["error"], "initialization did not complete") << c.name;
        EXPECT_EQ(j["result"]["probe"]["detail"], "session sess initialization did not complete") << c.name;
        // rfind with position 0 tests for a prefix, so whatever follows it, such as the reason why
        // a thread was refused, is left open.
        EXPECT_EQ(j["result"]["detail"].get<std::string>().rfind(c.detail_prefix, 0), 0u) << c.name << j.dump();
        // The backend is shared by all cases, so for a start that failed while looking for content
        // or a display, last_stream() could be one left by an earlier case.
        if (auto st = backend->last_stream();
            st && std::string(c.name) != "content" && std::string(c.name) != "no display") {
            EXPECT_TRUE(st->released()) << c.name;
        }
        // The result names no file, and none is left.
        EXPECT_TRUE(j["result"]["path"].is_null()) << c.name;
        EXPECT_FALSE(std::filesystem::exists(platform::private_temp_dir() / "sess-1-tab.webm")) << c.name;
        // The epoch is over: the next start is admitted.
        backend->set_script({});
        // Runs on the same state and without acknowledging the failed terminal, so a stored
        // terminal must not block admission.
        EXPECT_EQ(kind_of(*start(s, "c2", "sess")), "legacyLive") << c.name;
    }
}

TEST_F(CaptureTest, FailedStartWhoseTerminalIsNotStoredAsksForARestart) {
    AudioState s(capture_options());
    sc::FakeBackend::Script script;
    script.displays.clear();
    backend->set_script(script);
    StartPorts ports;
    // The store is broken only once the start is under way, so admission still succeeds and the
    // missing display then produces a terminal that cannot be stored.
    ports.before_phase = [&](StartPhase p) {
        if (p == StartPhase::CheckDisplay) s.store().mark_broken();
    };
    auto j = to_json(*start(s, "c1", "sess", &ports));
    EXPECT_EQ(j.dump(),
              R"({"kind":"rejected","captureRequestId":"c1","reason":"invalidState","restartRequired":true})");
    // The slot is not freed when the terminal could not be recorded, which is why the answer asks
    // for a restart.
    EXPECT_EQ(s.slot_state(), SlotState::Stopping);
}

TEST_F(CaptureTest, ExistingArtifactIsLeftAloneAndInvalidSessionIsRefused) {
    AudioState s(capture_options());
    auto path = platform::private_temp_dir() / "sess-1-tab.webm";
    // The temporary stream is destroyed at the end of this statement, so the text is on disk and
    // the file closed before the start tries to create it.
    std::ofstream(path) << "leftover";
    auto j = to_json(*start(s, "c1", "sess"));
    EXPECT_EQ(j["result"]["detail"].get<std::string>().rfind(
                  "failed to exclusively create artifact '" + path.string() + "': ", 0),
              0u)
        << j.dump();
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "leftover");

    // A bad session id comes back as the error of the expected, not as a terminal result, because
    // no capture was admitted that could end.
    auto bad = start(s, "c2", "se ss");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().empty());
    // The first start used epoch 1 although it failed, so 2 is the value from before the refused
    // call.
    EXPECT_EQ(s.gate().lock()->next_epoch, 2u);  // no epoch consumed
}

TEST_F(CaptureTest, EmptyCaptureRequestIdIsRefusedBeforeAdmission) {
    AudioState s(capture_options());
    auto refused = start(s, "", "sess");
    ASSERT_FALSE(refused) << to_json(*refused).dump();
    EXPECT_EQ(refused.error(), "captureRequestId must not be empty");
    EXPECT_EQ(s.gate().lock()->next_epoch, 1u);  // no epoch consumed
    EXPECT_EQ(s.slot_state(), SlotState::Empty);
    EXPECT_TRUE(backend->streams().empty());
    EXPECT_FALSE(std::filesystem::exists(platform::private_temp_dir() / "sess-1-tab.webm"));
    // System audio is not wedged: the next start is admitted, stopped and followed by another.
    ASSERT_EQ(kind_of(*start(s, "c1", "sess")), "legacyLive");
    ASSERT_EQ(kind_of(*stop_capture(s, {"c1", 1})), "terminal");
    EXPECT_EQ(kind_of(*start(s, "c2", "sess")), "legacyLive");
}

TEST_F(CaptureTest, StopAtEveryStepOfTheStartNeverAnswersLive) {
    // Walks the phases by their numeric values, so the enumerators between the first and the last
    // must be contiguous.
    for (int i = static_cast<int>(kFirstStartPhase); i <= static_cast<int>(kLastStartPhase); ++i) {
        const auto at = static_cast<StartPhase>(i);
        test::TempDir own("tvaudio");
        test::ScopedEnv env("TMPDIR", own.path().c_str());
        AudioState s(capture_options());
        std::optional<std::expected<StopCaptureDto, std::string>> stop_answer;
        std::thread stopper;
        StartPorts ports;
        // Holds the start at the chosen phase until a stop from another thread has moved the slot
        // out of Initializing. The start therefore always goes on with the stop already under way,
        // whatever the timing of the threads.
        ports.before_phase = [&](StartPhase p) {
            if (p != at) return;
            stopper = std::thread([&] { stop_answer = stop_capture(s, {"c1", std::nullopt}); });
            while (s.slot_state() == SlotState::Initializing) std::this_thread::yield();
        };
        auto started = start(s, "c1", "sess", &ports);
        // join() throws on a thread that was never started, so this also requires the hook to have
        // run for the chosen phase.
        stopper.join();
        ASSERT_TRUE(started) << i;
        auto kind = kind_of(*started);
        // Depending on how far it got, the start may share the stop's terminal or be rejected, but
        // it must not claim to be live.
        EXPECT_TRUE(kind == "terminal" || kind == "rejected") << i << " " << to_json(*started).dump();
        // The optional tells whether the thread stored an answer, and the expected inside it
        // whether that answer is a value.
        ASSERT_TRUE(stop_answer && *stop_answer) << i;
        ASSERT_EQ(kind_of(**stop_answer), "terminal") << i;
        auto stop_result = to_json(**stop_answer)["result"];
        EXPECT_EQ(stop_result["disposition"], "stoppedBeforeStart") << i << stop_result.dump();
        if (kind == "terminal") {
            EXPECT_EQ(to_json(*started)["result"], stop_result) << i;
        }
        // Neither answer names a file, so none is left (the phases from the encoder's start on made one).
        EXPECT_TRUE(stop_result["path"].is_null()) << i;
        if (kind == "terminal") {
            EXPECT_FALSE(std::filesystem::exists(platform::private_temp_dir() / "sess-1-tab.webm")) << i;
        }
        if (auto st = backend->last_stream()) {
            EXPECT_TRUE(st->released()) << i;
        }
        EXPECT_EQ(s.slot_state(), SlotState::Empty) << i;
    }
}

TEST_F(CaptureTest, StreamThatStopsByItselfIsLostThenTerminal) {
    AudioState s(capture_options());
    ASSERT_EQ(kind_of(*start(s, "c1", "sess")), "legacyLive");
    auto stream = backend->last_stream();
    feed(*stream, 0.5);
    ::testing::internal::CaptureStderr();
    // The text given here must not reach the log, where the line checked below says
    // detail=redacted, nor the lost message, which gives the reason as unknown.
    ASSERT_TRUE(stream->report_stop(std::string("device/gone")));
    stream->report_error("second report is not forwarded");
    // Counts the firstPacket from the feed, then lost, then terminal. The last two are sent after
    // the report, so stderr is collected only once all three are in.
    ASSERT_TRUE(truth->wait_for_count(3, 60s));
    auto err = ::testing::internal::GetCapturedStderr();
    auto msgs = truth->messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[1], R"({"kind":"lost","captureRequestId":"c1","epoch":1,"platform":"macos","reason":"unknown"})");
    auto t = json_of(msgs[2]);
    EXPECT_EQ(t["kind"], "terminal");
    EXPECT_EQ(t["result"]["terminalId"], "terminal:c1:1");
    EXPECT_EQ(t["result"]["disposition"], "failedUnverified");
    EXPECT_EQ(t["result"]["lossReason"], "unknown");
    EXPECT_NE(
        err.find("TV_SYSTEM_AUDIO_CAPTURE event=macos_runtime_loss capture_request_id=c1 epoch=1 detail=redacted"),
        std::string::npos)
        << err;
    // A stop afterwards replays the same terminal.
    auto stopped = stop_capture(s, {"c1", 1});
    EXPECT_EQ(json_of(to_json_text(*stopped))["result"], t["result"]);
}

// A failure on the runtime-loss supervisor's thread reaches error reporting once, scrubbed.
TEST_F(CaptureTest, SupervisorFailureReachesErrorReporting) {
    AudioState s(capture_options());
    ASSERT_EQ(kind_of(*start(s, "c1", "sess")), "legacyLive");
    auto stream = backend->last_stream();
    auto reports = tv::test::reports_of([&] {
        // Armed before the stream reports its stop, because the supervisor thread acts on that
        // report and could otherwise allocate before the fault is in place.
        tv::test::fail_next_allocation_on("system-audio-supervisor", tv::test::kSecretText);
        ASSERT_TRUE(stream->report_stop(std::string("device/gone")));
    });
    ASSERT_EQ(reports.size(), 1u);
    tv::test::expect_caught_failure_report(reports[0], "system-audio-supervisor", tv::test::kSecretPart);
}

TEST_F(CaptureTest, UserStopThenStreamReportSendsNoLoss) {
    AudioState s(capture_options());
    ASSERT_EQ(kind_of(*start(s, "c1", "sess")), "legacyLive");
    auto stream = backend->last_stream();
    feed(*stream, 0.3);
    ASSERT_EQ(kind_of(*stop_capture(s, {"c1", 1})), "terminal");
    // A false return means that no callback was there to take the report, so the stop has already
    // cut the stream off from the capture.
    EXPECT_FALSE(stream->report_stop(std::nullopt));  // released: no callback any more
    for (const auto& m : truth->messages()) EXPECT_EQ(m.find("\"lost\""), std::string::npos);
}

TEST_F(CaptureTest, SendThatNeverReturnsGivesShutdownTimeout) {
    // A short first deadline keeps the test quick, since the stop has to run out of time before it
    // can answer.
    AudioState s(capture_options(200ms));
    ASSERT_EQ(kind_of(*start(s, "c1", "sess")), "legacyLive");
    auto stream = backend->last_stream();
    feed(*stream, 0.2);
    // The constructor returns only when a callback is inside the bridge's send, so the stop below
    // finds one send in flight that cannot drain.
    StuckSend stuck(s.slot().lock()->context->bridge, inside_send, *stream);
    auto r = to_json(*stop_capture(s, {"c1", 1}));
    EXPECT_EQ(r["result"]["disposition"], "failedUnverified") << r.dump();
    EXPECT_EQ(r["result"]["lossReason"], "shutdownTimeout");
    EXPECT_EQ(s.gate().lock()->quarantined, 1u);
    // The held-up resources stay quarantined until the send returns. Cleanup then finishes on its
    // own time, so the loop reaps again until something comes back, and the count falls to 0.
    stuck.release();
    while (s.reap_quarantine().empty()) std::this_thread::yield();
    EXPECT_EQ(s.gate().lock()->quarantined, 0u);
}

// Ending a capture answers without waiting for the allocator to give its free
// pages back, which still happens, after the answer, on the cleanup's thread:
// for a stop, and for a start that fails once its encoder exists.
TEST_F(CaptureTest, EndingACaptureAnswersWithoutWaitingForTheMemoryRelease) {
    struct Case {
        const char* name;
        std::function<void(sc::FakeBackend::Script&)> script;
        std::function<nlohmann::json(AudioState&)> end;
        const char* disposition;
    };
    const std::vector<Case> cases = {
        {"stop", [](auto&) {},
         [this](AudioState& s) {
             EXPECT_EQ(kind_of(*start(s, "c1", "sess")), "legacyLive");
             feed(*backend->last_stream(), 0.2);
             return to_json(*stop_capture(s, {"c1", 1}));
         },
         "legacyUnverified"},
        {"failed start", [](auto& sc) { sc.start_error = sc::Error{"device busy"}; },
         [this](AudioState& s) { return to_json(*start(s, "c1", "sess")); }, "failedUnverified"},
    };
    // The release, held until the test lets it go.
    struct HeldRelease {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        int released = 0;
    };
    for (const auto& c : cases) {
        test::TempDir own("tvaudio");
        test::ScopedEnv env("TMPDIR", own.path().c_str());
        sc::FakeBackend::Script script;
        c.script(script);
        backend->set_script(script);
        // Shared with the hook, because the release may still be running on the cleanup's thread
        // when this iteration's own variables go away.
        auto held = std::make_shared<HeldRelease>();
        auto options = capture_options();
        options.release_memory = [held] {
            std::unique_lock lk(held->mu);
            held->cv.wait(lk, [&] { return held->open; });
            ++held->released;
            held->cv.notify_all();
        };
        AudioState s(options);
        // launch::async forces a real thread. With a deferred call the wait below would never
        // report ready, and the ending would run only inside get().
        auto ending = std::async(std::launch::async, [&] { return c.end(s); });
        // An answer that waited for the release would never come while it is
        // held: the bound only keeps this test from hanging then.
        const bool answered = ending.wait_for(10s) == std::future_status::ready;
        std::unique_lock lk(held->mu);
        // Opened before the result is judged, so that a wrongly waiting answer can still finish
        // and get() does not hang.
        held->open = true;
        held->cv.notify_all();
        lk.unlock();
        EXPECT_TRUE(answered) << c.name << ": the answer waited for the memory release";
        auto j = ending.get();
        EXPECT_EQ(j["result"]["disposition"], c.disposition) << c.name << j.dump();
        lk.lock();
        // The wait gives up the lock while it sleeps, which the hook needs in order to count. One
        // capture must lead to exactly one release.
        EXPECT_TRUE(held->cv.wait_for(lk, 10s, [&] { return held->released == 1; })) << c.name;
    }
}

// One buffer list of the test's own making.
class Buffers final : public sc::SampleBuffer {
public:
    // Takes over the list of descriptors but not the samples they point to, so the test's float
    // block must outlive this object.
    explicit Buffers(std::vector<sc::AudioBuffer> b) : b_(std::move(b)) {}
    // The span refers to the member, so it is valid only as long as this object.
    std::optional<std::span<const sc::AudioBuffer>> audio_buffer_list() const override { return std::span(b_); }

private:
    std::vector<sc::AudioBuffer> b_;
};

TEST_F(CaptureTest, HandlerMetersSealedBlocksButDoesNotEncodeThem) {
    test::TempDir own("tvaudio");
    auto path = own / "h.webm";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    auto pipeline = encoder::EncoderPipeline::new_with_file(encoder::EncoderConfig{960, 48000, 64000, 1}, fd, path);
    ASSERT_TRUE(pipeline) << pipeline.error();
    auto bridge = EncoderGate::create(1, *pipeline->clone_sender());
    AudioHandler handler("c1", bridge, levels, truth, 1);
    std::vector<float> block = tone(480);
    // Sealed before the first block, so no block of this capture is ever accepted.
    ASSERT_TRUE(bridge->seal());
    handler.did_output_sample_buffer(Buffers({{block.data(), 480 * 4, 1}}), sc::OutputType::Audio);
    // The level is still reported for a refused block, but firstPacket is not, as that message
    // stands for an accepted one.
    EXPECT_EQ(levels->messages().size(), 1u);
    EXPECT_TRUE(truth->messages().empty());
    // Same data marked as screen output: the level count stays at one, so the handler ignores it
    // altogether.
    handler.did_output_sample_buffer(Buffers({{block.data(), 480 * 4, 1}}), sc::OutputType::Screen);
    EXPECT_EQ(levels->messages().size(), 1u);
    auto report = std::move(*pipeline).finish();
    EXPECT_EQ(report.stats->samples, 0u);
}

TEST_F(CaptureTest, HandlerConvertsWholeSamplesOnly) {
    test::TempDir own("tvaudio");
    auto path = own / "h.webm";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    auto pipeline = encoder::EncoderPipeline::new_with_file(encoder::EncoderConfig{960, 48000, 64000, 1}, fd, path);
    ASSERT_TRUE(pipeline);
    auto bridge = EncoderGate::create(1, *pipeline->clone_sender());
    AudioHandler handler("c1", bridge, levels, truth, 1);
    std::vector<float> block = {0.0f, 0.25f, 0.5f};
    // With 4 bytes to a sample, 3 bytes give none, the null buffer is skipped despite its 8 bytes,
    // and 10 bytes give two with 2 bytes left over. The two samples are 0.0 and 0.25, so the block
    // is not silent and the encoder counts 2.
    handler.did_output_sample_buffer(Buffers({{block.data(), 3, 1}, {nullptr, 8, 1}, {block.data(), 10, 1}}),
                                     sc::OutputType::Audio);
    auto msgs = truth->messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(json_of(msgs[0])["silent"], false);
    bridge.reset();
    auto report = std::move(*pipeline).finish();
    EXPECT_EQ(report.stats->samples, 2u);
}

TEST(PcmBridgeRules, SealDrainAbort) {
    test::TempDir own("tvaudio");
    auto path = own / "b.webm";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    auto pipeline = encoder::EncoderPipeline::new_with_file(encoder::EncoderConfig{960, 48000, 64000, 1}, fd, path);
    ASSERT_TRUE(pipeline);
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
    // The hook parks an admitted send until the test sets release. It captures the mutex and flags
    // by reference, so the thread has to be joined before they go out of scope.
    auto bridge = EncoderGate::create(1, *pipeline->clone_sender(), {.inside_send = [&] {
                                          std::unique_lock lk(mu);
                                          inside = true;
                                          cv.notify_all();
                                          cv.wait(lk, [&] { return release; });
                                      }});
    std::thread t(
        [&] { EXPECT_EQ(*bridge->admit_and_send(std::vector<float>(960, 0.1f)), EncoderGate::Outcome::Sent); });
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return inside; });
    }
    // Sealing refuses new sends but does not recall the one already admitted, which still counts
    // as in flight and later returns Sent.
    ASSERT_TRUE(bridge->seal());
    EXPECT_EQ(*bridge->admit_and_send({1.0f}), EncoderGate::Outcome::Sealed);
    EXPECT_EQ(bridge->in_flight(), 1u);
    // A deadline in the past turns the wait into a plain question: false while a send is in
    // flight, and true further down once it has drained.
    EXPECT_EQ(*bridge->wait_for_drain(std::chrono::steady_clock::now() - 1s), false);
    // An abort queued now could overtake the send still in flight, so it is refused and does not
    // use up the single abort allowed later.
    EXPECT_EQ(*bridge->queue_abort_once(), false);
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(bridge->wait_for_drain_forever());
    t.join();
    EXPECT_EQ(*bridge->wait_for_drain(std::chrono::steady_clock::now() - 1s), true);
    // Only the first call after the drain queues the abort; the repeat answers false, so callers
    // can tell who did it.
    EXPECT_EQ(*bridge->queue_abort_once(), true);
    EXPECT_EQ(*bridge->queue_abort_once(), false);
    auto report = pipeline->join_worker();
    EXPECT_EQ(report.stats.has_value(), false);  // aborted
    // Cut off: an unsealed bridge without a sender answers Closed; a broken gate answers its text.
    auto second = EncoderGate::create(
        2, *encoder::EncoderPipeline::new_with_file(
                encoder::EncoderConfig{960, 48000, 64000, 1},
                ::open((own / "c.webm").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), (own / "c.webm").string())
                ->clone_sender());
    // This bridge is not sealed, so the refusal comes from the missing sender and has an outcome
    // of its own.
    ASSERT_TRUE(second->drop_sender());
    EXPECT_EQ(*second->admit_and_send({1.0f}), EncoderGate::Outcome::Closed);
    // After this both calls return an error instead of an outcome, each with its own text.
    testing::Peer::gate(*second).mark_broken();
    EXPECT_EQ(second->admit_and_send({1.0f}).error(), "PCM bridge gate is poisoned");
    EXPECT_EQ(second->seal().error(), "poisoned lock: another task failed inside");
}

TEST_F(CaptureTest, StopRacingAWorkerExitCommitsOnce) {
    AudioState s(capture_options());
    for (int i = 0; i < 40; ++i) {
        auto id = "race-" + std::to_string(i);
        // A fresh channel for each round, so that message counts and the index 2 below refer to
        // this capture alone.
        truth = std::make_shared<framework::testing::RecordingChannel>(2);
        auto started = start(s, id, "sess");
        ASSERT_EQ(kind_of(*started), "legacyLive") << to_json(*started).dump();
        auto stream = backend->last_stream();
        feed(*stream, 0.05);
        std::optional<std::expected<StopCaptureDto, std::string>> answer;
        // The stop and the stream's own end run at once, and either may win. Over 40 rounds both
        // orders get a chance, and the checks hold for both.
        std::thread a([&] { answer = stop_capture(s, {id, std::nullopt}); });
        std::thread b([&] { stream->report_stop(std::nullopt); });
        a.join();
        b.join();
        ASSERT_TRUE(answer && *answer) << i;
        ASSERT_EQ(kind_of(**answer), "terminal") << i;
        auto result = to_json(**answer)["result"];
        auto msgs = truth->messages();
        bool lost = false;
        for (auto& m : msgs) lost = lost || m.find("\"lost\"") != std::string::npos;
        // If the loss was announced, the terminal sent on the channel must be the very result the
        // stop answered with, not a second one.
        if (lost) {
            ASSERT_TRUE(truth->wait_for_count(3, 60s)) << i;
            EXPECT_EQ(json_of(truth->messages()[2])["result"], result) << i;
        }
        {
            // The block ends the store's lock before ack_terminal below, which works on the same
            // store.
            auto store = s.store().lock();
            size_t entries = 0;
            // Adds 1 for each entry with this id; two would mean that both sides had committed a
            // result.
            for (auto& [k, e] : store->entries) entries += k.capture_request_id == id;
            EXPECT_EQ(entries, 1u) << i;
        }
        const std::string tid = result["terminalId"];
        // All rounds share one state and each start takes one epoch, so round 0 has epoch 1 and
        // round 39 has epoch 40.
        ASSERT_TRUE(s.ack_terminal(id, i + 1, tid, "sess")) << i;
    }
}

}  // namespace
}  // namespace tv::audio
