#pragma once
// The desktop's sound settings, which stand in for the system's privacy settings
// pages (microphone and screen recording).
#include <expected>
#include <string>
#include <vector>

namespace tv::platform::system {

// The programs tried, in order: the one named by TOLLIVANCE_SOUND_SETTINGS when
// set, else pavucontrol, then gnome-control-center sound. Each is a fixed
// argument list.
std::vector<std::vector<std::string>> sound_settings_commands();

// Starts the first of them that can be started (no shell, output discarded, not
// waited for). Error: "Failed to open System Settings: {}" with every program's
// failure, joined by "; ".
std::expected<void, std::string> open_sound_settings();

}  // namespace tv::platform::system
