// The process lifetime lock between processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/process_lock.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tv::audio {
namespace {

// A forked process that takes the lock at `path`, reports its outcome (and, when
// asked, the pid of a child it spawned) and exits when told to.
struct Holder {
    pid_t pid = -1;
    int to_child = -1, from_child = -1;

    // Two pipes link the processes: `down` carries the order to exit, `up` the answers. With
    // `spawn_child` the holder sends a pid after its outcome byte.
    static Holder start(const std::string& path, bool spawn_child) {
        int down[2], up[2];
        EXPECT_EQ(pipe(down), 0);
        EXPECT_EQ(pipe(up), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // The child must close its own copy of the write end; otherwise its read below would
            // not see the end of the pipe if the parent went away.
            close(down[1]);
            close(up[0]);
            // Stays in scope until _exit, which runs no destructors, so the lock is given up by
            // the end of the process and not by the object.
            auto lock = ProcessLifetimeLock::open_at(path);
            char held = lock.held() ? 'H' : 'C';
            if (write(up[1], &held, 1) != 1) _exit(2);
            if (spawn_child) {
                pid_t child = -1;
                char sleep_path[] = "/bin/sleep";
                char arg[] = "60";
                char* argv[] = {sleep_path, arg, nullptr};
                // A failed spawn is sent as -1, which the test catches with its check for a
                // positive pid.
                if (posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) child = -1;
                if (write(up[1], &child, sizeof child) != sizeof child) _exit(2);
            }
            char c;
            (void)!read(down[0], &c, 1);  // until told (or the parent goes)
            // Leaves without running the exit handlers and buffered output that were copied from
            // the test process.
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        return Holder{pid, down[1], up[0]};
    }
    // Blocks until the holder has tried the lock, so afterwards its state is settled. Must be read
    // before spawned(), because the byte comes first in the pipe.
    char outcome() {
        char c = '?';
        EXPECT_EQ(read(from_child, &c, 1), 1);
        return c;
    }
    pid_t spawned() {
        pid_t p = -1;
        EXPECT_EQ(read(from_child, &p, sizeof p), static_cast<ssize_t>(sizeof p));
        return p;
    }
    // Returns after waitpid, so the holder has really ended before the caller tries the lock
    // again.
    void finish() {
        char c = 'x';
        (void)!write(to_child, &c, 1);
        close(to_child);
        close(from_child);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

TEST(ProcessLifetimeLock, HeldContendedAndReleasedWhenTheHolderExits) {
    test::TempDir dir;
    const std::string path = (dir / std::string(ProcessLifetimeLock::kFileName)).string();
    auto holder = Holder::start(path, false);
    ASSERT_EQ(holder.outcome(), 'H');

    auto lock = ProcessLifetimeLock::open_at(path);
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(lock.sticky_error());
    // Contention is an ordinary outcome, not an error, and asking again does not change it.
    for (int i = 0; i < 3; ++i) {
        auto r = lock.try_acquire();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, ProcessLockOutcome::Contended);
    }
    holder.finish();
    // The same object can take the lock once the holder is gone. Asking while already holding it
    // answers Held again.
    auto r = lock.try_acquire();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ProcessLockOutcome::Held);
    EXPECT_EQ(*lock.try_acquire(), ProcessLockOutcome::Held);

    // And now this process is the holder another one finds.
    auto other = Holder::start(path, false);
    EXPECT_EQ(other.outcome(), 'C');
    other.finish();
}

TEST(ProcessLifetimeLock, UnopenableFileGivesStickyOpenError) {
    test::TempDir dir;
    const auto path = dir / "lockdir";
    // A directory at the lock's path makes the open fail with EISDIR.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    auto lock = ProcessLifetimeLock::open_at(path.string());
    ASSERT_TRUE(lock.sticky_error());
    // The second attempt must give the same error as the first.
    for (int i = 0; i < 2; ++i) {
        auto r = lock.try_acquire();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().outcome, ProcessLockOutcome::OpenError);
        EXPECT_EQ(r.error().kind, "IsADirectory");
        EXPECT_EQ(r.error().os_code, EISDIR);
        // Only the start of the message is compared, since the text after it comes from the
        // system.
        EXPECT_EQ(r.error().message.rfind("could not open process lifetime lock '" + path.string() + "': ", 0), 0u)
            << r.error().message;
    }
    // The file is not followed through a symbolic link either.
    const auto link = dir / "link.lock";
    // The link points to a file that does not exist, so following it while creating the lock would
    // leave "target" behind.
    ASSERT_EQ(symlink((dir / "target").c_str(), link.c_str()), 0);
    auto linked = ProcessLifetimeLock::open_at(link.string());
    ASSERT_TRUE(linked.sticky_error());
    EXPECT_EQ(linked.sticky_error()->kind, "FilesystemLoop");
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

// A spawned program that inherited the lock's descriptor could keep the lock after its holder
// ended.
TEST(ProcessLifetimeLock, SpawnedChildDoesNotHoldTheLock) {
    test::TempDir dir;
    const std::string path = (dir / std::string(ProcessLifetimeLock::kFileName)).string();
    auto holder = Holder::start(path, true);
    ASSERT_EQ(holder.outcome(), 'H');
    pid_t child = holder.spawned();
    ASSERT_GT(child, 0);
    holder.finish();  // the holder is gone; its spawned child still runs
    // Signal 0 delivers nothing and just checks that the process exists; without it the test could
    // pass because the sleeper had already gone.
    ASSERT_EQ(kill(child, 0), 0);
    auto lock = ProcessLifetimeLock::open_at(path);
    EXPECT_TRUE(lock.held());
    kill(child, SIGKILL);
}

}  // namespace
}  // namespace tv::audio
