// Permission queries of the page, answered with what holds on this desktop (an
// X11 session with a PulseAudio-compatible sound server):
//   microphone          granted when the sound server answers (it is the only
//                       gate between the program and the microphones);
//   camera              granted when a video device node is there and this user
//                       may open it for reading and writing;
//   screen recording, accessibility, input monitoring
//                       an X11 display lets every client of it read the screen,
//                       watch and send input: granted while the display answers;
//   full disk access    files are guarded by their own permissions only, unless
//                       the program runs in a sandbox (then not granted).
// A request asks nobody (there is no prompt on this desktop) and answers null;
// the page reads the outcome with the matching check.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <filesystem>

#include "framework/plugins/plugins.hpp"
#include "platform/audio_input/audio_input.hpp"

namespace tv::framework::plugins {

using platform::json;

namespace {

bool x11_display_answers() {
    GdkDisplay* d = gdk_display_get_default();
    return d && GDK_IS_X11_DISPLAY(d);
}

bool camera_available() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with("video") && e.is_character_file(ec) && ::access(e.path().c_str(), R_OK | W_OK) == 0)
            return true;
    }
    return false;
}

bool sandboxed() {
    std::error_code ec;
    return std::filesystem::exists("/.flatpak-info", ec);
}

class PermissionsPlugin final : public Plugin {
public:
    std::string name() const override { return "macos-permissions"; }

    void setup(PluginContext& ctx) override { runtime_ = ctx.runtime; }

    bool handle(std::string_view command, Invocation& inv) override {
        static const char* kKinds[] = {"accessibility",    "camera",     "full_disk_access",
                                       "input_monitoring", "microphone", "screen_recording"};
        for (const char* kind : kKinds) {
            const std::string k = std::string(kind) + "_permission";
            if (command == "request_" + k) return inv.resolver.resolve(json(nullptr)), true;
            if (command != "check_" + k) continue;
            const std::string_view which = kind;
            if (which == "microphone") {
                // Asking the sound server may take a moment: off the event loop.
                auto work = [r = std::make_shared<Resolver>(std::move(inv.resolver))] {
                    r->resolve(json(platform::audio_input::pulse_host()->server_reachable()));
                };
                if (!runtime_ || !runtime_->spawn_blocking(work)) work();
                return true;
            }
            bool granted = false;
            if (which == "camera") granted = camera_available();
            else if (which == "full_disk_access") granted = !sandboxed();
            else granted = x11_display_answers();
            inv.resolver.resolve(json(granted));
            return true;
        }
        return false;
    }

private:
    Runtime* runtime_ = nullptr;
};

}  // namespace

PluginPtr make_permissions_plugin() { return std::make_unique<PermissionsPlugin>(); }

}  // namespace tv::framework::plugins
