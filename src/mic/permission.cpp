/*
 * Takes a reachable sound server as the permission answer, asked anew on each call, so no prompt
 * is involved. The sound settings functions hand straight over to platform::system and pass its
 * command list and errors on unchanged.
 */
#include "mic/permission.hpp"

#include "platform/audio_input/audio_input.hpp"
#include "platform/system/sound_settings.hpp"

namespace tv::mic::permission {

types::MicPermissionStatus check_mic_permission(platform::audio_input::Host& host) {
    return types::MicPermissionStatus{host.server_reachable()};
}

types::MicPermissionStatus check_mic_permission() { return check_mic_permission(*platform::audio_input::pulse_host()); }

void request_mic_permission() {}

std::vector<std::vector<std::string>> sound_settings_commands() { return platform::system::sound_settings_commands(); }

std::expected<void, std::string> open_mic_settings() { return platform::system::open_sound_settings(); }

}  // namespace tv::mic::permission
