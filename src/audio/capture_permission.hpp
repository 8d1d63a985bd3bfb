#pragma once
// Whether system audio can be recorded, the desktop's sound settings, and a relaunch.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "audio/capture_state.hpp"
#include "audio/dto.hpp"
#include "platform/screen_capture/screen_capture.hpp"

namespace tv::audio::permission {

// Granted when the shareable content lists at least one display and the output
// monitor exists; a failed fetch counts as not granted.
bool check_screen_capture_permission(platform::screen_capture::Backend& backend);

// The command body: the answer, or "poisoned lock: another task failed inside".
std::expected<PermissionStatus, std::string> check_permission(AudioState& state,
                                                              platform::screen_capture::Backend& backend);

// The programs tried, in order, for the desktop's sound settings (each a fixed
// argument list; TOLLIVANCE_SOUND_SETTINGS names one program to use instead).
std::vector<std::vector<std::string>> sound_settings_commands();

// Starts the desktop's sound settings without waiting for them.
// Error: "Failed to open System Settings: {}".
std::expected<void, std::string> open_screen_recording_settings();

// Prepares the relaunch of `executable` once this process has ended, waits 500 ms,
// then ends the process with status 0 without the shutdown steps. Answers only
// when the relaunch could not be prepared: "Failed to relaunch app: {}".
using Relauncher = std::function<std::expected<void, std::string>()>;
std::expected<void, std::string> restart_with(const Relauncher& relaunch,
                                              std::chrono::milliseconds pause = std::chrono::milliseconds(500));
// The program's own executable, as resolved at start-up.
std::expected<void, std::string> restart_app();

}  // namespace tv::audio::permission
