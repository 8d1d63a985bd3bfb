// The microphone commands as the program routes them: managed state registered,
// handlers bound, arguments checked by the dispatcher.
#include <gtest/gtest.h>

#include <condition_variable>

#include "framework/testing.hpp"
#include "lib/dispatcher.hpp"
#include "mic/controller.hpp"

namespace {

using json = nlohmann::json;

struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    bool ok = false;
    std::string text;
};

TEST(MicRoutes, CommandsThroughTheDispatcher) {
    tv::framework::testing::RecordingApp app;
    tv::framework::testing::ThreadRuntime runtime;
    tv::framework::StateRegistry states;
    tv::lib::register_mic_state(states);
    ASSERT_NE(states.find<tv::mic::controller::CaptureController>(), nullptr);
    tv::lib::Dispatcher d;
    tv::lib::bind_mic_commands(d);
    for (const char* name : {"open_mic_settings", "request_mic_permission", "check_mic_permission",
                             "get_mic_capture_resolution", "cancel_mic_capture", "set_mic_capture_muted",
                             "stop_mic_capture", "start_mic_capture", "stop_mic_monitor", "start_mic_monitor",
                             "select_mic_device", "list_mic_devices"})
        EXPECT_TRUE(d.bound(name)) << name;

    const std::string never = R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"no recording was in progress","disposition":{"kind":"stoppedBeforeStart"}})j";
    struct Case {
        const char* command;
        const char* args;
        bool ok;
        std::string answer;
    } cases[] = {
        {"get_mic_capture_resolution", R"({"sessionId":"A"})", true, never},
        {"stop_mic_capture", R"({"sessionId":"A"})", true, never},
        {"stop_mic_capture", R"({"sessionId":"A","epoch":3})", true, never},
        {"cancel_mic_capture", R"({"sessionId":"A"})", true,
         R"j({"kind":"failedToSchedule","detail":"no capture in progress for this session"})j"},
        {"set_mic_capture_muted", R"({"sessionId":"A","epoch":1,"muted":true})", false,
         "no live microphone capture for this session and epoch"},
        {"stop_mic_monitor", "{}", true, "null"},
        {"request_mic_permission", "{}", true, "null"},
        {"check_mic_permission", "{}", true, R"({"microphone":true})"},
        {"select_mic_device", R"({"deviceId":""})", true, "null"},
        {"select_mic_device", R"({"deviceId":"no-such-device"})", false,
         "Invalid device ID: 'no-such-device' not found in available input devices"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto a = std::make_shared<Answer>();
        tv::framework::Invocation inv;
        inv.name = c.command;
        inv.args_text = c.args;
        inv.args = json::parse(c.args);
        inv.app = &app;
        inv.runtime = &runtime;
        inv.states = &states;
        inv.resolver = tv::framework::Resolver(c.command, [a](bool o, std::string t) {
            std::lock_guard lk(a->mu);
            a->ok = o;
            a->text = std::move(t);
            a->answered = true;
            a->cv.notify_all();
        });
        ASSERT_TRUE(d.dispatch(inv));
        std::unique_lock lk(a->mu);
        a->cv.wait(lk, [&] { return a->answered; });
        EXPECT_EQ(a->ok, c.ok);
        EXPECT_EQ(a->text, c.answer);
    }
}

}  // namespace
