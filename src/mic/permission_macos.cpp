/*
 * Reports microphone access as whether the sound server answers, and opens a sound settings
 * program. open_mic_settings passes the candidate commands one by one to spawn_detached and stops
 * at the first that starts. Nothing is kept between calls.
 */
#include "mic/permission_macos.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/audio_input/audio_input.hpp"

extern char** environ;

namespace tv::mic::permission {

types::MicPermissionStatus check_mic_permission(platform::audio_input::Host& host) {
    return types::MicPermissionStatus{host.server_reachable()};
}

types::MicPermissionStatus check_mic_permission() { return check_mic_permission(*platform::audio_input::pulse_host()); }

void request_mic_permission() {}

std::vector<std::vector<std::string>> sound_settings_commands() {
    // An empty variable counts as unset. The value is one program name, not split at spaces.
    if (const char* p = std::getenv("TOLLIVANCE_SOUND_SETTINGS"); p && *p) return {{p}};
    return {{"pavucontrol"}, {"gnome-control-center", "sound"}};
}

namespace {

// Starts argv[0] (found through the search path) with stdin and output on
// /dev/null; the child is reaped in the background. Answers the errno text.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from args, which must outlive the spawn call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child would inherit this thread's blocked signals, so it gets an empty mask, and a
    // session of its own.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) return std::unexpected(args[0] + ": " + std::strerror(rc));
    // Without a waitpid the exited child would stay a zombie; the detached thread waits so the
    // caller need not, retrying when a signal interrupts it.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace

std::expected<void, std::string> open_mic_settings() {
    std::string failures;
    for (const auto& cmd : sound_settings_commands()) {
        auto r = spawn_detached(cmd);
        if (r) return {};
        // Two failures read "a: reason; b: reason".
        if (!failures.empty()) failures += "; ";
        failures += r.error();
    }
    return std::unexpected("Failed to open System Settings: " + failures);
}

}  // namespace tv::mic::permission
