// A second launch of the program reaches the first, whose run-event callback
// emits "dock-reopen" with the payload null. Needs the virtual display and the
// session bus of the test environment.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

struct Child {
    pid_t pid = -1;
    int err_fd = -1;
};

Child spawn_probe(const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::string path = TV_REOPEN_PROBE;
    char* argv[] = {path.data(), nullptr};
    Child c;
    if (posix_spawn(&c.pid, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    c.err_fd = fds[0];
    return c;
}

// Reads lines until one equals `want` (true) or the stream ends (false).
bool read_until(int fd, const std::string& want, std::string& log) {
    std::string line;
    char ch;
    while (read(fd, &ch, 1) == 1) {
        log += ch;
        if (ch != '\n') {
            line += ch;
            continue;
        }
        if (line == want) return true;
        line.clear();
    }
    return false;
}

TEST(Reopen, SecondLaunchMakesTheFirstEmitDockReopen) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs the test environment's display";
    ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs the test environment's session bus";
    tv::test::TempDir data("tv-reopen");
    const std::vector<std::string> env = {"TV_REOPEN_ID=com.tollivance.recorder.reopen" + std::to_string(getpid()),
                                          "XDG_DATA_HOME=" + data.path().string()};
    Child first = spawn_probe(env);
    ASSERT_GT(first.pid, 0);
    // Whatever happens, the first instance does not outlive the test.
    struct Reaper {
        pid_t pid;  // -1 once reaped
        ~Reaper() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{first.pid};
    std::string log;
    ASSERT_TRUE(read_until(first.err_fd, "ready", log)) << log;

    Child second = spawn_probe(env);
    ASSERT_GT(second.pid, 0);
    std::string second_log;
    read_until(second.err_fd, "", second_log);  // to its end
    int status = 0;
    ASSERT_EQ(waitpid(second.pid, &status, 0), second.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << second_log;
    EXPECT_EQ(second_log.find("ready"), std::string::npos) << "the second launch opened its own window";

    EXPECT_TRUE(read_until(first.err_fd, "emitted dock-reopen null", log)) << log;
    ASSERT_EQ(waitpid(first.pid, &status, 0), first.pid);
    reaper.pid = -1;
    close(first.err_fd);
    close(second.err_fd);
}

}  // namespace
