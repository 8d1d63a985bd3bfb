/*
 * Drives capture sessions from construction to their published resolution and checks what becomes
 * of the hardware lease, the registry places, the stream and the finalizer. Construction normally
 * returns with the attach still queued, and a stop queues the stream's disposal and a terminal
 * worker, or a waiter if the plane is not attached yet. The spawner holds these jobs by name, so
 * each test picks the order in which they run, or moves them to real threads where one has to wait
 * for another. Time is the manual clock's, and the watchdog acts when a test ticks it. Table tests
 * rebuild context and fakes for every row.
 */
#include <gtest/gtest.h>

#include <thread>

#include "session_fakes.hpp"
#include "support/report_endpoint.hpp"

using namespace tv::mic::lifecycle;
using namespace tv::mic::testing;

namespace {

const tv::encoder::EncoderConfig kConfig{960, 48000, 64000, 1};

struct SessionFixture : ::testing::Test, LifecyclePorts {
    std::function<void(const char*)> hook;
    std::shared_ptr<Ctx> ctx;

    void SetUp() override {
        // As many samples taken in as forwarded, so the bridge shows no loss.
        bridges->script->integrity.ingest_samples = 48000;
        // Of the 48000 samples 47000 count as encoded, and such a recording is still kept.
        CtxOptions o = fake_options(47000);
        // The context takes its hook once, at creation. Going through the member lets a test set
        // or clear its own hook afterwards.
        o.step_hook = [this](const char* point) {
            if (hook) hook(point);
        };
        ctx = Ctx::create(std::move(o));
    }
    // Drops the jobs that a test left queued while the fixture, which the step hook points to,
    // still exists.
    void TearDown() override { spawner->clear(); }
    // A fresh context with fresh fakes (for tables of cases).
    void reset() {
        // The fakes are renewed first because SetUp writes its figures into their scripts and
        // passes them to the new context. This replaces the ports alone, so the hook has to be
        // cleared separately.
        renew_ports();
        hook = nullptr;
        SetUp();
    }

    // Constructs on the calling thread, so a test that expects the construction to wait must call
    // this from a thread of its own.
    ConstructOutcome start(const std::string& label = "S-mic-0") {
        return construct_capture_session(ctx, label, hw, kConfig);
    }
    // Empty as long as nothing has been published for the label.
    std::optional<TerminalResolution> resolution(const std::string& label = "S-mic-0") {
        return ctx->session_authority(label)->cell->get();
    }
    bool idle() { return std::holds_alternative<coord::Idle>(ctx->coordinator->state()); }
    // A recording whose plane is attached.
    ConstructOutcome attached(const std::string& label = "S-mic-0") {
        auto out = start(label);
        EXPECT_EQ(out.kind, ConstructKind::AttachPending);
        EXPECT_TRUE(spawner->run_next("mic-attach-worker"));
        return out;
    }
    // Stops the recording and runs the work that the stop started.
    void stop_and_settle(const std::string& label = "S-mic-0") {
        stop_session(ctx, label);
        // The disposal has to run first: the terminal worker waits for the stream's shutdown, and
        // on a single thread that shutdown would be queued behind the wait.
        spawner->run_next("mic-stream-disposal");
        spawner->run_next("mic-terminal-worker");
    }
};

TEST_F(SessionFixture, RecordingIsKeptAndEverythingIsReleased) {
    auto out = attached();
    ASSERT_TRUE(out.live);
    EXPECT_EQ(out.live->epoch(), 1u);
    EXPECT_EQ(ctx->session_authority("S-mic-0")->phase.index(), 2u);  // installed
    EXPECT_EQ(resolution(), std::nullopt);
    stop_and_settle();
    auto r = resolution();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, ResolutionKind::Kept);
    EXPECT_EQ(r->disposal, Disposal::Settled);
    EXPECT_EQ(r->evidence, ArtifactEvidence(evidence::Path{"/tmp/x/S-mic-0.webm"}));
    EXPECT_EQ(r->label, "S-mic-0");
    EXPECT_EQ(r->epoch, 1u);
    EXPECT_EQ(r->op, 3u);  // construct 1, plane 2, terminal 3
    EXPECT_EQ(r->cancel_seen, 0);
    EXPECT_EQ(r->encoder_report, factory->script->summary);
    EXPECT_EQ(bridges->script->seals, 1);
    // A recording counts as kept only after the store has verified its file, here once.
    EXPECT_EQ(store->verified.size(), 1u);
    EXPECT_TRUE(idle());
    // All three members must be gone, or the start below would find less room.
    EXPECT_EQ(ctx->registry->member_count(), 0u);
    EXPECT_EQ(hw->script->shutdowns, 1);
    // the next start gets the next epoch
    auto next = attached("S-mic-1");
    ASSERT_TRUE(next.live);
    EXPECT_EQ(next.live->epoch(), 2u);
}

// The stream's shutdown hands on the recording's last samples, so the bridge is
// sealed only once that shutdown is over; a shutdown that hangs holds the
// recording's end no longer than its join deadline, whether the watchdog wedges
// the hardware then or not.
TEST_F(SessionFixture, TheBridgeIsSealedAfterTheStreamsShutdownOrItsJoinDeadline) {
    enum class End { ShutdownReturns, WatchdogFires, DeadlineWithoutWatchdog };
    struct Case {
        const char* name;
        End end;
        std::size_t lease_at_seal;  // index in CoordState
    };
    // The last number is the lease's state seen from inside seal(): 0 is idle, as the shutdown is
    // over; 4 is wedged; 3 is still disposing, as neither the shutdown nor the watchdog has ended
    // it.
    for (const auto& c : {Case{"shutdown returns", End::ShutdownReturns, 0},
                          Case{"join deadline, watchdog wedges", End::WatchdogFires, 4},
                          Case{"join deadline, watchdog silent", End::DeadlineWithoutWatchdog, 3}}) {
        reset();
        std::optional<std::size_t> at_seal;
        bridges->script->on_seal = [&] { at_seal = ctx->coordinator->state().index(); };
        // Holds the stream's shutdown until release() is called.
        hw->script->block = true;
        attached();
        stop_session(ctx, "S-mic-0");
        // Both jobs are taken out to run on real threads, because the blocked shutdown and the
        // terminal worker waiting for it have to be under way together.
        auto disposal = spawner->take("mic-stream-disposal");
        auto terminal = spawner->take("mic-terminal-worker");
        ASSERT_TRUE(disposal && terminal) << c.name;
        std::thread shutting(std::move(*disposal));
        std::thread ending(std::move(*terminal));
        switch (c.end) {
            case End::ShutdownReturns:
                // The pause gives a terminal worker that does not wait for the shutdown time to
                // seal too early, which would show as a state other than 0. A slow machine cannot
                // make the check fail.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the terminal would seal here
                hw->script->release();
                break;
            case End::WatchdogFires:
                // Brings the clock to the deadline, and the tick then lets the watchdog wedge the
                // lease, which frees the terminal worker from its wait.
                clock->advance(ctx->timings.join_deadline_ms);
                ctx->watchdog->tick_once();
                break;
            // Every clock read now adds 1000, so the terminal worker's own wait runs past the join
            // deadline without a tick.
            case End::DeadlineWithoutWatchdog: clock->set_step(1000); break;
        }
        // The terminal worker is joined before the release: in the two deadline cases it has to
        // finish while the shutdown still hangs. Only then is the shutdown let go, so that its
        // thread can end.
        ending.join();
        hw->script->release();
        shutting.join();
        EXPECT_EQ(at_seal, c.lease_at_seal) << c.name;
        auto r = resolution();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->kind, ResolutionKind::Kept) << c.name;
        // Passing the deadline must not lead to a second shutdown of the same stream.
        EXPECT_EQ(hw->script->shutdowns, 1) << c.name;
    }
}

TEST_F(SessionFixture, StopBeforeTheBuildWhileWaitingForTheLease) {
    auto other = ctx->coordinator->acquire_construct(0);  // someone else holds the hardware
    ASSERT_TRUE(other);
    std::optional<ConstructOutcome> out;
    std::thread t([&] { out.emplace(start()); });
    auto authority = ctx->session_authority("S-mic-0");
    // Waits until the construction has registered itself, so that the stop meets a session under
    // way. The lock is released on each pass, which gives the other thread its chance to change
    // the phase.
    for (;;) {
        std::lock_guard lk(authority->phase_mu);
        if (std::holds_alternative<phase::Constructing>(authority->phase)) break;
    }
    stop_session(ctx, "S-mic-0");
    // Hands the hardware to the waiting construction, which must notice the stop, build nothing
    // and give the lease back.
    ctx->coordinator->dispose_construct(other->generation, std::nullopt);
    t.join();
    EXPECT_EQ(out->kind, ConstructKind::Superseded);
    EXPECT_EQ(hw->builds, 0);
    EXPECT_TRUE(idle());
    EXPECT_EQ(ctx->registry->member_count(), 0u);
    EXPECT_EQ(start().kind, ConstructKind::StoppedBeforeStart);  // a stopped label never constructs again
}

TEST_F(SessionFixture, StopDuringOrAfterTheBuildShutsTheStreamDown) {
    struct Case {
        const char* name;
        // Chooses where the stop comes from: inside the hardware's build, or from the step hook
        // once the build has returned.
        bool during_build;
        const char* disposal_thread;
    };
    for (const Case& c : {Case{"during build", true, "mic-construct-disposal"},
                          Case{"between build and install", false, "mic-stream-disposal"}}) {
        SCOPED_TRACE(c.name);
        reset();
        const std::string label = "S-mic-stop";
        hw->on_build = c.during_build ? std::function<void()>([&] { stop_session(ctx, label); }) : nullptr;
        hook =
            c.during_build ? nullptr : std::function<void(const char*)>([&](const char*) { stop_session(ctx, label); });
        auto out = start(label);
        EXPECT_EQ(out.kind, ConstructKind::Superseded);
        EXPECT_FALSE(out.live);
        // The stop is noticed before any artifact is made, so there is no file to clean up.
        EXPECT_EQ(factory->creates, 0);
        // The lease stays taken until the disposal job has shut the stream down; releasing it
        // earlier would let another start open the device too soon.
        EXPECT_FALSE(idle());
        ASSERT_TRUE(spawner->run_next(c.disposal_thread));
        EXPECT_EQ(hw->script->shutdowns, 1);
        EXPECT_TRUE(idle());
        EXPECT_EQ(ctx->registry->member_count(), 0u);
        // The session was never installed, so there is no recording to resolve.
        EXPECT_EQ(resolution(label), std::nullopt);
        // Both functions refer to label, which ends with this pass of the loop.
        hw->on_build = nullptr;
        hook = nullptr;
    }
}

TEST_F(SessionFixture, StopBetweenInstallAndAttachFinishesThroughTheWaiter) {
    auto out = start();
    EXPECT_EQ(out.kind, ConstructKind::AttachPending);
    stop_session(ctx, "S-mic-0");
    // The attach worker still has the plane, so the stop cannot end the recording itself and
    // leaves that to a waiter.
    EXPECT_EQ(spawner->pending("mic-capture-waiter"), 1u);
    ASSERT_TRUE(spawner->run_next("mic-attach-worker"));  // the plane is given back
    ASSERT_TRUE(spawner->run_next("mic-stream-disposal"));
    // Runs last because it needs what the two jobs before it deliver: the plane and the finished
    // shutdown.
    ASSERT_TRUE(spawner->run_next("mic-capture-waiter"));
    auto r = resolution();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, ResolutionKind::Kept);
    EXPECT_EQ(ctx->registry->member_count(), 0u);
    EXPECT_TRUE(idle());
}

// Each row changes one thing about a recording that would otherwise be kept, then stops it and
// compares the whole resolution.
TEST_F(SessionFixture, TerminalOutcomes) {
    struct Case {
        const char* name;
        std::function<void(SessionFixture&)> setup;
        bool cancel;
        ResolutionKind kind;
        Disposal disposal;
        ArtifactEvidence evidence;
        bool verified;
        bool latched;
    };
    const ArtifactEvidence path = evidence::Path{"/tmp/x/S-mic-0.webm"};
    // Rows with InFlightTask leave the finalizer in quarantine, while MetadataOnly rows have let
    // go of it and merely name a file that nobody vouches for. Zero samples and 48001 against
    // 48000 forwarded are the two ends of the timeline check. A drain that never finishes is the
    // one row that also latches the registry.
    const std::vector<Case> cases = {
        {"kept", [](auto&) {}, false, ResolutionKind::Kept, Disposal::Settled, path, false, false},
        {"zero samples", [](auto& f) { f.factory->script->summary.timeline_samples = 0; }, false,
         ResolutionKind::Unverified, Disposal::MetadataOnly, path, false, false},
        {"encoder timeline longer than forwarded", [](auto& f) { f.factory->script->summary.timeline_samples = 48001; },
         false, ResolutionKind::Unverified, Disposal::MetadataOnly, path, false, false},
        {"encoder error", [](auto& f) { f.factory->script->summary.error = "disk full"; }, false,
         ResolutionKind::Unverified, Disposal::MetadataOnly, path, false, false},
        {"kept file no longer verifies", [](auto& f) { f.store->verify_error = "kept artifact no longer resolves"; },
         false, ResolutionKind::Unverified, Disposal::MetadataOnly, path, false, false},
        {"finish fails abnormally", [](auto& f) { f.factory->script->finish_throws = true; }, false,
         ResolutionKind::Unverified, Disposal::MetadataOnly, path, false, false},
        {"identity cannot be read", [](auto& f) { f.factory->script->identity_throws = true; }, false,
         ResolutionKind::Unverified, Disposal::InFlightTask, path, false, false},
        {"drain never finishes", [](auto& f) { f.bridges->script->drains = false; }, false, ResolutionKind::Unverified,
         Disposal::InFlightTask, path, false, true},
        {"cancelled", [](auto&) {}, true, ResolutionKind::Deleted, Disposal::Settled, evidence::NoArtifact{}, true,
         false},
        {"cancelled but the file cannot be removed", [](auto& f) { f.store->delete_error = "unlink failed"; }, true,
         ResolutionKind::Unverified, Disposal::MetadataOnly, path, false, false},
        {"cancelled and abort fails abnormally", [](auto& f) { f.factory->script->abort_throws = true; }, true,
         ResolutionKind::Unverified, Disposal::MetadataOnly, path, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.setup(*this);
        auto live = attached();
        stop_session(ctx, "S-mic-0");
        if (c.cancel) {
            // The stop has created the terminal operation but its worker has not run, so the
            // deletion can still be scheduled. The worker then aborts the finalizer and does not
            // finish it.
            EXPECT_EQ(request_cancel(ctx, "S-mic-0"), CancelAck(cancel_ack::DeletionPending{}));
        }
        spawner->run_next("mic-stream-disposal");
        ASSERT_TRUE(spawner->run_next("mic-terminal-worker"));
        auto r = resolution();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kind, c.kind);
        EXPECT_EQ(r->disposal, c.disposal);
        EXPECT_EQ(r->evidence, c.evidence);
        EXPECT_EQ(r->deletion_verified, c.verified);
        EXPECT_EQ(r->cancel_seen, c.cancel ? 1 : 0);
        EXPECT_EQ(ctx->registry->is_latched(), c.latched);
        // The latch itself was checked just above, so this adds that no row leaves the context
        // wedged or dead without a latch.
        EXPECT_EQ(ctx->wedged_or_dead() || ctx->registry->is_latched(), c.latched);
        const bool retained = c.disposal == Disposal::InFlightTask;
        EXPECT_EQ(ctx->registry->retained_count(), retained ? 1u : 0u);
        EXPECT_EQ(factory->script->destroyed, retained ? 0 : 1);  // the finalizer is kept, never dropped
        // The finalizer is ended exactly once, by finish or by abort, even if that call throws. In
        // the two named rows it is set aside before either is called.
        EXPECT_EQ(
            factory->script->finishes + factory->script->aborts,
            c.name == std::string("drain never finishes") || c.name == std::string("identity cannot be read") ? 0 : 1);
        if (c.latched) {
            EXPECT_EQ(start("S-mic-9").kind, ConstructKind::Refused);
        }
        if (c.name == std::string("cancelled")) {
            EXPECT_EQ(store->deleted.size(), 1u);
            // Asking again after a verified deletion is answered from the published resolution.
            EXPECT_EQ(request_cancel(ctx, "S-mic-0"), CancelAck(cancel_ack::AlreadyDeleted{}));
        }
    }
}

TEST_F(SessionFixture, CancelRequestsAgainstTheDecision) {
    EXPECT_EQ(request_cancel(ctx, "nobody"), CancelAck(cancel_ack::FailedToSchedule{"unknown session"}));
    auto live = attached();
    // A cancel acts on the operation that a stop creates, so a recording that is still running has
    // nothing to cancel.
    EXPECT_EQ(request_cancel(ctx, "S-mic-0"),
              CancelAck(cancel_ack::FailedToSchedule{"session has no active terminal op"}));
    std::optional<CancelAck> during;
    // finish() is called only once the choice to keep has been made, so its hook is the moment
    // between decision and publication.
    factory->script->on_finish = [&] { during = request_cancel(ctx, "S-mic-0"); };
    stop_and_settle();
    EXPECT_EQ(during, CancelAck(cancel_ack::TooLateToDelete{0}));  // decided to keep, not yet published
    EXPECT_EQ(resolution()->kind, ResolutionKind::Kept);
    EXPECT_EQ(request_cancel(ctx, "S-mic-0"), CancelAck(cancel_ack::TooLateToDelete{0}));
    EXPECT_TRUE(store->deleted.empty());
}

TEST_F(SessionFixture, AttachThatHangsPastItsDeadline) {
    auto out = start();
    ASSERT_EQ(out.kind, ConstructKind::AttachPending);
    // A hanging attach is measured against the build deadline, and the tick then stops the session
    // on the watchdog's side.
    clock->advance(ctx->timings.build_deadline_ms);
    ctx->watchdog->tick_once();
    auto authority = ctx->session_authority("S-mic-0");
    {
        std::lock_guard lk(authority->phase_mu);
        EXPECT_TRUE(std::holds_alternative<phase::Stopped>(authority->phase));
    }
    EXPECT_EQ(ctx->registry->class_of(2), MemberClass::QuarantinedMember);  // the plane member
    EXPECT_EQ(spawner->pending("mic-capture-waiter"), 1u);
    // the worker delivers its plane late: refused, it goes to the waiter
    ASSERT_TRUE(spawner->run_next("mic-attach-worker"));
    // The watchdog did not shut the stream down itself: that job is still queued and has to run
    // before the waiter can finish.
    ASSERT_TRUE(spawner->run_next("mic-stream-disposal"));
    ASSERT_TRUE(spawner->run_next("mic-capture-waiter"));
    auto r = resolution();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, ResolutionKind::Kept);
    EXPECT_TRUE(idle());
    // the handle kept by the caller no longer owns anything
    out.live.reset();
    EXPECT_EQ(resolution(), r);
}

TEST_F(SessionFixture, WaiterQuarantinesTheTerminalMemberWhileTheAttachHangs) {
    Timings t;
    start();
    stop_session(ctx, "S-mic-0");
    auto waiter = spawner->take("mic-capture-waiter");
    ASSERT_TRUE(waiter);
    clock->set_step(1000);  // time runs while the waiter waits
    // The waiter needs its own thread because it blocks until the plane comes back. Past its limit
    // it marks terminal member 3 as quarantined but goes on waiting, and the attach worker run
    // below lets it finish.
    std::thread th(std::move(*waiter));
    while (ctx->registry->class_of(3) != MemberClass::QuarantinedMember) std::this_thread::yield();
    EXPECT_EQ(resolution(), std::nullopt);  // unresolved while the attach hangs
    ASSERT_TRUE(spawner->run_next("mic-attach-worker"));
    th.join();
    EXPECT_TRUE(resolution().has_value());
}

TEST_F(SessionFixture, ThreadsThatCannotStart) {
    // the attach runs on the constructing thread
    spawner->refuse("mic-attach-worker");
    // With no thread to be had the attach is done before start returns, so the outcome is Attached
    // and not AttachPending.
    auto out = start();
    EXPECT_EQ(out.kind, ConstructKind::Attached);

    // the terminal worker: its unrun drop publishes, keeping what it held
    spawner->refuse("mic-terminal-worker");
    // The refused job is destroyed without having run, and the resolution is published from there.
    // That is why it can be read right after the stop, with no job run.
    stop_session(ctx, "S-mic-0");
    auto r = resolution();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, ResolutionKind::Unverified);
    // A terminal worker that ran reports 0 or 1 here; 2 stands for one that never did.
    EXPECT_EQ(r->cancel_seen, 2);
    EXPECT_EQ(r->disposal, Disposal::InFlightTask);
    EXPECT_EQ(ctx->registry->class_of(3), MemberClass::QuarantinedMember);
    // Nobody finished or aborted the recording, so its finalizer is kept and not destroyed along
    // with the job.
    EXPECT_EQ(factory->script->destroyed, 0);
}

TEST_F(SessionFixture, CaptureWaiterThatCannotStart) {
    spawner->refuse("mic-capture-waiter");
    start();
    stop_session(ctx, "S-mic-0");
    auto r = resolution();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, ResolutionKind::Unverified);
    // The plane was still with the attach worker when the waiter failed to start, so no file could
    // be named.
    EXPECT_EQ(r->evidence, ArtifactEvidence(evidence::Unknown{}));
    EXPECT_EQ(r->disposal, Disposal::Settled);
    // Nothing has been left behind so far; the latch comes only when the late plane turns up
    // below.
    EXPECT_FALSE(ctx->registry->is_latched());
    // the late plane finds nobody to take it: kept, and the registry latched
    ASSERT_TRUE(spawner->run_next("mic-attach-worker"));
    EXPECT_TRUE(ctx->registry->is_latched());
    EXPECT_EQ(ctx->registry->class_of(2), MemberClass::QuarantinedMember);
    EXPECT_EQ(factory->script->destroyed, 0);
    // The late plane does not change what has already been published.
    EXPECT_EQ(resolution(), r);
}

// Each failure that the lifecycle turns into an outcome also reaches error
// reporting, once, scrubbed.
TEST_F(SessionFixture, CaughtFailuresReachErrorReporting) {
    // Throws a text with a token in it, so that the report can be checked for scrubbing.
    const auto secret = [] { throw std::runtime_error(tv::test::kSecretText); };
    struct Case {
        const char* source;
        std::function<void(SessionFixture&)> setup;
        bool record;  // a recording is attached, then stopped (or cancelled) and settled
        bool cancel;
        bool secret;  // the failure's text carries a token
    };
    const std::vector<Case> cases = {
        {"microphone stream build", [&](auto& f) { f.hw->on_build = secret; }, false, false, true},
        {"microphone encoder finish", [&](auto& f) { f.factory->script->on_finish = secret; }, true, false, true},
        {"microphone artifact identity", [](auto& f) { f.factory->script->identity_throws = true; }, true, false,
         false},
        {"microphone encoder abort", [](auto& f) { f.factory->script->abort_throws = true; }, true, true, false},
        {"microphone stream shutdown", [](auto& f) { f.hw->script->throw_on_shutdown = true; }, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        reset();
        c.setup(*this);
        // The whole run happens inside the call, because the reports are collected while it lasts.
        auto reports = tv::test::reports_of([&] {
            // A failing build never reaches a recording, so this row ends with the outcome of
            // start.
            if (!c.record) {
                EXPECT_EQ(start().kind, ConstructKind::DisposedBeforeLive);
                return;
            }
            auto live = attached();
            stop_session(ctx, "S-mic-0");
            if (c.cancel) request_cancel(ctx, "S-mic-0");
            spawner->run_next("mic-stream-disposal");
            EXPECT_TRUE(spawner->run_next("mic-terminal-worker"));
        });
        // Exactly one: a failure must be neither lost nor reported again further up.
        ASSERT_EQ(reports.size(), 1u);
        tv::test::expect_caught_failure_report(reports[0], c.source, c.secret ? tv::test::kSecretPart : "");
    }
}

// Sorts failures by what they leave behind: nothing, hardware in an unknown state, which wedges
// the lease, or something retained, which latches the registry. The next start shows the effect.
TEST_F(SessionFixture, ConstructionFailures) {
    struct Case {
        const char* name;
        std::function<void(SessionFixture&)> setup;
        ConstructKind kind;
        std::string detail;
        bool latched;
        bool wedged;
    };
    const std::vector<Case> cases = {
        {"clean build error",
         [](auto& f) {
             // The second value says that the failed build left nothing open, so the lease goes
             // back to idle.
             f.hw->error = BuildError{"no device", true};
         },
         ConstructKind::DisposedBeforeLive, "", false, false},
        {"unclean build error",
         [](auto& f) {
             // Here the device may still be half open, so the hardware is wedged and not offered
             // again.
             f.hw->error = BuildError{"half open", false};
         },
         ConstructKind::DisposedBeforeLive, "", false, true},
        {"build fails abnormally", [](auto& f) { f.hw->throws = true; }, ConstructKind::DisposedBeforeLive, "", false,
         true},
        {"artifact cannot be created",
         [](auto& f) { f.factory->error = ArtifactSetupError::failed("create child 'S-mic-0.webm': File exists"); },
         ConstructKind::FailedUnverified, "create child 'S-mic-0.webm': File exists", false, false},
        {"artifact retained",
         [](auto& f) {
             f.factory->error = ArtifactSetupError{ArtifactSetupError::Kind::Quarantined, "x", 0};
             // A file stays behind in the ledger. That, and not the failed creation as such, is
             // what latches the registry, as the row before shows.
             f.factory->retain_evidence = true;
         },
         ConstructKind::FailedUnverified,
         "x [transferred to the bounded quarantine ledger, retained id RetainedArtifactId(0)]", true, false},
        {"bridge thread cannot start", [](auto& f) { f.bridges->fail = true; }, ConstructKind::FailedUnverified,
         "recording bridge worker spawn failed", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.setup(*this);
        auto out = start();
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_EQ(out.detail, c.detail);
        EXPECT_FALSE(out.live);
        // The result is ignored, because rows that fail in the build have no such job.
        spawner->run_next("mic-stream-disposal");  // a session stopped after install
        EXPECT_EQ(ctx->registry->is_latched(), c.latched);
        EXPECT_EQ(ctx->coordinator->is_wedged(), c.wedged);
        if (!c.wedged) {
            EXPECT_TRUE(idle());
        }
        // One shutdown is due exactly when the build returned a stream, that is when it was called
        // and neither failed nor threw.
        EXPECT_EQ(hw->script->shutdowns, hw->builds && !hw->error && !hw->throws ? 1 : 0);
        EXPECT_EQ(resolution(), std::nullopt);
        // Uses another label, since the first one may count as stopped and would then never
        // construct again.
        auto next = start("S-mic-1");
        if (c.latched || c.wedged) {
            EXPECT_EQ(next.kind, ConstructKind::Refused);
            EXPECT_TRUE(next.refusal.restart_required());
        } else {
            // The fakes are still set to fail, so this start fails in the same way. What counts is
            // that it is admitted.
            EXPECT_NE(next.kind, ConstructKind::Refused);
        }
    }
}

TEST_F(SessionFixture, Refusals) {
    auto first = attached();
    auto second = start("S-mic-1");
    EXPECT_EQ(second.kind, ConstructKind::Refused);
    // The code is a plain number taken from one of two enums, and from_lease says which, so both
    // have to be checked.
    EXPECT_FALSE(second.refusal.from_lease);
    EXPECT_EQ(second.refusal.code, static_cast<std::uint8_t>(RegistryRefusal::Busy));
    // the refused label may start later
    stop_and_settle();
    // A refusal does not mark the label as stopped, unlike a stop before the start.
    EXPECT_EQ(start("S-mic-1").kind, ConstructKind::AttachPending);
}

TEST_F(SessionFixture, LeaseRefusals) {
    // Takes the lease directly and leaves the registry empty, so the start passes the registry and
    // is refused by the lease.
    auto g = ctx->coordinator->acquire_construct(0)->generation;
    ctx->coordinator->commit(g);  // a monitor holds the hardware
    // Lets the start's wait for the lease time out on its own clock reads.
    clock->set_step(500);
    auto busy = start("S-mic-0");
    EXPECT_EQ(busy.kind, ConstructKind::Refused);
    EXPECT_TRUE(busy.refusal.from_lease);
    EXPECT_EQ(busy.refusal.code, static_cast<std::uint8_t>(LeaseError::Timeout));
    EXPECT_FALSE(busy.refusal.restart_required());
    // The places reserved before the lease was asked for have been given back.
    EXPECT_EQ(ctx->registry->member_count(), 0u);
}

TEST_F(SessionFixture, LevelMonitor) {
    auto out = construct_session(ctx, "__mic_monitor__0", hw);
    ASSERT_EQ(out.kind, MonitorKind::Installed);
    EXPECT_EQ(out.live->epoch(), 1u);
    // Dropping the handle is what ends a monitor; no stop is called for it.
    out.live.reset();  // retires it
    ASSERT_TRUE(spawner->run_next("mic-stream-disposal"));
    EXPECT_TRUE(idle());
    // A monitor records nothing, so no finalizer is ever asked for.
    EXPECT_EQ(factory->creates, 0);
    EXPECT_EQ(ctx->registry->member_count(), 0u);
    // The latch holds for monitors too, although they make no artifact.
    ctx->registry->latch_long_running();
    auto refused = construct_session(ctx, "__mic_monitor__1", hw);
    EXPECT_EQ(refused.kind, MonitorKind::Refused);
    EXPECT_TRUE(refused.refusal.restart_required());
}

TEST(ResolvedCell, KeepsTheFirstPublication) {
    ResolvedCell cell("L");
    EXPECT_FALSE(cell.get());
    TerminalResolution a;
    a.label = "L";
    a.kind = ResolutionKind::Kept;
    TerminalResolution b = a;
    b.kind = ResolutionKind::Unverified;
    cell.publish(PublishPermit{"L"}, a);
    // A second result for the same label, differing in kind, is ignored, so a late worker cannot
    // change an answer that a caller has already read.
    cell.publish(PublishPermit{"L"}, b);
    EXPECT_EQ(cell.get(), a);
    EXPECT_TRUE(cell.is_resolved());
}

}  // namespace
