#include "platform/system/spawn.hpp"
#include "platform/errno_text.hpp"
#include "platform/log.hpp"
#include "platform/owned_fd.hpp"
#include "platform/thread_starter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace tv::platform::system {

namespace {

std::string status_text(const std::string& program, int status) {
    if (WIFEXITED(status)) return program + " exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return program + " was killed by signal " + std::to_string(WTERMSIG(status));
    return program + " ended abnormally";
}

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

std::vector<char*> c_argv(const std::vector<std::string>& args) {
    std::vector<char*> v;
    v.reserve(args.size() + 1);
    for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

}  // namespace

std::expected<void, std::string> spawn(const std::vector<std::string>& argv, SpawnOptions opts) {
    if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("no program to start"));
    auto args = c_argv(argv);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Whatever a library left open without close-on-exec stays with us.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, dfl;
    sigemptyset(&none);
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(argv[0] + ": " + platform::errno_text(rc));

    if (!opts.wait) {
        auto waiter = platform::start_named_thread("tv-child-waiter", [pid] { wait_child(pid); });
        if (waiter) {
            waiter->detach();
        } else {
            // The program runs all the same: answering a failure would have the
            // caller start it again. Unreaped, it stays a zombie until we end.
            platform::stderr_line(argv[0] + " is not reaped: " + waiter.error());
        }
        return {};
    }
    const int status = wait_child(pid);
    if (status < 0) return std::unexpected(argv[0] + ": " + platform::errno_text(errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return std::unexpected(status_text(argv[0], status));
}

const Executable& own_executable() {
    static const Executable exe = [] {
        Executable e;
        std::error_code ec;
        e.path = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) throw std::runtime_error("cannot resolve the program's executable: " + ec.message());
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t start = 0; start < all.size();) {
            size_t end = all.find('\0', start);
            if (end == std::string::npos) end = all.size();
            e.args.emplace_back(all, start, end - start);
            start = end + 1;
        }
        if (e.args.empty()) e.args.push_back(e.path.string());
        return e;
    }();
    return exe;
}

std::expected<void, std::string> relaunch_after_exit(const Executable& exe) {
    if (exe.path.empty()) return std::unexpected(std::string("no executable to relaunch"));
    // Everything the child needs is prepared before the fork: after it, the
    // child of a threaded process may only make async-signal-safe calls.
    const std::string path = exe.path.string();
    std::vector<std::string> args = exe.args.empty() ? std::vector<std::string>{path} : exe.args;
    auto argv = c_argv(args);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(path + ": " + platform::errno_text(errno));
    platform::OwnedFd read_end(fds[0]);
    platform::OwnedFd write_end(fds[1]);
    sigset_t none;
    sigemptyset(&none);
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        return std::unexpected(path + ": " + platform::errno_text(e));
    }
    if (pid == 0) {
        // The waiter: its copy of the write end goes, so the read end sees the
        // end of the pipe exactly when the parent (the last holder) has ended.
        // (This process ends in execv or _exit: its owners never run.)
        close(fds[1]);
        setsid();
        sigprocmask(SIG_SETMASK, &none, nullptr);
        char b;
        for (;;) {
            ssize_t r = read(fds[0], &b, 1);
            if (r == 0) break;
            if (r < 0 && errno != EINTR) break;
        }
        // The descriptors go a moment before the process itself: wait until it
        // has really ended (this waiter then has another parent), 10 s at most.
        struct timespec ms = {0, 1000000};
        for (int i = 0; i < 10000 && getppid() == parent; ++i) nanosleep(&ms, nullptr);
        close_range(3, ~0U, 0);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // The write end stays open, close-on-exec, until this process ends. The
    // waiter is not reaped: it outlives us and belongs to init afterwards.
    write_end.release();
    return {};
}

}  // namespace tv::platform::system
