// The epoch-event table, settling a stopped capture, and the latches it relies on.
#include <algorithm>
#include <atomic>
#include <thread>

#include "state_support.hpp"
#include "support/report_endpoint.hpp"

namespace tv::audio {
namespace {

using namespace std::chrono_literals;
using testing::refusing_thread_starter;
using testing::StateTest;
using S = SlotState;

// Builds a slot directly in the wanted state, without going through admission. Unless it is Empty,
// it belongs to request "a" with epoch 3, and events must name both to take effect. An Empty slot
// has no context, so callers must not dereference it.
AudioCaptureSlot slot_in(S state, std::optional<LossReason> loss = std::nullopt) {
    AudioCaptureSlot slot;
    slot.state = state;
    if (state != S::Empty) {
        slot.context = CaptureContext::create("a", "s1", 3, CapturePlatform::Desktop);
        slot.context->loss_reason = loss;
    }
    return slot;
}

// Events are applied with the matching id and epoch, so the state alone decides the outcome.
TEST(EpochEvents, Table) {
    using namespace epoch_event;
    struct Case {
        S state;
        EpochEvent event;
        EpochEventOutcome want;
    };
    // The wanted outcome holds whether the event took effect, the state before and the state
    // after. A refused event reports the same state twice. LegacyLive ignores packets and runtime
    // losses and leaves only for Stopping, while Stopping accepts none of the events tried here. A
    // worker's exit leads to Stopping, not to Lost.
    const std::vector<Case> cases = {
        {S::Initializing, FirstPacket{}, {true, S::Initializing, S::Recording}},
        {S::Initializing, FirstPacketTimeout{}, {true, S::Initializing, S::Lost}},
        {S::Initializing, RuntimeLoss{LossReason::EndpointChanged}, {true, S::Initializing, S::Lost}},
        {S::Initializing, StopRequested{}, {true, S::Initializing, S::Stopping}},
        {S::Initializing, WorkerExited{LossReason::Unknown}, {true, S::Initializing, S::Stopping}},
        {S::Recording, FirstPacket{}, {false, S::Recording, S::Recording}},
        {S::Recording, FirstPacketTimeout{}, {false, S::Recording, S::Recording}},
        {S::Recording, RuntimeLoss{LossReason::EndpointChanged}, {true, S::Recording, S::Lost}},
        {S::Recording, StopRequested{}, {true, S::Recording, S::Stopping}},
        {S::LegacyLive, FirstPacket{}, {false, S::LegacyLive, S::LegacyLive}},
        {S::LegacyLive, RuntimeLoss{LossReason::Unknown}, {false, S::LegacyLive, S::LegacyLive}},
        {S::LegacyLive, StopRequested{}, {true, S::LegacyLive, S::Stopping}},
        {S::LegacyLive, WorkerExited{LossReason::Unknown}, {true, S::LegacyLive, S::Stopping}},
        {S::Lost, RuntimeLoss{LossReason::Unknown}, {false, S::Lost, S::Lost}},
        {S::Lost, StopRequested{}, {true, S::Lost, S::Stopping}},
        {S::Lost, WorkerExited{LossReason::Unknown}, {true, S::Lost, S::Stopping}},
        {S::Stopping, StopRequested{}, {false, S::Stopping, S::Stopping}},
        {S::Stopping, WorkerExited{LossReason::Unknown}, {false, S::Stopping, S::Stopping}},
        {S::Stopping, FirstPacket{}, {false, S::Stopping, S::Stopping}},
        {S::Empty, StopRequested{}, {false, S::Empty, S::Empty}},
    };
    // Each case gets its own slot, so no transition carries over into the next one.
    for (size_t i = 0; i < cases.size(); ++i) {
        auto slot = slot_in(cases[i].state);
        EXPECT_EQ(apply_epoch_event_to_slot(slot, "a", 3, cases[i].event), cases[i].want) << "case " << i;
        // The returned outcome could be right while the slot was left unchanged, so the stored
        // state is checked as well.
        EXPECT_EQ(slot.state, cases[i].want.to) << "case " << i;
    }
}

// An event for another epoch, or for an id that differs just in case, must change neither the
// state nor the context's fields.
TEST(EpochEvents, FieldsAndMatching) {
    using namespace epoch_event;
    auto slot = slot_in(S::LegacyLive);
    EXPECT_EQ(apply_epoch_event_to_slot(slot, "a", 4, StopRequested{}),
              (EpochEventOutcome{false, S::LegacyLive, S::LegacyLive}));
    EXPECT_EQ(apply_epoch_event_to_slot(slot, "A", 3, StopRequested{}),
              (EpochEventOutcome{false, S::LegacyLive, S::LegacyLive}));
    EXPECT_FALSE(slot.context->stop_requested);
    apply_epoch_event_to_slot(slot, "a", 3, StopRequested{});
    EXPECT_TRUE(slot.context->stop_requested);

    // RuntimeLoss moves the slot to Lost with EndpointChanged. The later WorkerExited still moves
    // it on to Stopping, but its Unknown must not overwrite the recorded cause.
    auto lost = slot_in(S::Initializing);
    apply_epoch_event_to_slot(lost, "a", 3, RuntimeLoss{LossReason::EndpointChanged});
    apply_epoch_event_to_slot(lost, "a", 3, WorkerExited{LossReason::Unknown});
    EXPECT_EQ(lost.context->loss_reason, LossReason::EndpointChanged);  // the first loss wins
    auto first = slot_in(S::Initializing);
    apply_epoch_event_to_slot(first, "a", 3, FirstPacket{});
    EXPECT_EQ(first.context->first_packet_observed, true);
}

// A cleanup job that reaches `phase`, then waits for `release` and answers `result`.
struct HeldJob {
    // Guards `released`, which the test thread sets and the cleanup thread reads.
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    // May be called before the job starts to wait: the flag stays set, and the wait checks it
    // first, so the wake-up cannot be lost.
    void release() {
        {
            std::lock_guard lk(mu);
            released = true;
        }
        cv.notify_all();
    }
    // The returned job keeps a pointer to this object, so the HeldJob must outlive the thread that
    // runs it.
    CleanupJob job(CleanupPhaseValue phase, SystemAudioStopResult result) {
        return [this, phase, result](CleanupPhase& p) {
            // The phase is raised step by step because advance_cleanup_phase refuses a jump such
            // as Started to EncoderSettled.
            for (int v = 1; v <= static_cast<int>(phase); ++v)
                advance_cleanup_phase(p, static_cast<CleanupPhaseValue>(v));
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return released; });
            return result;
        };
    }
};

// Spins without a time limit, so it should be given just a phase that the job stays in until it is
// released.
void wait_phase(CleanupTask& t, CleanupPhaseValue v) {
    while (t.phase() != v) std::this_thread::yield();
}

// Runs the same settle twice with a job held at different phases. At InputClosed the first
// deadline of 20 ms ends the wait and the task goes to quarantine. At Validating the settle keeps
// waiting towards the second deadline of 60 s and returns the job's own result.
TEST_F(StateTest, SettlingAwaitsOnlyAValidatingCleanupPastTheFirstDeadline) {
    for (auto phase : {CleanupPhaseValue::InputClosed, CleanupPhaseValue::Validating}) {
        test::TempDir own("tvaudio");
        test::ScopedEnv env("TMPDIR", own.path().c_str());
        AudioState s(options());
        auto marker = admit_and_stop(s, "a");
        HeldJob held;
        auto task = CleanupTask::spawn_with(held.job(phase, stop_before_start(marker)));
        // Without this wait the settle could meet the job in an earlier phase and take the other
        // branch.
        wait_phase(*task, phase);
        // A validating task is released while the settle waits past the first
        // deadline; the other only after the settle has answered.
        const bool validating = phase == CleanupPhaseValue::Validating;
        std::thread releaser([&] {
            if (!validating) return;
            // 100 ms lies well past the 20 ms deadline and far short of the 60 s one, so a result
            // can come only from the longer wait.
            std::this_thread::sleep_for(100ms);
            held.release();
        });
        auto now = std::chrono::steady_clock::now();
        auto r =
            settle_cleanup_task_with_artifact_validation(s, marker.marker(), std::move(task), now + 20ms, now + 60s);
        // Joined before any ASSERT can leave the test, since destroying a joinable std::thread
        // ends the process.
        releaser.join();
        if (!validating) {
            // Read while the job is still held, when the task cannot have finished.
            const bool quarantined = s.gate().lock()->quarantined == 1;
            held.release();
            // An EXPECT lets the test go on to the loop that reaps the task, which must end before
            // `held` is destroyed. The loop is skipped if nothing was quarantined, because it
            // would then wait forever.
            EXPECT_TRUE(quarantined);
            while (quarantined && s.reap_quarantine().empty()) std::this_thread::yield();  // joins the task
        }
        // A failed ASSERT returns at once, so it comes after the job has been released and, where
        // needed, reaped.
        ASSERT_TRUE(r) << r.error();
        if (phase == CleanupPhaseValue::Validating) {
            EXPECT_EQ(r->disposition, Disposition::StoppedBeforeStart);
            EXPECT_EQ(s.gate().lock()->quarantined, 0u);
        } else {
            EXPECT_EQ(r->disposition, Disposition::FailedUnverified);
            EXPECT_EQ(r->loss_reason, LossReason::ShutdownTimeout);
            EXPECT_EQ(r->encoder.error, "native cleanup exceeded the absolute shutdown deadline");
            EXPECT_EQ(r->probe.detail, "cleanup remains owned by the bounded quarantine reaper");
            EXPECT_TRUE(s.store().lock()->entry("a", 1)->cleanup_completed_at);  // completed by the reap
        }
        EXPECT_EQ(s.slot_state(), SlotState::Empty);
    }
}

// A task whose thread could not be started is still returned, stays in its first phase and has no
// result. Settling must therefore answer without it and keep it counted in quarantine.
TEST_F(StateTest, CleanupThatCannotStartGoesToQuarantine) {
    AudioState s(options());
    ASSERT_TRUE(s.admit_start("a", "s1", CapturePlatform::Desktop));
    auto live = s.worker_exit("a", 1, LossReason::Unknown);
    ASSERT_TRUE(live);
    auto marker = live->marker();
    // Atomic because the job, if it ran after all, would write it from another thread.
    std::atomic<bool> ran{false};
    auto task = CleanupTask::spawn_with(
        [&](CleanupPhase&) {
            ran = true;
            return SystemAudioStopResult{};
        },
        refusing_thread_starter());
    EXPECT_TRUE(task->requires_quarantine());
    EXPECT_EQ(task->phase(), CleanupPhaseValue::Started);
    EXPECT_FALSE(task->try_result());
    auto now = std::chrono::steady_clock::now();
    auto r = settle_cleanup_task_with_artifact_validation(s, marker.marker(), std::move(task), now + 3s, now + 33s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->loss_reason, LossReason::Unknown);  // macOS capture lost for an unknown reason
    EXPECT_EQ(s.gate().lock()->quarantined, 1u);
    EXPECT_TRUE(s.reap_quarantine().empty());  // it never finishes
    EXPECT_FALSE(ran);
}

// A cleanup job and a release job that fail each reach error reporting once, scrubbed.
TEST(Latches, FailedCleanupAndReleaseJobsReachErrorReporting) {
    auto reports = tv::test::reports_of(
        [] {
            auto fail = [] { throw std::runtime_error(tv::test::kSecretText); };
            auto task = CleanupTask::spawn_with([&](CleanupPhase&) -> SystemAudioStopResult {
                fail();
                return {};
            });
            CleanupTask::join(std::move(task));
            CleanupTransfer t;
            EXPECT_TRUE(t.register_job(fail));
            t.close_and_drain();
        },
        2);
    ASSERT_EQ(reports.size(), 2u);
    // The two reports may arrive in either order. Sorting by source puts "system-audio cleanup
    // release" first, since a space sorts before the hyphen in "system-audio-cleanup".
    std::sort(reports.begin(), reports.end(),
              [](const auto& a, const auto& b) { return a.event["tags"]["source"] < b.event["tags"]["source"]; });
    tv::test::expect_caught_failure_report(reports[0], "system-audio cleanup release", tv::test::kSecretPart);
    tv::test::expect_caught_failure_report(reports[1], "system-audio-cleanup", tv::test::kSecretPart);
}

// Jobs registered while the transfer is open wait for close_and_drain and run in the order of
// registration. After that, register_job returns false and has already run the job before
// returning, so late cleanup is not lost.
TEST(Latches, TransferInitializationTerminalAndPhase) {
    CleanupTransfer t;
    std::vector<int> order;
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(t.register_job([&order, i] { order.push_back(i); }));
    t.close_and_drain();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(t.register_job([&order] { order.push_back(4); }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    // A transfer marked as broken behaves like a closed one: the job runs at once in the caller.
    CleanupTransfer broken;
    testing::Peer::pending(broken).mark_broken();
    bool ran = false;
    EXPECT_FALSE(broken.register_job([&] { ran = true; }));
    EXPECT_TRUE(ran);

    // A deadline in the past turns wait_zero into a plain query. With nothing reserved it succeeds
    // even so; with one reservation it fails.
    InitializationLatch latch;
    EXPECT_TRUE(latch.wait_zero(std::chrono::steady_clock::now() - 1s));
    EXPECT_TRUE(latch.reserve());
    EXPECT_FALSE(latch.wait_zero(std::chrono::steady_clock::now() - 1s));
    // Cancelling refuses new reservations but does not settle the one already made, which still
    // needs its complete() before the count is zero.
    latch.cancel();
    EXPECT_FALSE(latch.reserve());
    latch.complete();
    EXPECT_TRUE(latch.wait_zero(std::chrono::steady_clock::now()));

    // The first published result stays, and waiting does not consume it, so a second wait sees "a"
    // again.
    TerminalLatch terminal;
    auto a = stop_before_start(CaptureContext::create("a", "s", 1, CapturePlatform::Desktop));
    auto b = stop_before_start(CaptureContext::create("b", "s", 2, CapturePlatform::Desktop));
    terminal.publish(a);
    terminal.publish(b);
    EXPECT_EQ(terminal.wait_until(std::chrono::steady_clock::now())->capture_request_id, "a");
    EXPECT_EQ(terminal.wait_until(std::chrono::steady_clock::now())->capture_request_id, "a");

    using P = CleanupPhaseValue;
    struct Move {
        P from, to;
        bool ok;
    };
    // Phases move forward only: going back and leaving out steps are refused.
    for (auto m : {Move{P::Started, P::InputClosed, true}, Move{P::EncoderSettled, P::Complete, true},
                   Move{P::Complete, P::Validating, false}, Move{P::InputClosed, P::Started, false},
                   Move{P::Started, P::EncoderSettled, false}}) {
        CleanupPhase phase;
        *phase.lock() = m.from;
        EXPECT_EQ(advance_cleanup_phase(phase, m.to), m.ok);
        // A refused move must leave the phase as it was. The temporary guard lasts to the end of
        // the statement, so the lock is free again for the next call.
        EXPECT_EQ(*phase.lock(), m.ok ? m.to : m.from);
    }
    CleanupPhase phase;
    // This call takes a fresh phase to Complete without walking through the steps between.
    complete_cleanup_phase(phase);
    EXPECT_EQ(*phase.lock(), P::Complete);
}

}  // namespace
}  // namespace tv::audio
