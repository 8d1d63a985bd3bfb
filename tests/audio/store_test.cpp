// Terminal store: commit once, acknowledge, retire, prune, replay; the quarantine.
#include "state_support.hpp"

namespace tv::audio {
namespace {

using namespace std::chrono_literals;
using testing::refusing_thread_starter;
using testing::StateTest;

// Follows a terminal from commit through acknowledgement and retirement to removal, then the
// quarantine of cleanups that outlast their commit. The manual clock supplies the ages, so time
// limits are checked to the millisecond without waiting. stop_text asks by way of begin_stop:
// "replayed" means the entry is still stored, and a stale reason tells what became of it.
// commit_one leaves a terminal under epoch 1, which must be acknowledged before it can be retired.
std::string stop_text(AudioState& s, const std::string& id, std::optional<uint64_t> epoch) {
    auto a = s.begin_stop({id, epoch});
    if (std::holds_alternative<stop_action::Replayed>(a)) return "replayed";
    if (auto* st = std::get_if<stop_action::Stale>(&a)) return std::string(to_string(st->reason));
    return "other";
}

TEST_F(StateTest, AcknowledgeThenRetireWithMatchingValuesOnly) {
    AudioState s(options());
    auto r = commit_one(s, "a");
    const std::string tid = r.terminal_id;
    EXPECT_FALSE(s.retire_terminal("a", 1, tid, "s1"));  // before acknowledging
    // Each of these three calls has one wrong value (session, terminal id, epoch), so every one of
    // them is shown to be compared.
    EXPECT_FALSE(s.ack_terminal("a", 1, tid, "other-session"));
    EXPECT_FALSE(s.ack_terminal("a", 1, "terminal:a:2", "s1"));
    EXPECT_FALSE(s.ack_terminal("a", 2, tid, "s1"));
    EXPECT_TRUE(s.ack_terminal("a", 1, tid, "s1"));
    auto first_ack = s.store().lock()->entry("a", 1)->acked_at;
    // Time has to move here, or a second acknowledgement that overwrote acked_at would go
    // unnoticed.
    clock->advance(5s);
    EXPECT_TRUE(s.ack_terminal("a", 1, tid, "s1"));
    EXPECT_EQ(s.store().lock()->entry("a", 1)->acked_at, first_ack);
    EXPECT_FALSE(s.retire_terminal("a", 1, tid, "other-session"));
    EXPECT_TRUE(s.retire_terminal("a", 1, tid, "s1"));
    // Retiring again with the same values succeeds, so a repeated request is harmless.
    EXPECT_TRUE(s.retire_terminal("a", 1, tid, "s1"));
}

TEST_F(StateTest, RetiredEntryIsRemovedAtFifteenMinutes) {
    AudioState s(options());
    auto r = commit_one(s, "a");
    ASSERT_TRUE(s.ack_terminal("a", 1, r.terminal_id, "s1"));
    ASSERT_TRUE(s.retire_terminal("a", 1, r.terminal_id, "s1"));
    // 899,999 ms is one short of 15 minutes (900,000 ms). The entry still replays there and is
    // gone at the next millisecond, so the limit is inclusive.
    clock->advance(899'999ms);
    EXPECT_EQ(stop_text(s, "a", 1), "replayed");
    clock->advance(1ms);
    EXPECT_EQ(stop_text(s, "a", 1), "retired");
    // The record of a removed entry is found by request and epoch together; without the epoch
    // nothing matches.
    EXPECT_EQ(stop_text(s, "a", std::nullopt), "noMatch");
}

TEST_F(StateTest, AcknowledgedButNotRetiredStays) {
    AudioState s(options());
    auto r = commit_one(s, "a");
    ASSERT_TRUE(s.ack_terminal("a", 1, r.terminal_id, "s1"));
    // Ten days exceed both the 15-minute and the one-day limit, yet the entry stays: acknowledging
    // lifts the one-day limit, and the 15 minutes apply only after retirement.
    clock->advance(24h * 10);
    EXPECT_EQ(stop_text(s, "a", 1), "replayed");
}

TEST_F(StateTest, UnacknowledgedForADayRequiresRestart) {
    AudioState s(options());
    auto r = commit_one(s, "a");
    // One millisecond short of 24 hours (86,400,000 ms); the next advance reaches the limit
    // exactly.
    clock->advance(86'399'999ms);
    EXPECT_EQ(stop_text(s, "a", 1), "replayed");
    EXPECT_TRUE(s.gate().lock()->exhausted == false);
    clock->advance(1ms);
    EXPECT_EQ(stop_text(s, "a", 1), "restartRequired");
    // Acknowledging after the limit comes too late, even with the right values.
    EXPECT_FALSE(s.ack_terminal("a", 1, r.terminal_id, "s1"));
    EXPECT_TRUE(s.gate().lock()->exhausted);
    // One terminal left unacknowledged blocks the whole state: a different request is refused too.
    auto refused = s.admit_start("b", "s1", CapturePlatform::Desktop);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, StartRejectReason::QuarantineExhausted);
    EXPECT_TRUE(refused.error().restart_required);
}

TEST_F(StateTest, StoreRulesDirectly) {
    TerminalStore store;
    auto now = clock->now();
    SystemAudioStopResult r;
    r.capture_request_id = "x";
    EXPECT_FALSE(store.insert_at(r, "s", now));  // no epoch
    r.epoch = 1;
    ASSERT_TRUE(store.insert_at(r, "s", now));
    EXPECT_TRUE(store.lookup("x", std::nullopt));
    r.epoch = 2;
    ASSERT_TRUE(store.insert_at(r, "s", now));
    // Without an epoch the lookup answers only when the identifier is unambiguous; with epochs 1
    // and 2 both stored, the caller has to name one.
    EXPECT_FALSE(store.lookup("x", std::nullopt));  // two epochs share the identifier
    EXPECT_TRUE(store.lookup("x", 2));
    // A removable entry whose cleanup is still pending stays until it completes.
    ASSERT_TRUE(store.set_cleanup_pending("x", 1));
    // The flag makes the entry removable at once, so `now` need not move and only the pending
    // cleanup holds it back.
    store.entries.at(TerminalKey{"x", 1}).restart_required = true;
    EXPECT_TRUE(store.prune_at(now).empty());
    ASSERT_TRUE(store.mark_cleanup_complete("x", 1, now));
    auto removed = store.prune_at(now);
    // Epoch 2 of the same identifier is not flagged and stays, hence one removal.
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_TRUE(removed[0].restart_required);
    // The removed key is remembered under the reason for its removal, and the two records are
    // separate.
    EXPECT_TRUE(store.is_restart_required("x", 1));
    EXPECT_FALSE(store.is_retired("x", 1));
}

TEST_F(StateTest, CommitOnceAndQuarantineCapacity) {
    AudioState s(options());
    auto marker = admit_and_stop(s, "a");
    auto result = stop_before_start(marker);
    // Each faulty result is a copy with one field changed, so the original can still be committed
    // afterwards. The slot stays in Stopping after a refused commit, which is what makes that
    // later attempt possible.
    auto bad = result;
    bad.first_packet_observed = false;  // breaks a shape rule: nothing committed
    EXPECT_FALSE(s.commit_terminal_with_cleanup(marker.marker(), bad, nullptr));
    EXPECT_EQ(s.slot_state(), SlotState::Stopping);
    auto other_platform = result;
    other_platform.platform = CapturePlatform::Windows;
    EXPECT_FALSE(s.commit_terminal_with_cleanup(marker.marker(), other_platform, nullptr));
    EXPECT_TRUE(s.commit_terminal_with_cleanup(marker.marker(), result, nullptr));
    EXPECT_FALSE(s.commit_terminal_with_cleanup(marker.marker(), result, nullptr));  // twice
    // A deadline of now allows no waiting, so this passes only if the commit has already filled
    // the latch.
    EXPECT_EQ(marker.terminal_latch->wait_until(std::chrono::steady_clock::now())->terminal_id, "terminal:a:1");

    // With four cleanups quarantined, a commit that brings a fifth fails and
    // exhausts the gate.
    auto m2 = admit_and_stop(s, "b");
    // Set by hand to stand for four cleanups that have not finished; the task below would be the
    // fifth.
    s.gate().lock()->quarantined = 4;
    auto task =
        CleanupTask::spawn_with([](CleanupPhase&) { return SystemAudioStopResult{}; }, refusing_thread_starter());
    EXPECT_FALSE(s.commit_terminal_with_cleanup(m2.marker(), stop_before_start(m2), std::move(task)));
    EXPECT_TRUE(s.gate().lock()->exhausted);
    EXPECT_EQ(s.slot_state(), SlotState::Stopping);
}

TEST_F(StateTest, QuarantinedCleanupIsReapedWhenItFinishes) {
    AudioState s(options());
    auto marker = admit_and_stop(s, "a");
    // The cleanup thread uses these three by reference, so the test must not leave this scope
    // before the cleanup has ended; the polling loop below sees to that.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    auto task = CleanupTask::spawn_with([&](CleanupPhase&) {
        std::unique_lock lk(mu);
        // The predicate covers a release that comes before the thread starts to wait, as well as
        // spurious wake-ups.
        cv.wait(lk, [&] { return release; });
        return SystemAudioStopResult{};
    });
    auto result = stop_before_start(marker);
    // The commit succeeds while the cleanup is still blocked; the unfinished task moves to the
    // quarantine and is counted there.
    ASSERT_TRUE(s.commit_terminal_with_cleanup(marker.marker(), result, std::move(task)));
    EXPECT_EQ(s.gate().lock()->quarantined, 1u);
    EXPECT_FALSE(s.store().lock()->entry("a", 1)->cleanup_completed_at);
    // Reaping does not wait for a running cleanup: it returns empty while the task is blocked.
    EXPECT_TRUE(s.reap_quarantine().empty());
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    std::vector<TerminalKey> reaped;
    // The thread needs some time to finish after the notification, so reaping is repeated until
    // the key turns up.
    while (reaped.empty()) {
        reaped = s.reap_quarantine();
        if (reaped.empty()) std::this_thread::yield();
    }
    EXPECT_EQ(reaped[0], (TerminalKey{"a", 1}));
    EXPECT_EQ(s.gate().lock()->quarantined, 0u);
    // Reaping also stamps the stored entry; until then its cleanup counts as pending, which would
    // hold back its removal.
    EXPECT_TRUE(s.store().lock()->entry("a", 1)->cleanup_completed_at);
}

}  // namespace
}  // namespace tv::audio
