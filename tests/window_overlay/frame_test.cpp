// The overlay commands through the dispatcher on the fake desktop: argument
// errors, the main-thread and window checks, cancellation, refused posts, and
// the barrier's two hops.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/routes_window_overlay.hpp"
#include "framework/window.hpp"
#include "platform/window/fake_desktop.hpp"
#include "support/dispatch_call.hpp"
#include "window_overlay/named_window.hpp"

namespace {

namespace pw = tv::platform::window;
using tv::test::CommandAnswer;

using tv::test::NamedWindow;

struct Command {
    const char* name;
    const char* args;     // valid arguments
    const char* missing;  // the first required key, absent from "{}" (empty: none)
    const char* cancelled;
    const char* check;   // main-thread check message (empty: none)
    const char* access;  // access prefix (empty: no window access)
};

const Command kCommands[] = {
    {"main_thread_barrier", "{}", "", "main thread barrier was cancelled", "", ""},
    {"set_window_alpha", R"({"target":0.5,"durationMs":null})", "target", "alpha operation was cancelled",
     "set_window_alpha did not run on the main thread", "could not access native window: "},
    {"set_frame_animated", R"({"x":1,"y":2,"width":3,"height":4,"animate":false})", "x",
     "frame operation was cancelled", "set_frame_animated did not run on the main thread",
     "could not access native window: "},
    {"set_fullscreen_auxiliary", R"({"enabled":true,"restoreSequence":null})", "enabled",
     "fullscreen auxiliary operation was cancelled", "set_fullscreen_auxiliary did not run on the main thread",
     "could not access native window: "},
    {"cancel_pill_drag", "{}", "", "pill drag cancellation was cancelled", "", ""},
    {"start_pill_drag", R"({"grabX":1,"grabY":2})", "grabX", "pill drag operation was cancelled",
     "start_pill_drag did not run on the main thread", "could not access native window: "},
    {"set_pill_backplate", R"({"enabled":true,"edge":"left","entrySequence":3})", "enabled",
     "backplate operation was cancelled", "set_pill_backplate did not run on the main thread",
     "could not access native window: "},
    {"set_minimize_interception", R"({"enabled":true})", "enabled", "minimize interception operation was cancelled",
     "set_minimize_interception did not run on the main thread", "could not access native window: "},
    {"set_hover_tracking", R"({"enabled":true})", "enabled", "hover tracking operation was cancelled",
     "set_hover_tracking did not run on the main thread", "could not access native view: "},
};

class OverlayFrame : public ::testing::Test {
protected:
    pw::FakeDesktop desktop;
    tv::test::CommandHost host;
    tv::app::Dispatcher dispatcher;
    std::shared_ptr<NamedWindow> window = std::make_shared<NamedWindow>();

    void SetUp() override {
        tv::app::bind_window_overlay_commands(dispatcher, [this](const tv::app::CommandCall&) { return &desktop; });
    }

    std::shared_ptr<CommandAnswer> call(const std::string& name, const std::string& args) {
        auto answer = std::make_shared<CommandAnswer>();
        tv::framework::Invocation inv;
        inv.name = name;
        inv.args_text = args;
        inv.args = nlohmann::json::parse(args);
        inv.window = window;
        inv.window_label = "main";
        inv.app = &host.app;
        inv.runtime = &host.runtime;
        inv.states = &host.states;
        inv.resolver =
            tv::framework::Resolver(name, [answer](bool ok, std::string text) { answer->set(ok, std::move(text)); });
        EXPECT_TRUE(dispatcher.dispatch(inv)) << name;
        return answer;
    }

    // Waits until the command's task has posted its job (or answered without one).
    void until_posted(const CommandAnswer& a, std::size_t jobs = 1) {
        while (desktop.pending() < jobs && !a.answered()) std::this_thread::yield();
    }

    // Steps the main queue until the call is answered; the answer as the page sees it.
    std::string settle(const std::shared_ptr<CommandAnswer>& a) {
        until_posted(*a);
        while (!a->answered() && desktop.step()) {
        }
        a->wait();
        return (a->ok() ? "ok " : "error ") + a->text();
    }

    int posts() const {
        auto c = desktop.calls();
        return int(std::count(c.begin(), c.end(), "post"));
    }
};

TEST_F(OverlayFrame, MissingArgumentsAnswerTheArgumentErrorAndPostNothing) {
    for (const Command& c : kCommands) {
        if (!*c.missing) continue;
        SCOPED_TRACE(c.name);
        auto a = call(c.name, "{}");
        a->wait();
        EXPECT_FALSE(a->ok());
        EXPECT_EQ(a->text(), std::string("invalid args `") + c.missing + "` for command `" + c.name + "`: command " +
                                 c.name + " missing required key " + c.missing);
    }
    auto wrong = call("set_window_alpha", R"({"target":0.5,"durationMs":-1})");
    wrong->wait();
    EXPECT_NE(wrong->text().find("invalid args `durationMs` for command `set_window_alpha`"), std::string::npos);
    EXPECT_EQ(posts(), 0);
    EXPECT_EQ(desktop.pending(), 0u);
}

TEST_F(OverlayFrame, ChecksRunOnTheMainThreadInOrder) {
    for (const Command& c : kCommands) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        // Valid arguments take the path that changes the window at once.
        // A drag with the button already up answers at once the window's top-left,
        // where set_frame_animated above put it.
        const std::string done = name == "start_pill_drag" ? R"(ok {"x":1.0,"y":2.0})" : "ok null";

        // Off the main thread: the check message; the window is not touched.
        desktop.run_off_main(true);
        EXPECT_EQ(settle(call(name, c.args)), *c.check ? std::string("error ") + c.check : done);
        desktop.run_off_main(false);

        // No native window: the access prefix and the layer's reason.
        desktop.fail_native_window("the window is not realized");
        EXPECT_EQ(settle(call(name, c.args)),
                  *c.access ? std::string("error ") + c.access + "the window is not realized" : done);
        desktop.fail_native_window(std::nullopt);

        // Both checks passed (optional nulls read as absent): the job's own work.
        EXPECT_EQ(settle(call(name, c.args)), done);
    }
    // Hover tracking and the interception stay registered in the process until turned off.
    EXPECT_EQ(settle(call("set_hover_tracking", R"({"enabled":false})")), "ok null");
    EXPECT_EQ(settle(call("set_minimize_interception", R"({"enabled":false})")), "ok null");
}

TEST_F(OverlayFrame, RefusedPostsAndDroppedJobs) {
    for (const Command& c : kCommands) {
        SCOPED_TRACE(c.name);
        desktop.fail_posts("the event loop is not running: cannot post to the main thread");
        auto refused = call(c.name, c.args);
        refused->wait();
        EXPECT_EQ(refused->text(), "the event loop is not running: cannot post to the main thread");
        desktop.fail_posts(std::nullopt);

        auto dropped = call(c.name, c.args);
        until_posted(*dropped);
        EXPECT_FALSE(dropped->answered());
        desktop.drop();
        dropped->wait();
        EXPECT_FALSE(dropped->ok());
        EXPECT_EQ(dropped->text(), c.cancelled);
    }
}

TEST_F(OverlayFrame, BarrierAnswersAfterItsTwoHops) {
    auto first = call("main_thread_barrier", "{}");
    until_posted(*first);
    ASSERT_TRUE(desktop.step());  // hop one: a main-thread job
    EXPECT_FALSE(first->answered());
    EXPECT_EQ(desktop.pending(), 1u);
    auto second = call("main_thread_barrier", "{}");
    until_posted(*second, 2);
    ASSERT_TRUE(desktop.step());  // hop two of the first: display sync, then the answer
    first->wait();
    EXPECT_EQ(first->text(), "null");
    EXPECT_FALSE(second->answered());
    ASSERT_TRUE(desktop.step());
    EXPECT_FALSE(second->answered()) << "answered before its second hop";
    ASSERT_TRUE(desktop.step());
    second->wait();
    EXPECT_EQ(second->text(), "null");
    EXPECT_EQ(desktop.calls(),
              (std::vector<std::string>{"post", "post_next_iteration", "post", "sync", "after_frames_applied",
                                        "post_next_iteration", "sync", "after_frames_applied"}));

    // The second hop refused, or dropped: the loop's text, or the cancelled one.
    auto refused = call("main_thread_barrier", "{}");
    until_posted(*refused);
    desktop.fail_posts("loop gone");
    ASSERT_TRUE(desktop.step());
    refused->wait();
    EXPECT_EQ(refused->text(), "loop gone");
    desktop.fail_posts(std::nullopt);
    auto dropped = call("main_thread_barrier", "{}");
    until_posted(*dropped);
    ASSERT_TRUE(desktop.step());
    desktop.drop();
    dropped->wait();
    EXPECT_EQ(dropped->text(), "main thread barrier was cancelled");
}

// A frame the window manager has not applied yet holds the barrier back, and
// the frame's own command answers how it ended.
TEST_F(OverlayFrame, BarrierWaitsForTheFramesOnTheirWay) {
    for (const char* failure : {"", "the window manager did not apply the frame"}) {
        SCOPED_TRACE(failure);
        desktop.hold_frames(true);
        auto frame = call("set_frame_animated", R"({"x":1,"y":2,"width":3,"height":4,"animate":false})");
        until_posted(*frame);
        ASSERT_TRUE(desktop.step());
        EXPECT_EQ(desktop.frames_on_way(), 1u);
        auto barrier = call("main_thread_barrier", "{}");
        until_posted(*barrier);
        ASSERT_TRUE(desktop.step());
        ASSERT_TRUE(desktop.step());
        EXPECT_FALSE(frame->answered());
        EXPECT_FALSE(barrier->answered()) << "answered with a frame on its way";
        desktop.hold_frames(false);
        desktop.release_frames(*failure ? std::optional<std::string>(failure) : std::nullopt);
        frame->wait();
        barrier->wait();
        EXPECT_EQ(frame->text(), *failure ? failure : "null");
        EXPECT_EQ(barrier->text(), "null");
    }
}

TEST_F(OverlayFrame, WithoutAMainThreadNothingIsPosted) {
    tv::app::Dispatcher none;
    tv::app::bind_window_overlay_commands(none, [](const tv::app::CommandCall&) -> pw::Desktop* { return nullptr; });
    std::shared_ptr<CommandAnswer> a;
    ASSERT_TRUE(host.dispatch(none, "main_thread_barrier", "{}", a));
    a->wait();
    EXPECT_EQ(a->text(), "the event loop is not running: cannot post to the main thread");
}

}  // namespace
