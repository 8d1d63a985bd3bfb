#pragma once
// Microphone permission and the sound settings link on the Linux desktop: access
// is granted when the sound server answers; the settings link opens the desktop's
// sound settings program.
#include <expected>
#include <string>
#include <vector>

#include "mic/types.hpp"
#include "platform/audio_input/audio_input.hpp"

namespace tv::mic::permission {

// microphone: true when the sound server answers.
types::MicPermissionStatus check_mic_permission(platform::audio_input::Host& host);
types::MicPermissionStatus check_mic_permission();

// The desktop has nothing to ask: answers at once.
void request_mic_permission();

// The programs tried for the sound settings, in order: the one named by
// TOLLIVANCE_SOUND_SETTINGS when set, else pavucontrol, then
// gnome-control-center sound.
std::vector<std::vector<std::string>> sound_settings_commands();

// Starts the first sound settings program that can be started (no shell, output
// discarded, not waited for). Error: "Failed to open System Settings: {}".
std::expected<void, std::string> open_mic_settings();

}  // namespace tv::mic::permission
