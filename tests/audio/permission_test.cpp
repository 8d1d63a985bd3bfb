// The sound settings link and the relaunch.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/capture_permission.hpp"
#include "support/temp_dir.hpp"

namespace tv::audio {
namespace {

using namespace std::chrono_literals;

// Covers a settings program that cannot be started, one that can, and both results of a relaunch.
TEST(SettingsAndRestart, SpawnWithoutShellAndRelaunchFailure) {
    test::ScopedEnv settings("TOLLIVANCE_SOUND_SETTINGS", "/nonexistent/settings-program");
    auto r = permission::open_screen_recording_settings();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Failed to open System Settings: ", 0), 0u) << r.error();
    {
        // Overrides the outer value for this block only.
        test::ScopedEnv ok("TOLLIVANCE_SOUND_SETTINGS", "true");
        EXPECT_TRUE(permission::open_screen_recording_settings());
    }
    auto failed =
        permission::restart_with([]() -> std::expected<void, std::string> { return std::unexpected("no such file"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to relaunch app: no such file");
    // A relaunch that starts ends the process with status 0 after the pause.
    pid_t pid = fork();
    // Runs in a forked child because a successful relaunch ends the process that calls it.
    if (pid == 0) {
        (void)permission::restart_with([]() -> std::expected<void, std::string> { return {}; }, 10ms);
        // Status 3 marks that restart_with returned, so a status of 0 can come only from its own
        // exit.
        _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tv::audio
