// The overlay commands on a real GTK window under the test display's window
// manager, with the framework's main queue driving the GTK main loop: a barrier
// answers only once a move made before it reached the X server, and the trace
// command writes its file in the state folder.
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "framework/main_queue.hpp"
#include "framework/window.hpp"
#include "lib/routes_window_overlay.hpp"
#include "platform/window/gtk_desktop.hpp"
#include "platform/window/window.hpp"
#include "support/dispatch_call.hpp"
#include "support/gtk_test_window.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace pw = tv::platform::window;

void pump_once() { gtk_main_iteration_do(FALSE); }

template <class F>
bool pump_until(F cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!gtk_events_pending()) usleep(1000);
        pump_once();
    }
    return true;
}

// The client window's top-left on the root window and its size, as the X
// server has them.
pw::Rect x_server_geometry(GtkWindow* w) {
    const std::string out =
        tv::test::run_tool({"xwininfo", "-id", std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w))))});
    auto field = [&](const char* label) {
        std::smatch m;
        if (!std::regex_search(out, m, std::regex(std::string(label) + R"(:\s*(-?\d+))"))) return -99999;
        return std::stoi(m[1]);
    };
    return {{field("Absolute upper-left X"), field("Absolute upper-left Y")}, {field("Width"), field("Height")}};
}

}  // namespace

namespace tv::platform::window {
void PrintTo(const Rect& r, std::ostream* os) {
    *os << r.position.x << "," << r.position.y << " " << r.size.width << "x" << r.size.height;
}
}  // namespace tv::platform::window

namespace {

using GtkTestWindow = tv::test::GtkTestWindow;

class RealOverlay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run inside scripts/with-env";
    }

    void SetUp() override {
        queue.set_main_thread();
        source = g_unix_fd_add(queue.fd(), G_IO_IN, &RealOverlay::drain, &queue);
        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(win), "tv overlay test");
        gtk_window_set_default_size(GTK_WINDOW(win), 400, 440);
        gtk_widget_show_all(win);
        window = GTK_WINDOW(win);
        // Placed, framed and given the focus: the window manager is done with
        // the new window.
        const std::string xid = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(win)));
        ASSERT_TRUE(pump_until([&] {
            return gtk_window_is_active(window) &&
                   tv::test::run_tool({"xprop", "-id", xid, "_NET_FRAME_EXTENTS"}).find('=') != std::string::npos;
        })) << "the window manager did not frame the window";
        // The window manager's answers to the first map and size are in.
        while (gtk_events_pending()) pump_once();
        tv::lib::bind_window_overlay_commands(dispatcher);
    }

    void TearDown() override {
        gtk_widget_destroy(GTK_WIDGET(window));
        g_source_remove(source);
        queue.close();
    }

    static gboolean drain(gint, GIOCondition, gpointer q) {
        auto* queue = static_cast<tv::framework::MainQueue*>(q);
        queue->rearm();
        tv::framework::QueueItem it;
        while (queue->pop(it))
            if (it.kind == tv::framework::QueueItem::Job && it.job) it.job();
        return G_SOURCE_CONTINUE;
    }

    std::shared_ptr<tv::test::CommandAnswer> call(const std::string& name, const std::string& args) {
        auto answer = std::make_shared<tv::test::CommandAnswer>();
        tv::framework::Invocation inv;
        inv.name = name;
        inv.args_text = args;
        inv.args = nlohmann::json::parse(args);
        inv.window = std::make_shared<GtkTestWindow>(window);
        inv.window_label = "main";
        inv.main_thread = &queue;
        inv.app = &host.app;
        inv.runtime = &host.runtime;
        inv.states = &host.states;
        inv.resolver = tv::framework::Resolver(name, [answer](bool ok, std::string text) { answer->set(ok, std::move(text)); });
        EXPECT_TRUE(dispatcher.dispatch(inv));
        return answer;
    }

    tv::framework::MainQueue queue;
    guint source = 0;
    GtkWindow* window = nullptr;
    tv::test::CommandHost host;
    tv::lib::Dispatcher dispatcher;
};

TEST_F(RealOverlay, BarrierAnswersAfterAPrecedingMoveReachedTheServer) {
    const pw::Rect before = x_server_geometry(window);
    const pw::Rect outer = pw::outer_frame(window);
    // The window plug-in's resize and move, then the barrier, as the page sends them.
    pw::set_inner_size(window, 300, 200);
    pw::move_outer(window, outer.position.x + 37, outer.position.y + 23);
    auto barrier = call("main_thread_barrier", "{}");
    // The loop runs again only once the barrier's job is queued, so GTK has had
    // no layout pass of its own in which to send the requests first.
    pollfd queued{queue.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&queued, 1, 10000), 1);
    ASSERT_TRUE(pump_until([&] { return barrier->answered(); }));
    EXPECT_EQ(barrier->text(), "null");
    // No further loop pass: what the X server shows now is what the barrier waited for.
    EXPECT_EQ(x_server_geometry(window), (pw::Rect{{before.position.x + 37, before.position.y + 23}, {300, 200}}));
}

TEST_F(RealOverlay, TheLayerSetsTheOuterFrameThroughTheFrameExtents) {
    auto desktop = pw::make_gtk_desktop(queue);
    GtkTestWindow handle(window);
    auto native = desktop->native_window(handle);
    ASSERT_TRUE(native) << native.error();
    const pw::Insets extents = (*native)->frame_extents();
    EXPECT_GT(extents.top, 0) << "the window manager's title bar";
    // The test display has one screen at the root origin, scale 1: logical
    // points are X pixels here.
    const pw::RectF frame{{120, 90}, {360, 300}};
    (*native)->set_outer_frame(frame);
    auto barrier = call("main_thread_barrier", "{}");
    ASSERT_TRUE(pump_until([&] { return barrier->answered(); }));
    const pw::RectF content = pw::content_from_outer(frame, extents);
    EXPECT_EQ(x_server_geometry(window),
              (pw::Rect{{int(content.origin.x), int(content.origin.y)},
                        {int(content.size.width), int(content.size.height)}}));
    EXPECT_EQ((*native)->outer_frame(), frame);
    EXPECT_EQ((*native)->content_frame(), content);
}

TEST_F(RealOverlay, ChecksPassOnTheRealWindowAndTheTraceFileAppears) {
    tv::test::TempDir dir{"tvovtrace"};
    tv::test::ScopedEnv state{"XDG_STATE_HOME", dir.path().c_str()};
    auto unbuilt = call("set_minimize_interception", R"({"enabled":false})");
    ASSERT_TRUE(pump_until([&] { return unbuilt->answered(); }));
    EXPECT_EQ(unbuilt->text(),
              "Command set_minimize_interception is not available: its subsystem is not part of this build");

    auto first = call("write_ribbon_entry_trace", R"({"sequence":4,"operation":"entry","phase":"begin","replace":true})");
    auto second = call("write_ribbon_entry_trace", R"({"sequence":4,"operation":"entry","phase":"end","replace":false})");
    first->wait();
    second->wait();
    EXPECT_EQ(second->text(), "null");
    std::ifstream in(dir.path() / "com.tollivance.recorder" / "ribbon-restore-trace.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" order=1 "), std::string::npos);
    EXPECT_TRUE(lines[1].ends_with("sequence=4 direction=entry operation=entry phase=end")) << lines[1];
}

TEST_F(RealOverlay, PacedFadeAndMoveEndExactlyOnTheirTargets) {
    const std::string xid = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window))));
    // 0.2 is a whole step of the toolkit's 8-bit opacity, so the property is exact.
    auto fade = call("set_window_alpha", R"({"target":0.2,"durationMs":240})");
    ASSERT_TRUE(pump_until([&] { return fade->answered(); }));
    EXPECT_EQ(fade->text(), "null");
    auto barrier = call("main_thread_barrier", "{}");
    ASSERT_TRUE(pump_until([&] { return barrier->answered(); }));
    EXPECT_NE(tv::test::run_tool({"xprop", "-id", xid, "_NET_WM_WINDOW_OPACITY"}).find("= 858993459"), std::string::npos);

    auto desktop = pw::make_gtk_desktop(queue);
    GtkTestWindow handle(window);
    auto native = desktop->native_window(handle);
    ASSERT_TRUE(native) << native.error();
    const pw::RectF frame{{150, 120}, {300, 260}};
    auto move = call("set_frame_animated",
                     R"({"x":150,"y":120,"width":300,"height":260,"animate":true,"durationMs":240})");
    ASSERT_TRUE(pump_until([&] { return move->answered(); }));
    EXPECT_EQ(move->text(), "null");
    barrier = call("main_thread_barrier", "{}");
    ASSERT_TRUE(pump_until([&] { return barrier->answered(); }));
    const pw::RectF content = pw::content_from_outer(frame, (*native)->frame_extents());
    EXPECT_EQ(x_server_geometry(window),
              (pw::Rect{{int(content.origin.x), int(content.origin.y)},
                        {int(content.size.width), int(content.size.height)}}));
}

TEST_F(RealOverlay, AFullScreenAuxiliaryWindowIsKeptAboveOnEveryWorkspace) {
    const std::string xid = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window))));
    // Above: the state atom. On every workspace: the workspace "all" (0xFFFFFFFF),
    // which is how this window manager shows a sticky window.
    auto above_everywhere = [&] {
        return tv::test::run_tool({"xprop", "-id", xid, "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE") != std::string::npos &&
               tv::test::run_tool({"xprop", "-id", xid, "_NET_WM_DESKTOP"}).find("= 4294967295") != std::string::npos;
    };
    auto on = call("set_fullscreen_auxiliary", R"({"enabled":true})");
    ASSERT_TRUE(pump_until([&] { return on->answered(); }));
    EXPECT_EQ(on->text(), "null");
    EXPECT_TRUE(pump_until(above_everywhere)) << tv::test::run_tool({"xprop", "-id", xid, "_NET_WM_STATE", "_NET_WM_DESKTOP"});

    auto off = call("set_fullscreen_auxiliary", R"({"enabled":false})");
    ASSERT_TRUE(pump_until([&] { return off->answered(); }));
    EXPECT_EQ(off->text(), "null");
    EXPECT_TRUE(pump_until([&] {
        return tv::test::run_tool({"xprop", "-id", xid, "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE") == std::string::npos &&
               tv::test::run_tool({"xprop", "-id", xid, "_NET_WM_DESKTOP"}).find("= 4294967295") == std::string::npos;
    })) << tv::test::run_tool({"xprop", "-id", xid, "_NET_WM_STATE", "_NET_WM_DESKTOP"});
}

}  // namespace
