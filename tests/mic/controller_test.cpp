#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "mic/capture.hpp"
#include "mic/controller.hpp"
#include "session/session_id.hpp"
#include "session_fakes.hpp"

using namespace tv::mic;
using namespace tv::mic::lifecycle;
using namespace tv::mic::testing;
using tv::mic::controller::CaptureController;
using tv::mic::controller::DiscardAuthorityTicket;

namespace {

struct ControllerFixture : ::testing::Test, LifecyclePorts {
    std::shared_ptr<Ctx> ctx;
    std::shared_ptr<CaptureController> c;

    void SetUp() override {
        CtxOptions o = fake_options(48000);
        spawner->auto_run("mic-stream-disposal");
        spawner->auto_run("mic-construct-disposal");
        ctx = Ctx::create(std::move(o));
        c = std::make_shared<CaptureController>(ctx);
    }
    void TearDown() override {
        c.reset();
        spawner->clear();
    }
    // A fresh context with fresh fakes (for tables of cases).
    void reset() {
        TearDown();
        renew_ports();
        SetUp();
    }
    dto::StartCaptureDto start(const std::string& session) {
        return c->start_capture(session, hw, capture::kMicEncoderConfig, native::CaptureFeed::create(false));
    }
    // Runs the work a stop started, through to the published resolution.
    void settle() {
        spawner->run_next("mic-attach-worker");
        while (spawner->run_next("mic-stream-disposal") || spawner->run_next("mic-terminal-worker") ||
               spawner->run_next("mic-construct-disposal")) {
        }
    }
    std::string dump(const tv::platform::ordered_json& j) { return j.dump(); }
};

TEST_F(ControllerFixture, LabelsAreNumberedByEveryStartThatReachesTheLifecycle) {
    auto first = start("S");
    ASSERT_EQ(first.kind, dto::StartCaptureDto::Kind::Recording);
    EXPECT_EQ(first.epoch, 1u);
    EXPECT_EQ(dump(first.to_json()), R"j({"kind":"recording","sessionId":"S","epoch":1})j");
    EXPECT_TRUE(c->is_capturing());
    // refused by the controller itself: no number consumed
    auto busy = start("T");
    EXPECT_EQ(dump(busy.to_json()), R"j({"kind":"refused","reason":"constructionBusy"})j");
    // a session identifier that cannot name a file: refused before the hardware,
    // with the construction's own error, and no number consumed
    c->stop_capture("S");
    settle();
    const int builds = hw->builds;
    auto bad = start("S\u00e9");
    EXPECT_EQ(dump(bad.to_json()),
              "{\"kind\":\"failedUnverified\",\"detail\":\"invalid recording id 'S\u00e9-mic-1'\"}");
    EXPECT_EQ(hw->builds, builds);
    // refused by the lifecycle: the number is consumed
    ctx->registry->latch_long_running();
    EXPECT_EQ(dump(start("U").to_json()), R"j({"kind":"refused","reason":"recorderRestartRequired"})j");
    auto labels = std::vector<std::string>{};
    {
        std::lock_guard lk(ctx->sessions_mu);
        for (auto& [k, v] : ctx->sessions) labels.push_back(k);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"S-mic-0", "U-mic-1"}));
}

TEST_F(ControllerFixture, StopAnswersProvisionalThenTheFinalRecord) {
    EXPECT_EQ(dump(c->stop_capture("S").to_json()), dump(dto::StopCaptureDto::stopped_before_start().to_json()));
    start("S");
    spawner->run_next("mic-attach-worker");
    EXPECT_EQ(dump(c->get_resolution("S").to_json()), dump(dto::StopCaptureDto::provisional().to_json()));
    EXPECT_EQ(dump(c->stop_capture("S").to_json()), dump(dto::StopCaptureDto::provisional().to_json()));
    EXPECT_FALSE(c->is_capturing());
    settle();
    const std::string kept = dump(c->get_resolution("S").to_json());
    EXPECT_NE(kept.find(R"j("disposition":{"kind":"kept")j"), std::string::npos) << kept;
    EXPECT_EQ(dump(capture::stop_mic_capture(*c, "S", std::nullopt).to_json()), kept);  // repeats the same record
    EXPECT_EQ(dump(capture::get_mic_capture_resolution(*c, "S").to_json()), kept);
}

TEST_F(ControllerFixture, ASecondStartReplacesAStillResolvingSlot) {
    auto first = start("S");
    spawner->run_next("mic-attach-worker");
    c->stop_capture("S");  // terminal work not run yet: still resolving
    auto second = start("S");
    ASSERT_EQ(second.kind, dto::StartCaptureDto::Kind::Recording);
    EXPECT_EQ(second.epoch, first.epoch + 1);
    settle();
    // the answer is now about the second recording, which is still live
    EXPECT_EQ(dump(c->get_resolution("S").to_json()), dump(dto::StopCaptureDto::provisional().to_json()));
    EXPECT_TRUE(c->is_capturing());
    EXPECT_TRUE(ctx->session_authority("S-mic-0")->cell->is_resolved());
}

// Holds the thread that reaches it until the test releases it.
struct HoldPoint {
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false, released = false;
    void hold() {
        std::unique_lock lk(mu);
        reached = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
    }
    void wait_reached() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return reached; });
    }
    void release() {
        {
            std::lock_guard lk(mu);
            released = true;
        }
        cv.notify_all();
    }
};

// The page stops, cancels or discards a recording whose start has not answered
// yet: the request must reach the construction, which ends superseded with
// nothing left recording, and the next start must be admitted.
TEST_F(ControllerFixture, StopCancelOrDiscardDuringTheConstructionEndsIt) {
    enum class Request { Stop, Cancel, Discard };
    struct Case {
        const char* name;
        Request request;
        bool artifact_made;  // held after the artifact was created, else during the build
        const char* answer;  // of the stop or the cancel, while the construction is held
        const char* final_kind;
    };
    const std::string provisional = dump(dto::StopCaptureDto::provisional().to_json());
    const std::string pending = R"j({"kind":"deletionPending"})j";
    const std::string cancelled =
        R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"recording was cancelled and deleted","disposition":{"kind":"cancelled","deletionVerified":true}})j";
    for (const Case& k : {Case{"stop during the build", Request::Stop, false, provisional.c_str(), "cancelled"},
                          Case{"cancel during the build", Request::Cancel, false, pending.c_str(), "cancelled"},
                          Case{"discard during the build", Request::Discard, false, nullptr, "cancelled"},
                          Case{"stop after the artifact", Request::Stop, true, provisional.c_str(), "kept"},
                          Case{"cancel after the artifact", Request::Cancel, true, pending.c_str(), "cancelled"},
                          Case{"discard after the artifact", Request::Discard, true, nullptr, "cancelled"}}) {
        SCOPED_TRACE(k.name);
        reset();
        HoldPoint held;
        (k.artifact_made ? bridges->on_create : hw->on_build) = [&] { held.hold(); };
        std::optional<dto::StartCaptureDto> started;
        std::thread starter([&] { started.emplace(start("S")); });
        held.wait_reached();

        std::optional<controller::DiscardAuthority> authority;
        switch (k.request) {
            case Request::Stop: EXPECT_EQ(dump(c->stop_capture("S").to_json()), k.answer); break;
            case Request::Cancel: EXPECT_EQ(dump(c->cancel_capture("S").to_json()), k.answer); break;
            case Request::Discard: {
                auto d = c->discard_and_retain_unresolved("S");
                EXPECT_TRUE(d && *d) << (d ? "no authority" : d.error());
                if (d && *d) authority.emplace(std::move(**d));
                break;
            }
        }
        held.release();
        starter.join();
        ASSERT_TRUE(started);
        EXPECT_EQ(dump(started->to_json()), R"j({"kind":"superseded"})j");
        EXPECT_FALSE(c->is_capturing());
        settle();

        // the stream that was built is shut down and the hardware is free
        EXPECT_EQ(hw->script->shutdowns, 1);
        EXPECT_TRUE(std::holds_alternative<coord::Idle>(ctx->coordinator->state()));
        EXPECT_EQ(ctx->registry->member_count(), 0u);
        // the artifact, if one was made, is deleted on a cancel or discard and resolved on a stop
        EXPECT_EQ(factory->creates, k.artifact_made ? 1 : 0);
        EXPECT_EQ(store->deleted.size(), k.artifact_made && k.request != Request::Stop ? 1u : 0u);
        const std::string final_record = dump(c->get_resolution("S").to_json());
        EXPECT_NE(final_record.find(std::string(R"j("disposition":{"kind":")j") + k.final_kind + '"'),
                  std::string::npos)
            << final_record;
        if (k.request != Request::Stop) {
            EXPECT_EQ(final_record, cancelled);
        }
        if (k.request == Request::Cancel) {
            EXPECT_EQ(dump(c->cancel_capture("S").to_json()), R"j({"kind":"alreadyDeleted"})j");
        }
        if (authority) {
            EXPECT_EQ(authority->label, "S-mic-0");
            EXPECT_TRUE(std::move(*authority).wait_verified().has_value());
        }

        // the next start is admitted and records
        hw->on_build = nullptr;
        bridges->on_create = nullptr;
        auto next = start("S");
        EXPECT_EQ(dump(next.to_json()), R"j({"kind":"recording","sessionId":"S","epoch":2})j");
        EXPECT_TRUE(c->is_capturing());
        c->stop_capture("S");
        settle();
    }
}

// The page's start is recorded as it arrives. A stop, cancel or discard sent
// after it whose task runs before the start's finds that record and ends the
// start before it reaches the device; the next start is admitted as the first
// recording of the session.
TEST_F(ControllerFixture, ARequestSentAfterTheStartEndsItBeforeItsTaskRuns) {
    enum class Request { Stop, Cancel, Discard };
    struct Case {
        const char* name;
        Request request;
        const char* answer;  // of the stop or the cancel
    };
    const std::string never = dump(dto::StopCaptureDto::stopped_before_start().to_json());
    for (const Case& k :
         {Case{"stop", Request::Stop, never.c_str()}, Case{"cancel", Request::Cancel, R"j({"kind":"alreadyDeleted"})j"},
          Case{"discard", Request::Discard, nullptr}}) {
        SCOPED_TRACE(k.name);
        reset();
        auto request = c->request_start("S");
        auto other = c->request_start("T");  // another session's start is left alone
        switch (k.request) {
            case Request::Stop: EXPECT_EQ(dump(c->stop_capture("S").to_json()), k.answer); break;
            case Request::Cancel: EXPECT_EQ(dump(c->cancel_capture("S").to_json()), k.answer); break;
            case Request::Discard: {
                auto d = c->discard_and_retain_unresolved("S");
                EXPECT_TRUE(d && !*d) << (d ? "an authority for a start that never began" : d.error());
                break;
            }
        }
        auto started =
            c->start_capture("S", hw, capture::kMicEncoderConfig, native::CaptureFeed::create(false), request);
        EXPECT_EQ(dump(started.to_json()), R"j({"kind":"superseded"})j");
        EXPECT_EQ(hw->builds, 0);
        EXPECT_FALSE(c->is_capturing());
        EXPECT_EQ(dump(c->get_resolution("S").to_json()), never);
        {
            std::lock_guard lk(ctx->sessions_mu);
            EXPECT_TRUE(ctx->sessions.empty());  // no label taken, nothing handed to the lifecycle
        }

        auto t = c->start_capture("T", hw, capture::kMicEncoderConfig, native::CaptureFeed::create(false), other);
        EXPECT_EQ(dump(t.to_json()), R"j({"kind":"recording","sessionId":"T","epoch":1})j");
        spawner->run_next("mic-attach-worker");
        c->stop_capture("T");
        settle();
        auto next = c->start_capture("S", hw, capture::kMicEncoderConfig, native::CaptureFeed::create(false),
                                     c->request_start("S"));
        EXPECT_EQ(dump(next.to_json()), R"j({"kind":"recording","sessionId":"S","epoch":2})j");
        {
            std::lock_guard lk(ctx->sessions_mu);
            EXPECT_TRUE(ctx->sessions.contains("S-mic-1"));
        }
        // a stop once the start has taken its slot ends the recording itself
        EXPECT_EQ(dump(c->stop_capture("S").to_json()), dump(dto::StopCaptureDto::provisional().to_json()));
        EXPECT_FALSE(c->is_capturing());
        settle();
    }
}

// While a session's recording is being constructed, a second start of the same
// session is refused without taking a number; a start that does not go live
// leaves the session's earlier recording reachable.
TEST_F(ControllerFixture, StartsBesideAConstruction) {
    start("S");
    spawner->run_next("mic-attach-worker");
    c->stop_capture("S");  // S-mic-0 is still resolving
    HoldPoint held;
    hw->on_build = [&] { held.hold(); };
    hw->error = BuildError{"no such device", true};
    std::optional<dto::StartCaptureDto> started;
    std::thread starter([&] { started.emplace(start("S")); });
    held.wait_reached();
    EXPECT_EQ(dump(start("S").to_json()), R"j({"kind":"refused","reason":"constructionBusy"})j");
    held.release();
    starter.join();
    EXPECT_EQ(dump(started->to_json()),
              R"j({"kind":"failedUnverified","detail":"recording construction was disposed before it went live"})j");
    settle();
    const std::string kept = dump(c->get_resolution("S").to_json());
    EXPECT_NE(kept.find(R"j("path":"/tmp/x/S-mic-0.webm")j"), std::string::npos) << kept;
    hw->on_build = nullptr;
    hw->error.reset();
    EXPECT_EQ(start("S").kind, dto::StartCaptureDto::Kind::Recording);
    std::lock_guard lk(ctx->sessions_mu);
    EXPECT_EQ(ctx->sessions.count("S-mic-1"), 1u);
    EXPECT_EQ(ctx->sessions.count("S-mic-2"), 1u);
    EXPECT_EQ(ctx->sessions.count("S-mic-3"), 0u);
}

TEST_F(ControllerFixture, StaleEpochsTouchNothing) {
    auto rec = start("S");
    auto feed = native::CaptureFeed::create(false);
    EXPECT_FALSE(c->attach_capture_feed("S", rec.epoch + 1, feed));
    EXPECT_TRUE(c->attach_capture_feed("S", rec.epoch, feed));
    EXPECT_EQ(c->live_capture_feed("S", rec.epoch), feed);
    EXPECT_FALSE(c->stop_capture_if_epoch("S", rec.epoch + 1));
    EXPECT_EQ(capture::set_mic_capture_muted(*c, nullptr, "S", rec.epoch + 1, true).error(),
              "no live microphone capture for this session and epoch");
    EXPECT_TRUE(capture::set_mic_capture_muted(*c, nullptr, "S", rec.epoch, true).has_value());
    EXPECT_TRUE(c->is_capturing());
    // stop with an older epoch answers the current recording's record
    EXPECT_EQ(dump(capture::stop_mic_capture(*c, "S", rec.epoch + 1).to_json()),
              dump(dto::StopCaptureDto::provisional().to_json()));
    EXPECT_TRUE(c->is_capturing());
    EXPECT_TRUE(c->stop_capture_if_epoch("S", rec.epoch));
    EXPECT_EQ(c->live_capture_feed("S", rec.epoch), nullptr);
    EXPECT_FALSE(c->attach_capture_feed("S", rec.epoch, feed));
    EXPECT_EQ(capture::set_mic_capture_muted(*c, nullptr, "S", rec.epoch, false).error(),
              "no live microphone capture for this session and epoch");
    EXPECT_EQ(capture::set_mic_capture_muted(*c, nullptr, "", rec.epoch, false).error(),
              tv::session::validate_session_id("").error());
}

TEST_F(ControllerFixture, MonitorAndCapture) {
    EXPECT_TRUE(c->start_monitor(hw).has_value());
    EXPECT_TRUE(c->start_monitor(hw).has_value());  // retires the first
    settle();
    // a capture start ends the monitor, also when the start is refused
    ctx->registry->latch_long_running();
    start("S");
    settle();
    EXPECT_TRUE(std::holds_alternative<coord::Idle>(ctx->coordinator->state()));
    EXPECT_EQ(c->start_monitor(hw).error(), "mic monitor could not acquire the audio device");

    SetUp();
    start("S");
    EXPECT_EQ(c->start_monitor(hw).error(), "cannot start mic monitor while capture is active");
    c->stop_capture("S");
    settle();
    hw->error = BuildError{"no such device", true};
    EXPECT_EQ(c->start_monitor(hw).error(), "mic monitor construction was superseded");
}

TEST_F(ControllerFixture, CancelAndDiscard) {
    EXPECT_EQ(dump(c->cancel_capture("S").to_json()),
              R"j({"kind":"failedToSchedule","detail":"no capture in progress for this session"})j");
    start("S");
    spawner->run_next("mic-attach-worker");
    EXPECT_EQ(dump(c->cancel_capture("S").to_json()), R"j({"kind":"deletionPending"})j");
    settle();
    EXPECT_EQ(dump(c->cancel_capture("S").to_json()), R"j({"kind":"alreadyDeleted"})j");
    EXPECT_EQ(c->discard_and_retain_unresolved("S").value(), std::nullopt);  // resolved: nothing
    EXPECT_EQ(c->discard_and_retain_unresolved("nobody").value(), std::nullopt);

    start("T");
    spawner->run_next("mic-attach-worker");
    auto authority = c->discard_and_retain_unresolved("T");
    ASSERT_TRUE(authority && *authority);
    EXPECT_EQ((*authority)->label, "T-mic-1");
    EXPECT_EQ(DiscardAuthorityTicket((*authority)->cell).wait_verified_with(1, std::chrono::milliseconds(0)).error(),
              "Timed out waiting for microphone deletion authority");
    settle();
    EXPECT_TRUE(std::move(**authority).wait_verified().has_value());
}

TEST_F(ControllerFixture, WaitVerifiedOutcomes) {
    auto cell = std::make_shared<ResolvedCell>("L");
    // zero reads fail at once, without reading
    EXPECT_EQ(DiscardAuthorityTicket(cell).wait_verified_with(0, std::chrono::hours(1)).error(),
              "Timed out waiting for microphone deletion authority");
    TerminalResolution kept;
    kept.kind = ResolutionKind::Kept;
    kept.evidence = evidence::Path{"/x"};
    cell->publish(PublishPermit{"L"}, kept);
    EXPECT_EQ(DiscardAuthorityTicket(cell).wait_verified_with(3, std::chrono::milliseconds(0)).error(),
              "Microphone deletion authority did not verify deletion");
}

TEST_F(ControllerFixture, SelectedDevice) {
    EXPECT_EQ(c->selected_device(), std::nullopt);
    c->select_device("dev-1");
    EXPECT_EQ(c->selected_device(), "dev-1");
    EXPECT_TRUE(capture::select_mic_device(*c, "").has_value());
    EXPECT_EQ(c->selected_device(), std::nullopt);
}

TEST(LiveConfirmation, LostVersusTimedOut) {
    auto feed = native::CaptureFeed::create(false);
    EXPECT_EQ(capture::wait_for_live_confirmation(*feed, std::chrono::milliseconds(30)),
              capture::LiveConfirmation::TimedOut);
    feed->mark_lost_and_drop();
    EXPECT_EQ(capture::wait_for_live_confirmation(*feed, std::chrono::hours(1)), capture::LiveConfirmation::Lost);
}

}  // namespace
