#include "audio/capture_permission.hpp"

#include <unistd.h>

#include <thread>

#include "platform/system/sound_settings.hpp"
#include "platform/system/spawn.hpp"

namespace tv::audio::permission {

bool check_screen_capture_permission(platform::screen_capture::Backend& backend) {
    auto content = backend.shareable_content();
    return content && !content->displays.empty() && !content->audio_source.empty();
}

std::expected<PermissionStatus, std::string> check_permission(AudioState& state,
                                                              platform::screen_capture::Backend& backend) {
    const bool granted = check_screen_capture_permission(backend);
    auto memo = state.permission_memo().lock();
    if (memo.broken()) return std::unexpected(kBrokenLockText);
    const std::optional<bool> previous = *memo;
    *memo = granted;
    return PermissionStatus{granted, !granted && previous == true};
}

std::vector<std::vector<std::string>> sound_settings_commands() { return platform::system::sound_settings_commands(); }

std::expected<void, std::string> open_screen_recording_settings() { return platform::system::open_sound_settings(); }

std::expected<void, std::string> restart_with(const Relauncher& relaunch, std::chrono::milliseconds pause) {
    auto r = relaunch();
    if (!r) return std::unexpected("Failed to relaunch app: " + r.error());
    std::this_thread::sleep_for(pause);
    ::_exit(0);
}

std::expected<void, std::string> restart_app() {
    return restart_with([]() -> std::expected<void, std::string> {
        try {
            return platform::system::relaunch_after_exit(platform::system::own_executable());
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    });
}

}  // namespace tv::audio::permission
