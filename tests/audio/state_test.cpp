// Admission, epochs, the capture slot's operations, stop answers and broken locks.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/paths.hpp"
#include "state_support.hpp"

namespace tv::audio {
namespace {

using testing::StateTest;

// Takes AudioState through admission, stop, worker exit and commit, and compares the outcomes as
// short strings made by reject_text and action_text. The usual path is admit_start, then
// begin_stop, whose Initiated answer carries the context; its marker goes to
// commit_terminal_with_cleanup, which frees the slot for the next admission. States that are hard
// to reach, such as a full quarantine or a broken lock, are set directly through the gate, slot,
// store and process lock before the call under test.
std::string reject_text(const std::expected<uint64_t, StartRejected>& r) {
    if (r) return "epoch " + std::to_string(*r);
    return std::string(to_string(r.error().reason)) + (r.error().restart_required ? " restart" : " no-restart");
}

TEST_F(StateTest, AdmissionOrderAndRefusals) {
    AudioState s(options());
    EXPECT_EQ(reject_text(s.admit_start("a", "s1", CapturePlatform::Desktop)), "epoch 1");
    // A capture occupies the slot: busy, and the refusal consumes no epoch.
    EXPECT_EQ(reject_text(s.admit_start("b", "s1", CapturePlatform::Desktop)), "busy no-restart");
    // Only the Initiated answer carries the context whose marker the commit needs, so the variant
    // is checked before std::get reads it.
    auto stop = s.begin_stop(StopRequest{"a", 1});
    ASSERT_TRUE(std::holds_alternative<stop_action::Initiated>(stop));
    auto m = std::get<stop_action::Initiated>(stop).context.marker();
    ASSERT_TRUE(s.commit_terminal_with_cleanup(m.marker(), stop_before_start(m), nullptr));
    // Epoch 2 and not 3: "a" took 1, and the busy refusal of "b" took none.
    EXPECT_EQ(reject_text(s.admit_start("c", "s1", CapturePlatform::Desktop)), "epoch 2");

    struct Case {
        const char* name;
        std::function<void(AudioState&)> arrange;
        const char* want;
    };
    // Each entry spoils one thing in a fresh state, so the refusal can be traced to it. The
    // restart flag differs by cause: a broken gate asks for a restart, a broken slot does not.
    const std::vector<Case> cases = {
        {"successor reconciliation in progress", [](AudioState& st) { st.gate().lock()->reconciliation_token = 7; },
         "busy no-restart"},
        {"quarantine full", [](AudioState& st) { st.gate().lock()->quarantined = 4; }, "quarantineExhausted restart"},
        {"gate exhausted", [](AudioState& st) { st.gate().lock()->exhausted = true; }, "quarantineExhausted restart"},
        {"gate broken", [](AudioState& st) { st.gate().mark_broken(); }, "invalidState restart"},
        {"slot broken", [](AudioState& st) { st.slot().mark_broken(); }, "invalidState no-restart"},
        {"lock mutex broken", [](AudioState& st) { st.process_lock().mark_broken(); },
         "processLockUnavailable restart"},
    };
    for (const auto& c : cases) {
        // The outer `s` is still alive on the fixture's folder. A folder per case keeps the
        // process lock file separate, so a refusal comes from the arranged state and not from a
        // contended lock.
        test::TempDir own("tvaudio");
        test::ScopedEnv env("TMPDIR", own.path().c_str());
        AudioState st(options());
        c.arrange(st);
        EXPECT_EQ(reject_text(st.admit_start("x", "s1", CapturePlatform::Desktop)), c.want) << c.name;
    }
}

TEST_F(StateTest, EpochLimitThenExhaustedForGood) {
    AudioState s(options());
    // The limit is inclusive: with next_epoch set to kMaxEpoch, that value is still handed out
    // once, and the admission after it is refused.
    s.gate().lock()->next_epoch = kMaxEpoch;
    EXPECT_EQ(reject_text(s.admit_start("a", "s1", CapturePlatform::Desktop)), "epoch 9007199254740991");
    auto stop = s.begin_stop(StopRequest{"a", std::nullopt});
    auto m = std::get<stop_action::Initiated>(stop).context.marker();
    ASSERT_TRUE(s.commit_terminal_with_cleanup(m.marker(), stop_before_start(m), nullptr));
    // The commit has freed the slot, so the refusal is about epochs and not a busy slot. The
    // second round shows that it persists.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(reject_text(s.admit_start("b", "s1", CapturePlatform::Desktop)), "quarantineExhausted restart");
}

TEST_F(StateTest, LockHeldByAnotherOpenFileRefusesAdmission) {
    // A lock taken through another open file of the same path is contended, as
    // another process's would be.
    auto path = platform::private_temp_dir() / std::string(ProcessLifetimeLock::kFileName);
    // O_CREAT is needed because no AudioState has been built yet that could have made the file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // flock belongs to the open file description, not the process, so this lock conflicts with one
    // taken through a separate open in the same process. LOCK_NB makes a failure show at once
    // instead of blocking the test.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    AudioState s(options());
    EXPECT_EQ(reject_text(s.admit_start("a", "s1", CapturePlatform::Desktop)), "processLockUnavailable restart");
    ::close(fd);
    // Closing the only descriptor drops the lock. The same AudioState now admits, so the lock is
    // tried again after a refusal, and epoch 1 shows that the refusal used none up.
    EXPECT_EQ(reject_text(s.admit_start("a", "s1", CapturePlatform::Desktop)), "epoch 1");
}

// Stale is what remains after the three checks; std::get would throw on any other alternative. The
// epoch is printed as the answer carries it, so a stop for epoch 2 that finds nothing gives "stale
// noMatch 2", and one without an epoch ends in "none".
std::string action_text(const StopAction& a) {
    if (std::holds_alternative<stop_action::Initiated>(a)) return "initiated";
    if (std::holds_alternative<stop_action::Replayed>(a)) return "replayed";
    if (std::holds_alternative<stop_action::AlreadyStopping>(a)) return "alreadyStopping";
    const auto& s = std::get<stop_action::Stale>(a);
    return "stale " + std::string(to_string(s.reason)) + " " + (s.epoch ? std::to_string(*s.epoch) : "none");
}

TEST_F(StateTest, FourAnswersOfBeginStop) {
    AudioState s(options());
    ASSERT_TRUE(s.admit_start("a", "s1", CapturePlatform::Desktop));
    EXPECT_EQ(action_text(s.begin_stop({"a", 2})), "stale noMatch 2");  // wrong epoch: capture untouched
    EXPECT_EQ(s.slot_state(), SlotState::Initializing);
    EXPECT_EQ(action_text(s.begin_stop({"zz", std::nullopt})), "stale noMatch none");
    auto first = s.begin_stop({"a", std::nullopt});
    ASSERT_EQ(action_text(first), "initiated");
    // A reference into `first`, which therefore has to stay alive and unmoved until the commit
    // below.
    auto& live = std::get<stop_action::Initiated>(first).context;
    auto second = s.begin_stop({"a", 1});
    ASSERT_EQ(action_text(second), "alreadyStopping");
    // Both stops hold the same latch, so the commit that completes it answers the second one too.
    EXPECT_EQ(std::get<stop_action::AlreadyStopping>(second).latch, live.terminal_latch);
    // The start notices the stop: no reservation, no publication.
    EXPECT_FALSE(s.reserve_initialization("a", 1));
    // Ownership outlasts the stop: the start can no longer reserve, but it is still recognised as
    // the owner until the terminal is committed.
    EXPECT_TRUE(s.initialization_owner("a", 1));
    ASSERT_TRUE(s.commit_terminal_with_cleanup(live.marker(), stop_before_start(live), nullptr));
    EXPECT_EQ(action_text(s.begin_stop({"a", 1})), "replayed");
    EXPECT_EQ(action_text(s.begin_stop({"a", std::nullopt})), "replayed");
    // A stored terminal is replayed for its own epoch or for none given; another epoch does not
    // match.
    EXPECT_EQ(action_text(s.begin_stop({"a", 5})), "stale noMatch 5");
    s.gate().lock()->exhausted = true;
    // An unknown request would normally get noMatch, but an exhausted gate turns the reason into
    // restartRequired.
    EXPECT_EQ(action_text(s.begin_stop({"q", 5})), "stale restartRequired 5");
}

TEST_F(StateTest, StopAndWorkerExitRaceMovesTheSlotOnce) {
    AudioState s(options());
    ASSERT_TRUE(s.admit_start("a", "s1", CapturePlatform::Desktop));
    auto stop = s.begin_stop({"a", 1});
    ASSERT_EQ(action_text(stop), "initiated");
    // The stop came first and has the capture, so the worker's exit gets nothing and cannot end it
    // a second time.
    EXPECT_FALSE(s.worker_exit("a", 1, LossReason::Unknown));
    EXPECT_EQ(s.slot_state(), SlotState::Stopping);
}

// The reverse order: the exit comes first and receives the capture, with the loss reason recorded
// and the initialization latch cancelled. A wrong epoch (2) takes nothing, which is why the call
// with epoch 1 can still succeed. A later stop then finds the capture already stopping.
TEST_F(StateTest, WorkerExitTakesTheLiveCaptureAndCancelsInitialization) {
    AudioState s(options());
    ASSERT_TRUE(s.admit_start("a", "s1", CapturePlatform::Desktop));
    EXPECT_FALSE(s.worker_exit("a", 2, LossReason::Unknown));
    auto live = s.worker_exit("a", 1, LossReason::Unknown);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->loss_reason, LossReason::Unknown);
    EXPECT_TRUE(live->initialization_latch->cancelled());
    EXPECT_EQ(action_text(s.begin_stop({"a", 1})), "alreadyStopping");
}

TEST_F(StateTest, BrokenLockAnswers) {
    struct Case {
        const char* name;
        std::function<void(AudioState&)> breaker;
        const char* stop;
        bool ack;
    };
    // A broken slot spoils the stop but not the acknowledgement, which still finds the committed
    // terminal. A broken gate or store refuses both.
    const std::vector<Case> cases = {
        {"gate", [](AudioState& s) { s.gate().mark_broken(); }, "stale restartRequired 1", false},
        {"slot", [](AudioState& s) { s.slot().mark_broken(); }, "stale noMatch 1", true},
        {"store", [](AudioState& s) { s.store().mark_broken(); }, "stale noMatch 1", false},
    };
    for (const auto& c : cases) {
        test::TempDir own("tvaudio");
        test::ScopedEnv env("TMPDIR", own.path().c_str());
        AudioState s(options());
        // The terminal is committed while all locks are sound, so the answers below reflect the
        // break alone. An ASSERT that fails in here leaves only the lambda.
        auto commit_ok = [&] {
            ASSERT_TRUE(s.admit_start("done", "s1", CapturePlatform::Desktop));
            auto a = s.begin_stop({"done", 1});
            auto m = std::get<stop_action::Initiated>(a).context.marker();
            ASSERT_TRUE(s.commit_terminal_with_cleanup(m.marker(), stop_before_start(m), nullptr));
        };
        commit_ok();
        c.breaker(s);
        EXPECT_EQ(action_text(s.begin_stop({"done", 1})), c.stop) << c.name;
        EXPECT_EQ(s.ack_terminal("done", 1, "terminal:done:1", "s1"), c.ack) << c.name;
    }
    // The slot operations refuse on a broken slot and never raise.
    AudioState s(options());
    // Admitted before the break, so that the refusals cannot be explained by an empty slot.
    ASSERT_TRUE(s.admit_start("a", "s1", CapturePlatform::Desktop));
    s.slot().mark_broken();
    EXPECT_FALSE(s.reserve_initialization("a", 1));
    EXPECT_FALSE(s.cancel_initialization("a", 1));
    EXPECT_FALSE(s.initialization_owner("a", 1));
    EXPECT_FALSE(s.worker_exit("a", 1, LossReason::Unknown));
    EXPECT_EQ(action_text(s.begin_stop({"a", 1})), "stale noMatch 1");
}

}  // namespace
}  // namespace tv::audio
