#pragma once
// Starting programs without a shell.
//
//   spawn(argv, opts)   starts argv[0] (found through PATH when it has no '/')
//       with exactly the arguments given: nothing is ever parsed by a shell, so
//       an argument holding ';', '$()' or blanks reaches the program as it is.
//       The child gets standard input and output on /dev/null, no descriptor of
//       ours beyond 0-2 (all others are closed in the child, close-on-exec or
//       not), an empty signal mask and its own session. With opts.wait the call
//       waits for the child and answers its exit status; without, it answers at
//       once and a background thread reaps the child.
//       Errors: "<program>: <system text>" when it cannot be started,
//       "<program> exited with status N" / "<program> was killed by signal N"
//       when waited for and unsuccessful.
//
//   own_executable()   this program's executable as resolved from /proc/self/exe
//       the first time it is asked (call it at start-up, so a later replacement
//       of the file on disk does not change the answer), and the arguments it was
//       started with (from /proc/self/cmdline).
//
//   relaunch_after_exit(exe)   prepares a new instance of the program:
//       a small waiting child that starts exe.path with exe.args only once this
//       process has ended (a single-instance program would otherwise hand the
//       new launch to the old one). The caller ends the process next.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tv::platform::system {

struct SpawnOptions {
    bool wait = false;
};

std::expected<void, std::string> spawn(const std::vector<std::string>& argv, SpawnOptions opts = {});

struct Executable {
    std::filesystem::path path;
    std::vector<std::string> args;  // argv[0] first, as the program was started
};

// Throws std::runtime_error when /proc/self/exe cannot be read.
const Executable& own_executable();

std::expected<void, std::string> relaunch_after_exit(const Executable& exe);

}  // namespace tv::platform::system
