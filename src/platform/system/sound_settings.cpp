/*
 * Tries each candidate program in turn and stops at the first that starts; the error texts
 * gathered on the way are returned only when none does.
 */
#include "platform/system/sound_settings.hpp"

#include <cstdlib>

#include "platform/system/spawn.hpp"

namespace tv::platform::system {

std::vector<std::vector<std::string>> sound_settings_commands() {
    // An empty value counts as unset. Nothing splits the value, so blanks stay part of the program
    // name.
    if (const char* p = std::getenv("TOLLIVANCE_SOUND_SETTINGS"); p && *p) return {{p}};
    return {{"pavucontrol"}, {"gnome-control-center", "sound"}};
}

std::expected<void, std::string> open_sound_settings() {
    std::string failures;
    for (const auto& argv : sound_settings_commands()) {
        auto r = spawn(argv);
        if (r) return {};
        if (!failures.empty()) failures += "; ";
        failures += r.error();
    }
    return std::unexpected("Failed to open System Settings: " + failures);
}

}  // namespace tv::platform::system
