// The shell's wiring: the run-event callback and the session-limit commands as the
// program routes them (managed state registered, handlers bound).
#include <gtest/gtest.h>

#include "framework/testing.hpp"
#include "lib/app.hpp"
#include "session_limit/supervisor.hpp"

namespace {

using json = nlohmann::json;
using tv::framework::RunEvent;

// Four events go in and Reopen is among them twice, so two emitted events show that each Reopen
// emits anew and that Ready and Exit emit nothing.
TEST(RunEvents, OnlyReopenEmits) {
    tv::framework::testing::RecordingApp app;
    for (RunEvent e : {RunEvent::Ready, RunEvent::Reopen, RunEvent::Exit, RunEvent::Reopen}) {
        tv::lib::on_run_event(app, e);
    }
    auto ev = app.events();
    ASSERT_EQ(ev.size(), 2u);
    for (const auto& e : ev) {
        EXPECT_EQ(e.name, "dock-reopen");
        EXPECT_EQ(e.payload, "null");
    }
}

// The cases run in order against one supervisor, and its state carries over from row to row. The
// first row arms session A as generation 1; asking for or disarming generation 2 then answers null
// or false and leaves that arming in place, which is why the last good disarm still gets true.
// Reordering the rows changes the expected answers.
TEST(SessionLimitRoutes, ThroughTheDispatcher) {
    tv::framework::testing::RecordingApp app;
    tv::framework::testing::ThreadRuntime runtime;
    tv::framework::StateRegistry states;
    tv::lib::register_session_limit_state(states);
    ASSERT_NE(states.find<tv::session_limit::SessionLimitSupervisor>(), nullptr);
    tv::lib::Dispatcher d;
    tv::lib::bind_session_limit_commands(d);

    struct Case {
        const char* command;
        const char* args;
        bool ok;
        // An answer ending in a colon and a space is a prefix, used where the text after it is not
        // pinned down; others must match in full.
        std::string answer;
    } cases[] = {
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
        bool ok = false;
        std::string text;
        bool answered = false;
        tv::framework::Invocation inv;
        inv.name = c.command;
        inv.args_text = c.args;
        inv.args = json::parse(c.args);
        inv.app = &app;
        inv.runtime = &runtime;
        inv.states = &states;
        // The callback writes to this iteration's locals by reference, so the answer has to arrive
        // before the iteration ends. The check of answered after dispatch holds the commands to
        // that.
        inv.resolver = tv::framework::Resolver(c.command, [&](bool o, std::string t) {
            ok = o;
            text = std::move(t);
            answered = true;
        });
        ASSERT_TRUE(d.dispatch(inv));
        ASSERT_TRUE(answered) << c.command << ": sync commands answer at once";
        EXPECT_EQ(ok, c.ok) << c.command << " " << c.args;
        if (c.answer.ends_with(": ")) {
            EXPECT_TRUE(text.starts_with(c.answer)) << text;
        } else {
            EXPECT_EQ(text, c.answer) << c.args;
        }
    }
}

}  // namespace
