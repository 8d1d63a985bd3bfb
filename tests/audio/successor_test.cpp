// Successor cleanup of a predecessor's artifact.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "platform/paths.hpp"
#include "state_support.hpp"

namespace tv::audio {
namespace {

using testing::StateTest;

// Joins the three fields of a result, so one string comparison checks them all. With no detail the
// text ends in a space, hence "retired retired " in the tests below.
std::string outcome(const SuccessorCleanupDto& d) {
    return (d.retired ? "retired " : "ambiguous ") + d.reason_code + " " + d.detail;
}

// Rebuilds the exact file name the cleanup is expected to target: session "sess" with epoch 4
// gives sess-4-tab.webm in the private temporary directory.
std::filesystem::path artifact(const std::string& session, uint64_t epoch) {
    return platform::private_temp_dir() / (session + "-" + std::to_string(epoch) + "-tab.webm");
}

TEST_F(StateTest, SuccessorRemovesThePredecessorsArtifact) {
    AudioState s(options());
    auto path = artifact("sess", 4);
    std::ofstream(path) << "leftover";
    EXPECT_EQ(outcome(s.reconcile_successor_cleanup({"c1", "sess", 4})), "retired retired ");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(outcome(s.reconcile_successor_cleanup({"c1", "sess", 4})), "retired retired ");  // already gone
    // Neither the removal nor the repeat may leave a reconciliation token on the gate.
    EXPECT_FALSE(s.gate().lock()->reconciliation_token);
}

TEST_F(StateTest, SuccessorRefusals) {
    AudioState s(options());
    auto path = artifact("sess", 4);
    std::ofstream(path) << "leftover";
    struct Case {
        SuccessorCleanupArgs args;
        const char* want;
    };
    // Each case spoils one argument and keeps the others valid, so the reason code points at that
    // argument. "../x" would lead out of the temporary directory if it were joined into a path,
    // and kMaxEpoch + 1 is the first epoch above the range.
    const Case cases[] = {
        {{"", "sess", 4}, "ambiguous invalid_request_id cleanup request id is empty"},
        {{"c1", "se ss", 4}, "ambiguous invalid_session_id cleanup session id is invalid"},
        {{"c1", "../x", 4}, "ambiguous invalid_session_id cleanup session id is invalid"},
        {{"c1", "sess", 0}, "ambiguous invalid_epoch cleanup epoch is invalid"},
        {{"c1", "sess", kMaxEpoch + 1}, "ambiguous invalid_epoch cleanup epoch is invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(s.reconcile_successor_cleanup(c.args)), c.want);
    EXPECT_TRUE(std::filesystem::exists(path));

    // Once a start is admitted, the arguments that would otherwise retire the artifact are
    // refused, because a state with a capture of its own no longer counts as a fresh successor.
    ASSERT_TRUE(s.admit_start("live", "s1", CapturePlatform::Desktop));
    EXPECT_EQ(outcome(s.reconcile_successor_cleanup({"c1", "sess", 4})),
              "ambiguous fresh_state audio state is not a fresh successor process");
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(StateTest, SuccessorLeavesDirectoriesAndLinksAlone) {
    AudioState s(options());
    // A directory sits at the very name the cleanup would remove, so the name alone must not be
    // enough.
    auto dirpath = artifact("sess", 5);
    std::filesystem::create_directory(dirpath);
    auto r = s.reconcile_successor_cleanup({"c1", "sess", 5});
    EXPECT_FALSE(r.retired);
    EXPECT_EQ(r.reason_code, "artifact");
    // rfind with position 0 matches only at the beginning, so this checks the prefix and leaves
    // the text after the colon open.
    EXPECT_EQ(r.detail.rfind("exact cleanup artifact could not be removed: ", 0), 0u) << r.detail;
    EXPECT_TRUE(std::filesystem::is_directory(dirpath));
    // The gate is fresh again: the next reconciliation runs.
    std::filesystem::remove(dirpath);
    EXPECT_TRUE(s.reconcile_successor_cleanup({"c1", "sess", 5}).retired);

    // A link at the artifact's name must not lead the cleanup to the file it points to.
    auto target = dir / "precious";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, artifact("sess", 6));
    EXPECT_EQ(s.reconcile_successor_cleanup({"c1", "sess", 6}).reason_code, "artifact");
    EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(StateTest, SuccessorWaitsThreeSecondsForAHeldLock) {
    auto lock_path = platform::private_temp_dir() / std::string(ProcessLifetimeLock::kFileName);
    // flock belongs to the open file description, so this separate descriptor blocks the cleanup
    // just as another process would.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    AudioState s(options());
    auto path = artifact("sess", 4);
    std::ofstream(path) << "leftover";
    auto start = clock->now();
    ::testing::internal::CaptureStderr();
    auto r = s.reconcile_successor_cleanup({"c1", "sess", 4});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome(r), "ambiguous lock_contended predecessor process lifetime lock remains held");
    // The clock comes from the fixture, which is what makes an exact comparison with three seconds
    // possible.
    EXPECT_EQ(clock->now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(std::filesystem::exists(path));
    size_t contended = 0;
    // Stepping p past each hit keeps find from returning the same one again. The first attempt
    // comes at time zero, so 3000 ms / 10 ms + 1 = 301.
    for (size_t p = 0; (p = err.find("lock_outcome=contended", p)) != std::string::npos; ++p) ++contended;
    EXPECT_EQ(contended, 301u);  // one line per attempt, every 10 ms over 3 s
    ::close(fd);
    // Closing the descriptor dropped the lock, and the same state can then retire the artifact:
    // contention is not remembered.
    EXPECT_TRUE(s.reconcile_successor_cleanup({"c1", "sess", 4}).retired);
}

TEST_F(StateTest, SuccessorWithBrokenState) {
    struct Case {
        std::function<void(AudioState&)> breaker;
        const char* want;
    };
    const Case cases[] = {
        {[](AudioState& s) { s.process_lock().mark_broken(); },
         "ambiguous lock_state_unavailable process lifetime lock state is unavailable"},
        {[](AudioState& s) { s.gate().mark_broken(); },
         "ambiguous state_unavailable cleanup admission state is unavailable"},
        {[](AudioState& s) { s.quarantine().mark_broken(); },
         "ambiguous state_unavailable cleanup quarantine state is unavailable"},
    };
    for (const auto& c : cases) {
        // A temporary directory for each case keeps lock files and artifacts apart. The order
        // matters: the variable must be set before the state is built, and the state goes away
        // before the directory does.
        test::TempDir own("tvaudio");
        test::ScopedEnv env("TMPDIR", own.path().c_str());
        AudioState s(options());
        c.breaker(s);
        EXPECT_EQ(outcome(s.reconcile_successor_cleanup({"c1", "sess", 4})), c.want);
    }
}

}  // namespace
}  // namespace tv::audio
