// The microphone commands as the program routes them: managed state registered,
// handlers bound, arguments checked by the dispatcher.
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "mic/controller.hpp"
#include "session_fakes.hpp"
#include "support/dispatch_call.hpp"

namespace {

TEST(MicRoutes, CommandsThroughTheDispatcher) {
    tv::test::CommandHost host;
    tv::app::register_mic_state(host.states);
    ASSERT_NE(host.states.find<tv::mic::controller::CaptureController>(), nullptr);
    tv::app::Dispatcher d;
    tv::app::bind_mic_commands(d);
    for (const char* name :
         {"open_mic_settings", "request_mic_permission", "check_mic_permission", "get_mic_capture_resolution",
          "cancel_mic_capture", "set_mic_capture_muted", "stop_mic_capture", "start_mic_capture", "stop_mic_monitor",
          "start_mic_monitor", "select_mic_device", "list_mic_devices"})
        EXPECT_TRUE(d.bound(name)) << name;

    const std::string never =
        R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"no recording was in progress","disposition":{"kind":"stoppedBeforeStart"}})j";
    const tv::test::CommandCase cases[] = {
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
        std::shared_ptr<tv::test::CommandAnswer> a;
        ASSERT_TRUE(host.dispatch(d, c.command, c.args, a));
        a->wait();
        EXPECT_EQ(a->ok(), c.ok);
        EXPECT_EQ(a->text(), c.answer);
    }
}

// The page sends a start and, before it answers, a stop or a cancel of the same
// session; both run as tasks, and the later command's task runs first. The start
// was recorded when it arrived, so the stop or cancel finds it: the start ends
// superseded and nothing reaches the device.
TEST(MicRoutes, AStopOrCancelSentAfterTheStartEndsItWhicheverTaskRunsFirst) {
    using namespace tv::mic::lifecycle;
    using namespace tv::mic::testing;
    for (
        auto [command, answer] :
        {std::pair<std::string, std::string>{
             "stop_mic_capture",
             R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"no recording was in progress","disposition":{"kind":"stoppedBeforeStart"}})j"},
         {"cancel_mic_capture", R"j({"kind":"alreadyDeleted"})j"}}) {
        SCOPED_TRACE(command);
        auto spawner = std::make_shared<ManualSpawner>();
        auto ctx = Ctx::create(fake_ctx_options(spawner));
        auto c = std::make_shared<tv::mic::controller::CaptureController>(ctx);
        tv::test::CommandHost host;
        tv::test::HeldRuntime held;
        host.held = &held;
        host.states.adopt<tv::mic::controller::CaptureController>(c);
        tv::app::Dispatcher d;
        tv::app::bind_mic_commands(d);

        std::shared_ptr<tv::test::CommandAnswer> start, stop;
        ASSERT_TRUE(host.dispatch(d, "start_mic_capture", R"({"sessionId":"S","onLevel":"__CHANNEL__:1"})", start));
        ASSERT_TRUE(host.dispatch(d, command, R"({"sessionId":"S"})", stop));
        ASSERT_EQ(held.pending(), 2u);
        held.run(1);  // the stop's or cancel's task
        held.run(0);  // then the start's
        ASSERT_TRUE(stop->answered() && start->answered());
        EXPECT_EQ(stop->text(), answer);
        EXPECT_EQ(start->text(), R"j({"kind":"superseded"})j");
        EXPECT_FALSE(c->is_capturing());
        {
            std::lock_guard lk(ctx->sessions_mu);
            EXPECT_TRUE(ctx->sessions.empty());  // the construction never began
        }
        c->stop_capture("S");  // ends what a start that went on anyway left recording
        spawner->clear();
    }
}

}  // namespace
