/*
 * Checks how deadlines tied to a generation are kept, fired and removed, and how a context judges
 * whether its watchdog is alive. Most tests start no watchdog thread: they move a manual clock and
 * call tick_once() themselves, so the moment of firing is exact. The later ones run a real thread
 * against the same manual clock and wait for its effect. Results are read from the coordinator's
 * state, the registry's latch, the number of deadlines left and the callbacks that ran.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "mic/lifecycle_context.hpp"
#include "support/report_endpoint.hpp"

using namespace tv::mic::lifecycle;
using namespace tv::mic::testing;

namespace {

// ManualPorts supplies the clock, the spawner and the options, which outlast a single context. A
// test may therefore replace ctx midway, and due times are taken relative to the clock's current
// value.
struct WatchdogFixture : ::testing::Test, ManualPorts {
    std::shared_ptr<Ctx> ctx;
    void SetUp() override { ctx = make(Timings{}); }
    // Without a spawner argument the one from manual_options() stays in place, and by default no
    // watchdog thread is started.
    std::shared_ptr<Ctx> make(Timings t, std::shared_ptr<Spawn> sp = nullptr, bool start = false) {
        CtxOptions o = manual_options();
        if (sp) o.spawner = sp;
        o.timings = t;
        o.start_watchdog = start;
        return Ctx::create(std::move(o));
    }
    // Takes a construct lease and returns its generation, which is 1 on a fresh context.
    std::uint64_t lease() { return ctx->coordinator->acquire_construct(0)->generation; }
};

TEST_F(WatchdogFixture, EachHardwareDeadlineFiresOnTheClock) {
    struct Case {
        WatchdogKind kind;
        bool commit_first;   // Build: commit before the deadline passes
        bool dispose_first;  // Join: the generation is being disposed of
        CoordState expect;
    };
    // A Build deadline wedges only a generation that was not committed in time; after a commit it
    // expires without effect. A Join deadline wedges whether or not disposal has begun.
    const std::vector<Case> cases = {
        {WatchdogKind::Build, false, false, coord::Wedged{"Build watchdog fired", 1}},
        {WatchdogKind::Build, true, false, coord::Committed{1}},
        {WatchdogKind::Join, true, true, coord::Wedged{"Join watchdog fired", 1}},
        {WatchdogKind::Join, false, false, coord::Wedged{"Join watchdog fired", 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(watchdog_kind_name(c.kind));
        // A new context for each case brings the generation back to 1, the number the expected
        // states are written with.
        ctx = make(Timings{});
        const auto g = lease();
        const auto due = clock->peek() + 30000;
        ctx->watchdog->register_deadline(g, c.kind, due);
        if (c.commit_first) ctx->coordinator->commit(g);
        if (c.dispose_first) ctx->coordinator->begin_disposal(g);
        // One millisecond early nothing may fire; at the due time itself the deadline counts as
        // reached.
        clock->set(due - 1);
        ctx->watchdog->tick_once();
        EXPECT_EQ(ctx->watchdog->deadline_count(), 1u);
        clock->set(due);
        ctx->watchdog->tick_once();
        // The deadline is used up even in the committed case, where firing changes nothing.
        EXPECT_EQ(ctx->watchdog->deadline_count(), 0u);
        EXPECT_EQ(ctx->coordinator->state(), c.expect);
    }
}

TEST_F(WatchdogFixture, AttachCallbackRunsOnceAndDisarmRemovesIt) {
    int runs = 0;
    auto guard = ctx->watchdog->register_attach(5, clock->peek() + 30000, [&] { ++runs; });
    ctx->watchdog->register_attach(6, clock->peek() + 30000, [&] { throw std::runtime_error("x"); });
    auto removed = ctx->watchdog->register_attach(5, clock->peek() + 10, [&] { runs += 100; });
    // Both guards of generation 5 are still held here, so it is disarm() and not a dropped guard
    // that removes the deadlines. Had they stayed, runs would end at 102 instead of 1.
    ctx->watchdog->disarm(5);  // removes both deadlines of generation 5
    auto again = ctx->watchdog->register_attach(7, clock->peek() + 30000, [&] { ++runs; });
    clock->advance(30000);
    ctx->watchdog->tick_once();  // the throwing callback does not stop the others
    // A second tick at the same time shows that a fired callback is not run again.
    ctx->watchdog->tick_once();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ctx->watchdog->deadline_count(), 0u);
}

TEST_F(WatchdogFixture, ThrowingCallbackReachesErrorReporting) {
    auto guard =
        ctx->watchdog->register_attach(6, clock->peek() + 10, [] { throw std::runtime_error(tv::test::kSecretText); });
    clock->advance(10);
    // The exception has to be caught inside tick_once() and turned into a report; if it escaped,
    // it would fail the test here.
    auto reports = tv::test::reports_of([&] { ctx->watchdog->tick_once(); });
    ASSERT_EQ(reports.size(), 1u);
    tv::test::expect_caught_failure_report(reports[0], "mic-watchdog callback", tv::test::kSecretPart);
    // A callback that throws still uses up its deadline, so it is not retried on the next tick.
    EXPECT_EQ(ctx->watchdog->deadline_count(), 0u);
}

TEST_F(WatchdogFixture, AttachGuardDropRemovesItsDeadline) {
    int runs = 0;
    {
        auto guard = ctx->watchdog->register_attach(1, clock->peek() + 10, [&] { ++runs; });
        EXPECT_EQ(ctx->watchdog->deadline_count(), 1u);
    }
    // Well past the due time of 10, so only the dropped guard can explain that the callback did
    // not run.
    clock->advance(100);
    ctx->watchdog->tick_once();
    EXPECT_EQ(runs, 0);
}

TEST_F(WatchdogFixture, FinalizerGuardLatchesWhenDroppedLate) {
    struct Case {
        const char* name;
        std::uint64_t advance;
        bool tick_before_drop;
        bool latched;
    };
    // With the default timings the limit is 30000 ms and is already late when reached: 29999
    // passes and 30000 latches. The middle case shows that dropping the guard checks the time
    // itself, without waiting for a tick.
    const std::vector<Case> cases = {
        {"dropped in time", 29999, false, false},
        {"dropped after due, before the watchdog ticked", 30000, false, true},
        {"dropped after the deadline fired", 31000, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx = make(Timings{});
        {
            // The guard lives in an inner scope so that it is dropped before the checks below.
            auto guard = ctx->watchdog->register_finalizer();
            clock->advance(c.advance);
            if (c.tick_before_drop) ctx->watchdog->tick_once();
        }
        EXPECT_EQ(ctx->watchdog->deadline_count(), 0u);
        EXPECT_EQ(ctx->registry->is_latched(), c.latched);
    }
}

TEST_F(WatchdogFixture, LivenessOfTheWatchdog) {
    // fresh heartbeat: alive without probing
    EXPECT_FALSE(ctx->wedged_or_dead());

    // a watchdog that never ticks: noticed at the probe, its due deadline is
    // carried out by the caller
    Timings t;
    // No thread is there to answer the probe, so the limit is kept short.
    t.liveness_probe_ms = 20;
    ctx = make(t);
    int runs = 0;
    auto guard = ctx->watchdog->register_attach(1, clock->peek() + 100, [&] { ++runs; });
    // One millisecond beyond the allowed age makes the heartbeat stale and forces the probe. It
    // also takes the clock past the deadline set at 100.
    clock->advance(t.heartbeat_max_age_ms + 1);
    EXPECT_TRUE(ctx->wedged_or_dead());
    EXPECT_EQ(runs, 1);

    // a stopped watchdog
    ctx = make(Timings{});
    ctx->watchdog->stop();
    EXPECT_TRUE(ctx->wedged_or_dead());

    // a wedged coordinator
    ctx = make(Timings{});
    const auto g = lease();
    ctx->coordinator->wedge(g, "x");
    // The clock has not moved since this context was made, so the answer comes from the wedged
    // coordinator and not from a stale heartbeat.
    EXPECT_TRUE(ctx->wedged_or_dead());
}

TEST_F(WatchdogFixture, AStaleButLivingWatchdogIsJudgedAlive) {
    Timings t;
    t.watchdog_tick_ms = 20;
    t.liveness_probe_ms = 60000;  // generous: the thread must tick once when woken
    ctx = make(t, std::make_shared<ThreadSpawner>(), true);
    // The manual clock jumps past the heartbeat's age although the thread is running. The probe
    // has to wake it and see a tick before judging.
    clock->advance(t.heartbeat_max_age_ms + 10);
    EXPECT_FALSE(ctx->wedged_or_dead());
}

TEST_F(WatchdogFixture, RealThreadCarriesOutDeadlines) {
    Timings t;
    t.watchdog_tick_ms = 0;  // ticks every millisecond
    ctx = make(t, std::make_shared<ThreadSpawner>(), true);
    const auto g = lease();
    // Due at the current time, so the thread can carry it out without the clock being moved.
    ctx->watchdog->register_deadline(g, WatchdogKind::Build, clock->peek());
    while (!ctx->coordinator->is_wedged()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ctx->coordinator->state(), CoordState(coord::Wedged{"Build watchdog fired", g}));
}

// With nothing to watch the thread does not wake periodically (an idle program
// stays idle); the first deadline wakes it and is carried out on the clock.
TEST_F(WatchdogFixture, AnIdleWatchdogSleepsUntilADeadlineComes) {
    Timings t;
    t.watchdog_tick_ms = 0;  // ticks every millisecond while it watches
    ctx = make(t, std::make_shared<ThreadSpawner>(), true);
    while (ctx->watchdog->ticks() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken after the first tick, so the thread is known to have started before its idleness is
    // measured.
    const auto idle_ticks = ctx->watchdog->ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Ticking every millisecond, the thread would have raised the count many times over in these
    // 50 ms.
    EXPECT_EQ(ctx->watchdog->ticks(), idle_ticks);

    const auto g = lease();
    // Registered while the thread sleeps and not yet due; the clock then moves exactly to the due
    // time.
    ctx->watchdog->register_deadline(g, WatchdogKind::Build, clock->peek() + 10);
    clock->advance(10);
    while (!ctx->coordinator->is_wedged()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ctx->coordinator->state(), CoordState(coord::Wedged{"Build watchdog fired", g}));
}

TEST_F(WatchdogFixture, RefusedWatchdogThreadFailsCreation) {
    // The refusing spawner is passed with start set, so creating the context needs a thread it
    // cannot get and must throw instead of returning a context without a watchdog.
    spawner->refuse_all(true);
    try {
        make(Timings{}, spawner, true);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "spawn watchdog");
    }
}

TEST_F(WatchdogFixture, OperationIdsCountFromOne) {
    // SetUp() makes a fresh context for each test, so the first id is 1 whatever other tests have
    // drawn.
    EXPECT_EQ(ctx->next_op_id(), 1u);
    EXPECT_EQ(ctx->next_op_id(), 2u);
    EXPECT_EQ(op_id_debug(42), "OpId(42)");
}

}  // namespace
