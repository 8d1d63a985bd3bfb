/*
 * Starts pactl as a child process, collects its standard output through a pipe and returns it
 * without trailing newlines and spaces. A failed start or a non-zero exit is recorded as a test
 * failure, and the caller still gets whatever was read. The module class builds on this: it keeps
 * the index printed by load-module and hands it to unload-module.
 */
#pragma once
// Runs pactl against the test's sound server (no shell) and answers its output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tv::test {

inline std::string pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both pipe ends are close-on-exec, but the duplicate made here is not, so the child keeps the
    // pipe only as its standard output.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "pactl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must go before reading, or the read loop would never see the end of
    // the output.
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        int status = 0;
        // Waiting comes after the output is read to its end; a child blocked on a full pipe would
        // otherwise never exit.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pactl failed: " << args[1];
    } else {
        ADD_FAILURE() << "pactl cannot be started";
    }
    close(fds[0]);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A module loaded for one test and unloaded after it.
class LoadedModule {
public:
    explicit LoadedModule(std::vector<std::string> args) {
        args.insert(args.begin(), "load-module");
        index_ = pactl(std::move(args));
        EXPECT_FALSE(index_.empty());
    }
    ~LoadedModule() { unload(); }
    void unload() {
        if (!index_.empty()) pactl({"unload-module", index_});
        // Clearing the index makes a second call do nothing, so a test may unload early and the
        // destructor does not unload again.
        index_.clear();
    }

private:
    std::string index_;
};

}  // namespace tv::test
