// Microphone permission and the sound settings link.
#include <gtest/gtest.h>

#include "mic/permission.hpp"
#include "platform/audio_input/fake.hpp"
#include "support/temp_dir.hpp"

using namespace tv::mic::permission;

TEST(MicPermission, GrantedExactlyWhenTheSoundServerAnswers) {
    tv::platform::audio_input::fake::FakeHost host;
    EXPECT_TRUE(check_mic_permission(host).microphone);
    // Reachability is the one thing changed between the two checks, so the answer depends on it
    // and not on any device being present.
    host.set_reachable(false);
    EXPECT_FALSE(check_mic_permission(host).microphone);
    EXPECT_EQ(tv::mic::types::to_json(check_mic_permission(host)).dump(), R"({"microphone":false})");
    request_mic_permission();  // asks nothing, answers at once
}

TEST(MicPermission, SettingsLinkStartsTheConfiguredProgramOrFailsWithItsReason) {
    struct Case {
        const char* setting;  // TOLLIVANCE_SOUND_SETTINGS, nullptr = unset
        const char* path;     // PATH for the lookup
        std::string error;    // empty: started
    };
    // An empty directory as PATH ensures that neither default program is found, whatever is
    // installed on the machine.
    tv::test::TempDir empty("nopath");
    // The program "true" just exits, so a start succeeds without opening a window. A configured
    // program that fails is reported alone, with no fallback to the defaults. With nothing
    // configured both defaults are tried in order and their reasons are joined by a semicolon.
    const Case cases[] = {
        {"true", "/usr/bin:/bin", ""},
        {"/nonexistent/settings", "/usr/bin:/bin",
         "Failed to open System Settings: /nonexistent/settings: No such file or directory"},
        {nullptr, empty.path().c_str(),
         "Failed to open System Settings: pavucontrol: No such file or directory; gnome-control-center: No such "
         "file or directory"},
    };
    for (const auto& c : cases) {
        tv::test::ScopedEnv setting("TOLLIVANCE_SOUND_SETTINGS", c.setting);
        tv::test::ScopedEnv path("PATH", c.path);
        auto r = open_mic_settings();
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << (c.setting ? c.setting : "<default>");
    }
    // A setting inherited from the environment would replace the default commands, so it is
    // removed before they are compared.
    tv::test::ScopedEnv unset("TOLLIVANCE_SOUND_SETTINGS", nullptr);
    EXPECT_EQ(sound_settings_commands(),
              (std::vector<std::vector<std::string>>{{"pavucontrol"}, {"gnome-control-center", "sound"}}));
}
