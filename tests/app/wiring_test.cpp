// The shell's wiring: the run-event callback and the session-limit commands as the
// program routes them (managed state registered, handlers bound).
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "framework/testing.hpp"
#include "session_limit/supervisor.hpp"
#include "support/dispatch_call.hpp"

namespace {

using tv::framework::RunEvent;

TEST(RunEvents, OnlyReopenEmits) {
    tv::framework::testing::RecordingApp app;
    for (RunEvent e : {RunEvent::Ready, RunEvent::Reopen, RunEvent::Exit, RunEvent::Reopen}) {
        tv::app::on_run_event(app, e);
    }
    auto ev = app.events();
    ASSERT_EQ(ev.size(), 2u);
    for (const auto& e : ev) {
        EXPECT_EQ(e.name, "dock-reopen");
        EXPECT_EQ(e.payload, "null");
    }
}

TEST(SessionLimitRoutes, ThroughTheDispatcher) {
    tv::test::CommandHost host;
    tv::app::register_session_limit_state(host.states);
    ASSERT_NE(host.states.find<tv::session_limit::SessionLimitSupervisor>(), nullptr);
    tv::app::Dispatcher d;
    tv::app::bind_session_limit_commands(d);

    const tv::test::CommandCase cases[] = {
        {"arm_session_limit", R"({"sessionId":"A"})", true, R"({"sessionId":"A","generation":1,"phase":"armed"})"},
        {"arm_session_limit", R"({"sessionId":""})", false, "session-limit session id is required"},
        {"get_session_limit_state", R"({"sessionId":"A","generation":2})", true, "null"},
        {"get_session_limit_state", R"({"sessionId":"A","generation":1})", true,
         R"({"sessionId":"A","generation":1,"phase":"armed"})"},
        {"disarm_session_limit", R"({"sessionId":"A","generation":2})", true, "false"},
        {"disarm_session_limit", R"({"sessionId":"A","generation":1})", true, "true"},
        {"disarm_session_limit", R"({"sessionId":"A","generation":-1})", false,
         "invalid args `generation` for command `disarm_session_limit`: "},
    };
    for (const auto& c : cases) {
        std::shared_ptr<tv::test::CommandAnswer> a;
        ASSERT_TRUE(host.dispatch(d, c.command, c.args, a));
        ASSERT_TRUE(a->answered()) << c.command << ": sync commands answer at once";
        const std::string text = a->text();
        EXPECT_EQ(a->ok(), c.ok) << c.command << " " << c.args;
        if (c.answer.ends_with(": ")) {
            EXPECT_TRUE(text.starts_with(c.answer)) << text;
        } else {
            EXPECT_EQ(text, c.answer) << c.args;
        }
    }
}

}  // namespace
