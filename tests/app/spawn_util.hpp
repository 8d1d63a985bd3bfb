#pragma once
// Runs a program with exactly the given environment and collects its standard error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tv::test {

struct Exit {
    int status = 0;  // as waitpid reports it
    std::string err;
};

inline Exit run_program(const std::string& path, std::vector<std::string> env) {
    Exit out;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return out;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string p = path;
    char* argv[] = {p.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, p.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        out.status = -1;
        return out;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.err.append(buf, size_t(n));
    close(fds[0]);
    waitpid(pid, &out.status, 0);
    return out;
}

}  // namespace tv::test
