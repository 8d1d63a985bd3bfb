/*
 * Puts microphone streams through disposal and checks what each ending leaves in the coordinator,
 * the registry and the watchdog. In the fixture tests a spawn just queues a job, so a test can
 * look at the state between the request and the work, then run the job by name. The script is
 * shared by the test and its fake stream, so the counts stay readable after the stream is
 * destroyed. The last test leaves the clock and spawner options at their defaults and uses real
 * threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes.hpp"
#include "mic/lifecycle_disposal.hpp"

using namespace tv::mic::lifecycle;
using namespace tv::mic::testing;

namespace {

// How the stream's shutdown ends, and the state the hardware is left in.
struct ShutdownCase {
    const char* name;
    std::optional<std::string> error;
    bool throws;
    CoordState expect;
};

struct DisposalFixture : ::testing::Test, ManualPorts {
    std::shared_ptr<FakeStream::Script> script = std::make_shared<FakeStream::Script>();
    std::shared_ptr<Ctx> ctx;

    // Tests that loop over cases call this again. Operation ids and generations restart at 1 with
    // the new context, which the expected values rely on, while the clock and the spawner carry
    // over.
    void SetUp() override { ctx = Ctx::create(manual_options()); }
    void TearDown() override { spawner->clear(); }
    // A fresh context and a stream script that ends as `c` says.
    void restart(const ShutdownCase& c) {
        SetUp();
        script = std::make_shared<FakeStream::Script>();
        script->error = c.error;
        script->throw_on_shutdown = c.throws;
    }

    // A lease of the next generation with one construct member.
    std::pair<std::uint64_t, ConstructReservation> construction() {
        // On a new context this yields operation id 1 and generation 1. Both results are
        // dereferenced unchecked, so a slot and the lease must be free when this is called.
        auto op = ctx->next_op_id();
        auto slot = ctx->registry->try_reserve_slot(op, MemberClass::ConstructMember, false);
        auto g = ctx->coordinator->acquire_construct(0)->generation;
        return {g, ConstructReservation(std::move(*slot))};
    }
    std::unique_ptr<NativeStream> stream() { return std::make_unique<FakeStream>(script); }
};

TEST_F(DisposalFixture, StreamDisposalOutcomes) {
    // The stream's own error text is appended to the wedge reason, but the text of a thrown
    // exception is not: the fake throws "boom" and the reason stays "shutdown panicked".
    const std::vector<ShutdownCase> cases = {
        {"clean", std::nullopt, false, coord::Idle{}},
        {"error", std::string("device gone"), false, coord::Wedged{"shutdown err: device gone", 1}},
        {"abnormal end", std::nullopt, true, coord::Wedged{"shutdown panicked", 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart(c);
        auto [g, res] = construction();
        // Stream disposal accepts a committed lease; from one still constructing it would refuse
        // and quarantine the stream.
        ASSERT_TRUE(ctx->coordinator->commit(g));
        spawn_stream_disposal(ctx, reclass_to_disposal(std::move(res)), g, stream());
        // The job is queued but has not run, so these checks see the time in between: lease
        // disposing, one deadline armed, member already reclassified.
        EXPECT_EQ(ctx->coordinator->state(), CoordState(coord::Disposing{g}));
        EXPECT_EQ(ctx->watchdog->deadline_count(), 1u);
        EXPECT_EQ(ctx->registry->class_of(1), MemberClass::DisposalMember);
        ASSERT_TRUE(spawner->run_next("mic-stream-disposal"));
        EXPECT_EQ(script->shutdowns, 1);
        EXPECT_EQ(script->destroyed, 1);
        EXPECT_EQ(ctx->coordinator->state(), c.expect);
        // A failed shutdown wedges the lease, yet the deadline and the member still go away,
        // because the job itself did finish.
        EXPECT_EQ(ctx->watchdog->deadline_count(), 0u);
        EXPECT_EQ(ctx->registry->member_count(), 0u);
        EXPECT_EQ(ctx->wedged_or_dead(), !std::holds_alternative<coord::Idle>(c.expect));
    }
}

TEST_F(DisposalFixture, RefusedDisposalThreadQuarantinesTheStream) {
    for (const char* name : {"mic-stream-disposal", "mic-construct-disposal"}) {
        SCOPED_TRACE(name);
        SetUp();
        script = std::make_shared<FakeStream::Script>();
        // SetUp replaces the context and not the spawner, so this setting also outlasts the first
        // pass.
        spawner->refuse_all(true);
        auto [g, res] = construction();
        const bool stream_kind = std::string(name) == "mic-stream-disposal";
        if (stream_kind) {
            ctx->coordinator->commit(g);
            spawn_stream_disposal(ctx, reclass_to_disposal(std::move(res)), g, stream());
        } else {
            spawn_construct_disposal(ctx, reclass_to_disposal(std::move(res)), g, stream());
        }
        EXPECT_EQ(ctx->coordinator->state(),
                  CoordState(coord::Wedged{
                      stream_kind ? "disposal worker spawn failed" : "construct-disposal worker spawn failed", g}));
        // With no thread to run on, shutdown must not happen on the caller's thread instead, as it
        // can block.
        EXPECT_EQ(script->shutdowns, 0);
        EXPECT_EQ(script->destroyed, 0);  // kept alive in the registry
        EXPECT_EQ(ctx->registry->class_of(1), MemberClass::QuarantinedMember);
        EXPECT_EQ(ctx->registry->retained_count(), 1u);
        EXPECT_EQ(ctx->watchdog->deadline_count(), 0u);
    }
}

TEST_F(DisposalFixture, UncommittedStreamIsNeverShutDownByStreamDisposal) {
    auto [g, res] = construction();  // still Constructing
    spawn_stream_disposal(ctx, reclass_to_disposal(std::move(res)), g, stream());
    // The refusal comes before any spawn, so no job is queued.
    EXPECT_EQ(spawner->pending(), 0u);
    EXPECT_EQ(script->shutdowns, 0);
    EXPECT_EQ(script->destroyed, 0);
    EXPECT_EQ(ctx->coordinator->state(), CoordState(coord::Wedged{"post-commit teardown refused", g}));
    EXPECT_EQ(ctx->registry->class_of(1), MemberClass::QuarantinedMember);
}

TEST_F(DisposalFixture, ConstructDisposalReturnsTheLeaseOrWedgesIt) {
    const std::vector<ShutdownCase> cases = {
        {"clean", std::nullopt, false, coord::Idle{}},
        {"error", std::string("e"), false, coord::Wedged{"construct-dispose shutdown err: e", 1}},
        {"abnormal end", std::nullopt, true, coord::Wedged{"construct-dispose shutdown panicked", 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart(c);
        auto [g, res] = construction();
        // No commit comes first: construct disposal works on a lease that is still constructing.
        spawn_construct_disposal(ctx, reclass_to_disposal(std::move(res)), g, stream());
        ASSERT_TRUE(spawner->run_next("mic-construct-disposal"));
        EXPECT_EQ(ctx->coordinator->state(), c.expect);
        EXPECT_EQ(ctx->registry->member_count(), 0u);
        if (std::holds_alternative<coord::Idle>(c.expect)) {
            // A returned lease can be taken again, under a new number: generation 1 was used
            // above, so this one is 2.
            EXPECT_EQ(ctx->coordinator->acquire_construct(0)->generation, 2u);
        }
    }
}

TEST_F(DisposalFixture, ShutdownThatOverrunsTheJoinDeadlineLeavesTheLeaseWedged) {
    script->block = true;
    auto [g, res] = construction();
    ctx->coordinator->commit(g);
    spawn_stream_disposal(ctx, reclass_to_disposal(std::move(res)), g, stream());
    // The job is taken out for a second thread, because running it here would block the test
    // inside shutdown before it could release the script.
    auto job = spawner->take("mic-stream-disposal");
    ASSERT_TRUE(job);
    std::thread worker(std::move(*job));
    // The manual clock has stood still since the spawn, so this moves it by the full join deadline
    // and the deadline is due. Whether the worker has reached shutdown yet does not matter, since
    // it cannot get past the block.
    clock->advance(ctx->timings.join_deadline_ms);
    ctx->watchdog->fire_past_due();
    EXPECT_EQ(ctx->coordinator->state(), CoordState(coord::Wedged{"Join watchdog fired", g}));
    script->release();
    worker.join();
    // The late shutdown ends without error, but that must not turn the wedge back into Idle. The
    // member is still released.
    EXPECT_EQ(ctx->coordinator->state(), CoordState(coord::Wedged{"Join watchdog fired", g}));
    EXPECT_EQ(ctx->registry->member_count(), 0u);
}

TEST_F(DisposalFixture, TransferUninstalledShutsDownAndReportsNeverCreated) {
    auto [g, res] = construction();
    ctx->coordinator->commit(g);
    auto record = std::make_shared<SessionConstruction>();
    transfer_uninstalled(ctx, LiveResources{stream(), ArtifactCreationPermit(record), std::move(res), g});
    // The record is settled during the transfer itself, before the queued shutdown job has run.
    EXPECT_EQ(record->state(), SessionConstruction::State::NeverCreated);
    ASSERT_TRUE(spawner->run_next("mic-stream-disposal"));
    EXPECT_EQ(ctx->coordinator->state(), CoordState(coord::Idle{}));
}

TEST(DisposalThreads, RealThreadsUnderConcurrentWatchdog) {
    // Several disposals on real threads while another thread fires deadlines:
    // every stream is shut down exactly once and every member is released.
    CtxOptions o;
    o.store = std::make_shared<FakeStore>();
    o.timings.watchdog_tick_ms = 1;
    auto ctx = Ctx::create(std::move(o));
    auto script = std::make_shared<FakeStream::Script>();
    for (int i = 0; i < 20; ++i) {
        auto slot = ctx->registry->try_reserve_slot(ctx->next_op_id(), MemberClass::ConstructMember, false);
        // The previous turn's disposal has to give the lease back before this can succeed, so the
        // turns follow one another.
        auto lease = ctx->coordinator->acquire_construct(60000);
        ASSERT_TRUE(lease);
        ConstructReservation res(std::move(*slot));
        // Odd turns commit and take the stream path, even turns the construct path, which makes
        // ten of each.
        if (i % 2) {
            ctx->coordinator->commit(lease->generation);
            spawn_stream_disposal(ctx, reclass_to_disposal(std::move(res)), lease->generation,
                                  std::make_unique<FakeStream>(script));
        } else {
            spawn_construct_disposal(ctx, reclass_to_disposal(std::move(res)), lease->generation,
                                     std::make_unique<FakeStream>(script));
        }
    }
    // Succeeds once the last disposal has returned its lease, so none of the twenty may have left
    // it wedged.
    ASSERT_TRUE(ctx->coordinator->acquire_construct(60000));
    while (ctx->registry->member_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lk(script->mu);
    EXPECT_EQ(script->shutdowns, 20);
}

}  // namespace
