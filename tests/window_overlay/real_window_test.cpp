// The overlay commands on a real GTK window under the test display's window
// manager and compositor, with the framework's main queue driving the GTK main
// loop: a barrier answers only once a move made before it reached the X server,
// the trace command writes its file in the state folder, paced fades and moves
// reach the server in at most twelve steps, and the backplate shows in the
// screen's pixels behind a transparent page.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "app/routes_window_overlay.hpp"
#include "framework/main_queue.hpp"
#include "framework/window.hpp"
#include "platform/window/gtk_desktop.hpp"
#include "platform/window/title_bar.hpp"
#include "platform/window/window.hpp"
#include "support/dispatch_call.hpp"
#include "support/gtk_test_window.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"
#include "window_overlay/animation.hpp"

namespace {

namespace pw = tv::platform::window;

void pump_once() { gtk_main_iteration_do(FALSE); }

template <class F>
bool pump_until(F cond, std::chrono::seconds within = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + within;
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

// Calls `f(event)` for every `signal` event of `w` while `f` lives.
template <class Event, class F>
gulong on_event(GtkWidget* w, const char* signal, F& f) {
    return g_signal_connect(w, signal, G_CALLBACK(+[](GtkWidget*, Event* e, gpointer data) -> gboolean {
                                (*static_cast<F*>(data))(e);
                                return FALSE;
                            }),
                            &f);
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
        fill(GTK_WINDOW(win));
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
        tv::app::bind_window_overlay_commands(dispatcher);
    }

    void TearDown() override {
        gtk_widget_destroy(GTK_WIDGET(window));
        g_source_remove(source);
        queue.close();
    }

    // What the window holds, added before it is shown (nothing by default).
    virtual void fill(GtkWindow*) {}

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
        inv.window = std::make_shared<GtkTestWindow>(window, view);
        inv.window_label = "main";
        inv.main_thread = &queue;
        inv.app = &host.app;
        inv.runtime = &host.runtime;
        inv.states = &host.states;
        inv.resolver =
            tv::framework::Resolver(name, [answer](bool ok, std::string text) { answer->set(ok, std::move(text)); });
        EXPECT_TRUE(dispatcher.dispatch(inv));
        return answer;
    }

    tv::framework::MainQueue queue;
    guint source = 0;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    tv::test::CommandHost host;
    tv::app::Dispatcher dispatcher;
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

// A frame the window manager never gives (it keeps part of every window on the
// screen): sent again a bounded number of times, then an error that says what
// was asked and what the window has; the barrier after it answers.
using RealFrame = RealOverlay;
TEST_F(RealFrame, AFrameTheWindowManagerNeverGivesEndsInAClearError) {
    auto refused = call("set_frame_animated", R"({"x":-5000,"y":300,"width":300,"height":200,"animate":false})");
    ASSERT_TRUE(pump_until([&] { return refused->answered(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(refused->ok());
    EXPECT_TRUE(refused->text().starts_with("the window manager did not apply the frame at -5000,300 300x200 after " +
                                            std::to_string(pw::kFrameTries) + " tries (the window is at "))
        << refused->text();
    auto barrier = call("main_thread_barrier", "{}");
    ASSERT_TRUE(pump_until([&] { return barrier->answered(); }));
    EXPECT_EQ(barrier->text(), "null");
}

// Another client moves the window after the frame went out, before this
// program saw it land (its loop does not run meanwhile): the frame is sent
// again, and the command answers once the window is where it asked.
TEST_F(RealFrame, AFrameUndoneBeforeItLandedIsSentAgain) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window)));
    auto desktop = pw::make_gtk_desktop(queue);
    GtkTestWindow handle(window);
    auto native = desktop->native_window(handle);
    ASSERT_TRUE(native) << native.error();
    const pw::Insets e = (*native)->frame_extents();
    const uint64_t generation = tv::window_overlay::frame_animation_generation();
    auto frame = call("set_frame_animated", R"({"x":300,"y":200,"width":320,"height":240,"animate":false})");
    ASSERT_TRUE(pump_until([&] { return tv::window_overlay::frame_animation_generation() != generation; }));
    // Whatever the toolkit still held back has gone out too.
    desktop->sync();
    XMoveWindow(other, xid, 600, 400);
    XSync(other, False);
    auto client_at = [&] {
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(other, xid, DefaultRootWindow(other), 0, 0, &x, &y, &child);
        return pw::Point{x, y};
    };
    const pw::Point moved{int(600 + e.left), int(400 + e.top)};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client_at() != moved && std::chrono::steady_clock::now() < end) usleep(1000);
    ASSERT_EQ(client_at(), moved) << "the window manager never applied the other client's move";

    ASSERT_TRUE(pump_until([&] { return frame->answered(); }, std::chrono::seconds(30)));
    EXPECT_EQ(frame->text(), "null");
    EXPECT_EQ(x_server_geometry(window), (pw::Rect{{int(300 + e.left), int(200 + e.top)}, {320, 240}}));
    XCloseDisplay(other);
}

// A frame asked for between the frame clock's flush and its paint pass, while
// GDK holds the X events back (a job of the loop at the default priority runs
// there): it lands, and the window goes on taking events and painting.
TEST_F(RealFrame, AFrameAskedWhileTheEventsAreHeldBackLands) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
    GdkFrameClock* clock = gdk_window_get_frame_clock(g);
    ASSERT_NE(clock, nullptr);
    struct Ask {
        GtkWindow* window;
        gulong handler = 0;
        bool held_back = false;
        std::optional<std::expected<void, std::string>> result;
    } ask{window, 0, false, std::nullopt};
    // The window layer follows the clock from its first paint pass on.
    ASSERT_TRUE(pump_until([&] { return !pw::events_held_back(window); }));
    ask.handler =
        g_signal_connect_after(clock, "flush-events", G_CALLBACK(+[](GdkFrameClock* c, gpointer p) {
                                   auto* a = static_cast<Ask*>(p);
                                   g_signal_handler_disconnect(c, a->handler);
                                   g_idle_add_full(
                                       G_PRIORITY_DEFAULT,
                                       +[](gpointer p) -> gboolean {
                                           auto* a = static_cast<Ask*>(p);
                                           a->held_back = pw::events_held_back(a->window);
                                           pw::apply_frame(a->window, pw::FrameTarget{std::nullopt, pw::Size{300, 200}},
                                                           [a](std::expected<void, std::string> r) { a->result = r; });
                                           return G_SOURCE_REMOVE;
                                       },
                                       a, nullptr);
                               }),
                               &ask);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_FLUSH_EVENTS);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
    ASSERT_TRUE(pump_until([&] { return ask.result.has_value(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(ask.held_back) << "the frame was not asked for while the events were held back";
    EXPECT_TRUE(*ask.result) << ask.result->error();
    EXPECT_EQ(gdk_window_get_width(g), 300);
    EXPECT_EQ(gdk_window_get_height(g), 200);
    // The clock paints again.
    bool painted = false;
    auto on_paint = [&](GdkFrameClock*) { painted = true; };
    const gulong paint = g_signal_connect(
        clock, "after-paint",
        G_CALLBACK(+[](GdkFrameClock* c, gpointer f) { (*static_cast<decltype(on_paint)*>(f))(c); }), &on_paint);
    gtk_widget_queue_draw(GTK_WIDGET(window));
    EXPECT_TRUE(pump_until([&] { return painted; }));
    g_signal_handler_disconnect(clock, paint);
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
    EXPECT_EQ(x_server_geometry(window), (pw::Rect{{int(content.origin.x), int(content.origin.y)},
                                                   {int(content.size.width), int(content.size.height)}}));
    EXPECT_EQ((*native)->outer_frame(), frame);
    EXPECT_EQ((*native)->content_frame(), content);
}

TEST_F(RealOverlay, ChecksPassOnTheRealWindowAndTheTraceFileAppears) {
    tv::test::TempDir dir{"tvovtrace"};
    tv::test::ScopedEnv state{"XDG_STATE_HOME", dir.path().c_str()};
    for (const char* args : {R"({"enabled":true})", R"({"enabled":false})"}) {
        auto hover = call("set_hover_tracking", args);
        ASSERT_TRUE(pump_until([&] { return hover->answered(); }));
        EXPECT_EQ(hover->text(), "null") << args;
    }

    auto first =
        call("write_ribbon_entry_trace", R"({"sequence":4,"operation":"entry","phase":"begin","replace":true})");
    auto second =
        call("write_ribbon_entry_trace", R"({"sequence":4,"operation":"entry","phase":"end","replace":false})");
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
    EXPECT_NE(tv::test::run_tool({"xprop", "-id", xid, "_NET_WM_WINDOW_OPACITY"}).find("= 858993459"),
              std::string::npos);

    auto desktop = pw::make_gtk_desktop(queue);
    GtkTestWindow handle(window);
    auto native = desktop->native_window(handle);
    ASSERT_TRUE(native) << native.error();
    auto move =
        call("set_frame_animated", R"({"x":150,"y":120,"width":300,"height":260,"animate":true,"durationMs":240})");
    ASSERT_TRUE(pump_until([&] { return move->answered(); }));
    EXPECT_EQ(move->text(), "null");
    barrier = call("main_thread_barrier", "{}");
    ASSERT_TRUE(pump_until([&] { return barrier->answered(); }));
    // The requested size is the content's; the frame's top-left is where asked.
    const pw::Insets e = (*native)->frame_extents();
    EXPECT_EQ(x_server_geometry(window), (pw::Rect{{int(150 + e.left), int(120 + e.top)}, {300, 260}}));
}

TEST_F(RealOverlay, AFullScreenAuxiliaryWindowIsKeptAboveOnEveryWorkspace) {
    const std::string xid = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window))));
    // Above: the state atom. On every workspace: the workspace "all" (0xFFFFFFFF),
    // which is how this window manager shows a sticky window.
    auto above_everywhere = [&] {
        return tv::test::run_tool({"xprop", "-id", xid, "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE") !=
                   std::string::npos &&
               tv::test::run_tool({"xprop", "-id", xid, "_NET_WM_DESKTOP"}).find("= 4294967295") != std::string::npos;
    };
    auto on = call("set_fullscreen_auxiliary", R"({"enabled":true})");
    ASSERT_TRUE(pump_until([&] { return on->answered(); }));
    EXPECT_EQ(on->text(), "null");
    EXPECT_TRUE(pump_until(above_everywhere))
        << tv::test::run_tool({"xprop", "-id", xid, "_NET_WM_STATE", "_NET_WM_DESKTOP"});

    auto off = call("set_fullscreen_auxiliary", R"({"enabled":false})");
    ASSERT_TRUE(pump_until([&] { return off->answered(); }));
    EXPECT_EQ(off->text(), "null");
    EXPECT_TRUE(pump_until([&] {
        return tv::test::run_tool({"xprop", "-id", xid, "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE") ==
                   std::string::npos &&
               tv::test::run_tool({"xprop", "-id", xid, "_NET_WM_DESKTOP"}).find("= 4294967295") == std::string::npos;
    })) << tv::test::run_tool({"xprop", "-id", xid, "_NET_WM_STATE", "_NET_WM_DESKTOP"});
}

// The main window's shape: its own title bar above a fixed-size content view
// that, like the page, wants the pointer's button and motion events.
class RealTitleBar : public RealOverlay {
protected:
    void fill(GtkWindow* w) override {
        content = gtk_drawing_area_new();
        gtk_widget_set_size_request(content, 400, 440);
        gtk_widget_add_events(content, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON_MOTION_MASK);
        for (const char* signal : {"button-press-event", "motion-notify-event", "button-release-event"})
            g_signal_connect(content, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer self) -> gboolean {
                                 static_cast<RealTitleBar*>(self)->seen.push_back(e->type);
                                 return FALSE;
                             }),
                             this);
        gtk_container_add(GTK_CONTAINER(w), content);
        gtk_window_set_resizable(w, FALSE);
        pw::install_title_bar(w, true, true);
    }

    std::string xid() const { return std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window)))); }
    double scale() const { return pw::scale_factor(window); }
    std::string answer(const char* name, const std::string& args) {
        auto a = call(name, args);
        EXPECT_TRUE(pump_until([&] { return a->answered(); })) << name;
        return a->text();
    }
    // Every event the display server made before now has been handled.
    void settle() {
        gdk_display_sync(gdk_display_get_default());
        while (gtk_events_pending()) pump_once();
    }
    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        tv::test::run_tool(args);
    }
    // Physical root position of a widget's centre.
    pw::Point centre_of(GtkWidget* w) {
        int x = 0, y = 0, ox = 0, oy = 0;
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        gtk_widget_translate_coordinates(w, GTK_WIDGET(window), a.width / 2, a.height / 2, &x, &y);
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &ox, &oy);
        return {int((ox + x) * scale()), int((oy + y) * scale())};
    }
    // The widget under `root` with the style class, depth first.
    static GtkWidget* find_styled(GtkWidget* root, const char* style) {
        if (gtk_style_context_has_class(gtk_widget_get_style_context(root), style)) return root;
        if (!GTK_IS_CONTAINER(root)) return nullptr;
        GList* children = gtk_container_get_children(GTK_CONTAINER(root));
        GtkWidget* found = nullptr;
        for (GList* l = children; l && !found; l = l->next) found = find_styled(GTK_WIDGET(l->data), style);
        g_list_free(children);
        return found;
    }
    GtkWidget* minimize_button() { return find_styled(gtk_window_get_titlebar(window), "minimize"); }
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (auto& e : host.app.events()) out.push_back(e.name + " " + e.payload);
        return out;
    }

    void drag_case();

    GtkWidget* content = nullptr;
    std::vector<GdkEventType> seen;
};

// A drag held by the pointer: the window follows, the content still gets the
// events, and the answer is the frame's top-left in physical pixels.
void RealTitleBar::drag_case() {
    ASSERT_EQ(answer("set_frame_animated", R"({"x":200,"y":150,"width":400,"height":440,"animate":false})"), "null");
    ASSERT_EQ(answer("main_thread_barrier", "{}"), "null");
    settle();
    const pw::Rect before = pw::outer_frame(window);
    const int s = int(scale());
    const pw::Point grab{before.position.x + 60 * s, before.position.y + 100 * s};
    xdotool({"mousemove", std::to_string(grab.x), std::to_string(grab.y)});
    xdotool({"mousedown", "1"});
    ASSERT_TRUE(pump_until([&] { return !seen.empty(); })) << "the content never got the press";
    const uint64_t generation = tv::window_overlay::frame_animation_generation();
    auto drag = call("start_pill_drag", "{\"grabX\":" + std::to_string(grab.x / scale()) +
                                            ",\"grabY\":" + std::to_string(grab.y / scale()) + "}");
    ASSERT_TRUE(pump_until([&] { return tv::window_overlay::frame_animation_generation() != generation; }));
    EXPECT_FALSE(drag->answered());
    xdotool({"mousemove", std::to_string(grab.x + 30 * s), std::to_string(grab.y + 20 * s)});
    xdotool({"mousemove", std::to_string(grab.x + 50 * s), std::to_string(grab.y + 30 * s)});
    const pw::Point moved{before.position.x + 50 * s, before.position.y + 30 * s};
    ASSERT_TRUE(pump_until([&] { return pw::outer_frame(window).position == moved; }))
        << pw::outer_frame(window).position.x << "," << pw::outer_frame(window).position.y;
    EXPECT_FALSE(drag->answered()) << "answered before the release";
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(pump_until([&] { return drag->answered(); }));
    const auto point = nlohmann::json::parse(drag->text());
    EXPECT_EQ(point, (nlohmann::json{{"x", double(moved.x)}, {"y", double(moved.y)}})) << drag->text();
    settle();
    EXPECT_EQ(pw::outer_frame(window).position, moved);
    // The content saw the press, the motion and the release.
    for (GdkEventType t : {GDK_BUTTON_PRESS, GDK_MOTION_NOTIFY, GDK_BUTTON_RELEASE})
        EXPECT_NE(std::find(seen.begin(), seen.end(), t), seen.end()) << t;
    // The drag is over: the next one (button up) answers at once.
    EXPECT_EQ(nlohmann::json::parse(answer("start_pill_drag", R"({"grabX":0,"grabY":0})")), point);
}

TEST_F(RealTitleBar, ADragMovesTheWindowAndAnswersItsTopLeftInPixels) { drag_case(); }

// The same at twice the pixel density: logical points are half the pixels.
class RealTitleBarScaled : public RealTitleBar {
protected:
    static void SetUpTestSuite() {
        setenv("GDK_SCALE", "2", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run inside scripts/with-env";
    }
};

TEST_F(RealTitleBarScaled, ADragMovesTheWindowAndAnswersItsTopLeftInPixels) {
    ASSERT_EQ(scale(), 2) << "GDK_SCALE is read when the toolkit starts: run this case alone, as ctest does";
    drag_case();
}

// A release that never comes: the window is unmapped under the held button.
// The drag ends as a release, and the next drag is not refused.
TEST_F(RealTitleBar, ADragWhoseWindowIsUnmappedEndsAsARelease) {
    const pw::Point at = centre_of(content);
    xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y)});
    xdotool({"mousedown", "1"});
    ASSERT_TRUE(pump_until([&] { return !seen.empty(); }));
    const uint64_t generation = tv::window_overlay::frame_animation_generation();
    auto drag =
        call("start_pill_drag", "{\"grabX\":" + std::to_string(at.x) + ",\"grabY\":" + std::to_string(at.y) + "}");
    ASSERT_TRUE(pump_until([&] { return tv::window_overlay::frame_animation_generation() != generation; }));
    gtk_widget_hide(GTK_WIDGET(window));
    ASSERT_TRUE(pump_until([&] { return drag->answered(); }));
    EXPECT_TRUE(drag->ok()) << drag->text();
    EXPECT_TRUE(nlohmann::json::parse(drag->text()).contains("x")) << drag->text();
    xdotool({"mouseup", "1"});
    gtk_widget_show(GTK_WIDGET(window));
    auto next = call("start_pill_drag", R"({"grabX":0,"grabY":0})");
    ASSERT_TRUE(pump_until([&] { return next->answered(); }));
    EXPECT_NE(next->text(), "pill drag session already active");
}

TEST_F(RealTitleBar, HoverInAndOutWhileAnotherWindowHasTheFocus) {
    ASSERT_EQ(answer("set_frame_animated", R"({"x":100,"y":100,"width":400,"height":440,"animate":false})"), "null");
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(other), "tv overlay other");
    gtk_window_set_default_size(GTK_WINDOW(other), 300, 300);
    gtk_window_move(GTK_WINDOW(other), 800, 100);
    gtk_widget_show_all(other);
    xdotool({"mousemove", "950", "250"});
    gtk_window_present(GTK_WINDOW(other));
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(other)); }));
    settle();

    ASSERT_EQ(answer("set_hover_tracking", R"({"enabled":true})"), "null");
    const pw::Point inside = centre_of(content);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &ox, &oy);
    const pw::Point on_title_bar{ox + 20, oy + pw::title_bar_height(window) / 2};
    // Into the window on its title bar, on into the content's own child window
    // (a crossing inside the window, not reported), then out.
    xdotool({"mousemove", std::to_string(on_title_bar.x), std::to_string(on_title_bar.y)});
    ASSERT_TRUE(pump_until([&] { return events().size() >= 1; }));
    xdotool({"mousemove", std::to_string(inside.x), std::to_string(inside.y)});
    settle();
    xdotool({"mousemove", "950", "250"});
    ASSERT_TRUE(pump_until([&] { return events().size() >= 2; }));
    settle();
    EXPECT_EQ(events(),
              (std::vector<std::string>{R"(ribbon-hover {"hovered":true})", R"(ribbon-hover {"hovered":false})"}));
    EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(other)));
    EXPECT_FALSE(gtk_window_is_active(window));

    ASSERT_EQ(answer("set_hover_tracking", R"({"enabled":false})"), "null");
    xdotool({"mousemove", std::to_string(inside.x), std::to_string(inside.y)});
    settle();
    EXPECT_EQ(events().size(), 2u) << "no event after disabling";
    gtk_widget_destroy(other);
}

// A grab moves no pointer: a popup taking the pointer and giving it back, and
// the toolkit's own grab, are no crossings of the window; the pointer leaving
// afterwards is one.
TEST_F(RealTitleBar, GrabsAreNoHoverCrossings) {
    ASSERT_EQ(answer("set_frame_animated", R"({"x":100,"y":100,"width":400,"height":440,"animate":false})"), "null");
    xdotool({"mousemove", "950", "250"});
    settle();
    ASSERT_EQ(answer("set_hover_tracking", R"({"enabled":true})"), "null");
    const pw::Point inside = centre_of(content);
    xdotool({"mousemove", std::to_string(inside.x), std::to_string(inside.y)});
    ASSERT_TRUE(pump_until([&] { return events().size() >= 1; }));
    settle();

    GtkWidget* popup = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_default_size(GTK_WINDOW(popup), 40, 40);
    gtk_window_move(GTK_WINDOW(popup), 900, 600);
    gtk_widget_show_all(popup);
    settle();
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    ASSERT_EQ(gdk_seat_grab(seat, gtk_widget_get_window(popup), GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr,
                            nullptr, nullptr, nullptr),
              GDK_GRAB_SUCCESS);
    settle();
    gdk_seat_ungrab(seat);
    settle();
    gtk_grab_add(popup);
    settle();
    gtk_grab_remove(popup);
    settle();
    EXPECT_EQ(events(), std::vector<std::string>{R"(ribbon-hover {"hovered":true})"});

    xdotool({"mousemove", "950", "250"});
    ASSERT_TRUE(pump_until([&] { return events().size() >= 2; }));
    settle();
    EXPECT_EQ(events(),
              (std::vector<std::string>{R"(ribbon-hover {"hovered":true})", R"(ribbon-hover {"hovered":false})"}));
    ASSERT_EQ(answer("set_hover_tracking", R"({"enabled":false})"), "null");
    gtk_widget_destroy(popup);
}

TEST_F(RealTitleBar, MinimiseClickIsInterceptedUntilDisabled) {
    auto wm_state = [&] { return tv::test::run_tool({"xprop", "-id", xid(), "WM_STATE"}); };
    ASSERT_EQ(answer("set_minimize_interception", R"({"enabled":true})"), "null");
    GtkWidget* button = minimize_button();
    ASSERT_NE(button, nullptr);
    const pw::Point at = centre_of(button);
    xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y)});
    xdotool({"click", "1"});
    ASSERT_TRUE(pump_until([&] { return !events().empty(); }));
    settle();
    EXPECT_EQ(events(), std::vector<std::string>{"minimize-intercepted null"});
    EXPECT_NE(wm_state().find("Normal"), std::string::npos) << wm_state();

    ASSERT_EQ(answer("set_minimize_interception", R"({"enabled":false})"), "null");
    xdotool({"click", "1"});
    EXPECT_TRUE(pump_until([&] { return wm_state().find("Iconic") != std::string::npos; })) << wm_state();
    EXPECT_EQ(events().size(), 1u);
}

// The pill's first frame after the title bar goes away, flush with the
// screen's right edge: the window manager keeps part of every window on the
// screen and judges that by the size (and size hints) it knows when the move
// comes, so the full window's old size must not be what it sees.
TEST_F(RealTitleBar, TheFirstPillFrameAfterTheBarGoesAwayLandsExactlyAtTheScreenEdge) {
    GdkRectangle screen;
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    const int x = int((screen.x + screen.width) * scale()) - 36, y = 300;
    gtk_window_set_decorated(window, FALSE);
    ASSERT_EQ(answer("main_thread_barrier", "{}"), "null");
    ASSERT_EQ(answer("set_frame_animated",
                     R"({"x":)" + std::to_string(x) + R"(,"y":300,"width":36,"height":76,"animate":false})"),
              "null");
    ASSERT_EQ(answer("main_thread_barrier", "{}"), "null");
    ASSERT_TRUE(pump_until([&] { return x_server_geometry(window).size == (pw::Size{36, 76}); }));
    settle();
    EXPECT_EQ(x_server_geometry(window), (pw::Rect{{x, y}, {36, 76}}));
}

TEST_F(RealTitleBar, TenPillRoundTripsKeepTheContentExactly400x440) {
    const int bar = pw::title_bar_height(window);
    ASSERT_GT(bar, 0);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        // Into the pill: no title bar, the frame is the pill's.
        // Each window operation followed by a barrier, as the ribbon mode sends them.
        gtk_window_set_decorated(window, FALSE);
        ASSERT_EQ(answer("main_thread_barrier", "{}"), "null");
        ASSERT_EQ(answer("set_frame_animated", R"({"x":1000,"y":300,"width":36,"height":76,"animate":false})"), "null");
        ASSERT_EQ(answer("main_thread_barrier", "{}"), "null");
        ASSERT_TRUE(pump_until([&] {
            return x_server_geometry(window).size == (pw::Size{36, 76});
        })) << x_server_geometry(window).size.width
            << "x" << x_server_geometry(window).size.height;
        // Back to the full window at its old place.
        gtk_window_set_decorated(window, TRUE);
        ASSERT_EQ(answer("main_thread_barrier", "{}"), "null");
        ASSERT_EQ(answer("set_frame_animated", R"({"x":200,"y":150,"width":400,"height":440,"animate":false})"),
                  "null");
        ASSERT_EQ(answer("main_thread_barrier", "{}"), "null");
        ASSERT_TRUE(pump_until([&] {
            GtkAllocation a;
            gtk_widget_get_allocation(content, &a);
            return x_server_geometry(window) == (pw::Rect{{200, 150}, {400, 440 + bar}}) && a.width == 400 &&
                   a.height == 440;
        })) << x_server_geometry(window).size.width
            << "x" << x_server_geometry(window).size.height;
        EXPECT_EQ(pw::inner_frame(window), (pw::Rect{{200, 150 + bar}, {400, 440}}));
    }
}

}  // namespace

namespace {

TEST_F(RealOverlay, APacedFadeReachesTheServerInAtMostTwelveChangesEndingOnTarget) {
    GtkWidget* w = GTK_WIDGET(window);
    gtk_widget_add_events(w, GDK_PROPERTY_CHANGE_MASK);
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(w));
    const GdkAtom opacity = gdk_atom_intern_static_string("_NET_WM_WINDOW_OPACITY");
    // Every change of the property the server announces, with the value it
    // holds when the announcement is read (no property: opaque).
    std::vector<unsigned long> values;
    auto seen = [&](GdkEventProperty* e) {
        if (e->atom != opacity) return;
        unsigned long value = 0xFFFFFFFFul;
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (e->state == GDK_PROPERTY_NEW_VALUE &&
            XGetWindowProperty(dpy, xid, gdk_x11_atom_to_xatom(opacity), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                               &after, &data) == Success &&
            data && n == 1)
            value = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul;  // 32-bit items come as longs
        if (data) XFree(data);
        values.push_back(value);
    };
    const gulong id = on_event<GdkEventProperty>(w, "property-notify-event", seen);

    auto fade = call("set_window_alpha", R"({"target":0.2,"durationMs":600})");
    ASSERT_TRUE(pump_until([&] { return fade->answered(); }));
    EXPECT_EQ(fade->text(), "null");
    auto barrier = call("main_thread_barrier", "{}");
    ASSERT_TRUE(pump_until([&] { return barrier->answered(); }));
    // 0.2 of the full scale: the exact target, announced last.
    EXPECT_TRUE(pump_until([&] { return !values.empty() && values.back() == 858993459ul; }));
    g_signal_handler_disconnect(w, id);
    EXPECT_GE(values.size(), 1u);
    EXPECT_LE(values.size(), 12u);
    EXPECT_TRUE(std::is_sorted(values.rbegin(), values.rend())) << "a fade down never goes up";
}

TEST_F(RealOverlay, APacedMoveReachesTheServerInAtMostTwelveStepsEndingOnTheFrame) {
    GtkWidget* w = GTK_WIDGET(window);
    const pw::Rect start = x_server_geometry(window);
    // The geometries the window is configured to, in root coordinates. The
    // window manager announces a step's new size and its new position in
    // separate events, so the steps are counted as new positions and new sizes.
    std::vector<pw::Rect> geometries;
    auto seen = [&](GdkEventConfigure* e) { geometries.push_back({{e->x, e->y}, {e->width, e->height}}); };
    const gulong id = on_event<GdkEventConfigure>(w, "configure-event", seen);

    auto desktop = pw::make_gtk_desktop(queue);
    GtkTestWindow handle(window);
    auto native = desktop->native_window(handle);
    ASSERT_TRUE(native) << native.error();
    // The requested size is the content's; the frame's top-left is where asked.
    const pw::Insets e = (*native)->frame_extents();
    const pw::Rect target{{int(150 + e.left), int(120 + e.top)}, {300, 260}};
    auto move =
        call("set_frame_animated", R"({"x":150,"y":120,"width":300,"height":260,"animate":true,"durationMs":600})");
    ASSERT_TRUE(pump_until([&] { return move->answered(); }));
    EXPECT_EQ(move->text(), "null");
    auto barrier = call("main_thread_barrier", "{}");
    ASSERT_TRUE(pump_until([&] { return barrier->answered(); }));
    EXPECT_TRUE(pump_until([&] { return !geometries.empty() && geometries.back() == target; }))
        << ::testing::PrintToString(geometries);
    g_signal_handler_disconnect(w, id);
    EXPECT_EQ(x_server_geometry(window), target);
    std::vector<pw::Point> positions;
    std::vector<pw::Size> sizes;
    for (const pw::Rect& r : geometries) {
        if (r.position != start.position && std::ranges::find(positions, r.position) == positions.end())
            positions.push_back(r.position);
        if (r.size != start.size && std::ranges::find(sizes, r.size) == sizes.end()) sizes.push_back(r.size);
    }
    EXPECT_LE(positions.size(), 12u) << ::testing::PrintToString(geometries);
    EXPECT_LE(sizes.size(), 12u) << ::testing::PrintToString(geometries);
}

#ifndef TV_SCREENSHOT_DIR
#error "TV_SCREENSHOT_DIR names the folder for the pictures the tests take"
#endif

// A page with nothing but a green square on a transparent body.
constexpr const char* kTransparentPage =
    "<html><body style=\"margin:0;background:transparent\">"
    "<div style=\"position:absolute;left:180px;top:40px;width:40px;height:40px;background:#00ff00\"></div>"
    "</body></html>";
constexpr const char* kPlate = "2E2A27";

// The window the way the application opens its main one: fixed at 400 x 440,
// with an alpha channel, and a web view that paints no background of its own.
class RealBackplate : public RealOverlay {
protected:
    void fill(GtkWindow* w) override {
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w));
        ASSERT_TRUE(gdk_screen_is_composited(screen)) << "no compositor: run inside scripts/with-env";
        gtk_widget_set_visual(GTK_WIDGET(w), gdk_screen_get_rgba_visual(screen));
        view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
        gtk_widget_set_size_request(GTK_WIDGET(view), 400, 440);
        gtk_window_set_resizable(w, FALSE);
        gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
        webkit_web_view_load_html(view, kTransparentPage, "about:blank");
    }

    // Takes a picture of the screen (kept as `name`) until the pixels at the
    // content's offsets have the colours asked: "RRGGBB", or "behind" for the
    // colour of the screen where no window is (its bottom-right pixel). The
    // colours seen last, in the order asked.
    std::vector<std::string> screen_shows(const std::string& name,
                                          const std::vector<std::pair<pw::Point, std::string>>& expected) {
        std::filesystem::create_directories(TV_SCREENSHOT_DIR);
        const std::string file = std::string(TV_SCREENSHOT_DIR) + "/" + name;
        std::vector<std::string> seen;
        auto matches = [&] {
            while (gtk_events_pending()) pump_once();
            const pw::Rect content = x_server_geometry(window);
            tv::test::run_tool({"import", "-window", "root", file});
            auto pixel = [&](int x, int y) {
                return tv::test::run_tool({"convert", file, "-format",
                                           "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"})
                    .substr(0, 6);
            };
            const std::string behind = pixel(1439, 899);
            seen.clear();
            bool all = true;
            for (auto& [at, colour] : expected) {
                const std::string px = pixel(content.position.x + at.x, content.position.y + at.y);
                seen.push_back(px == behind ? "behind" : px);
                all = all && seen.back() == colour;
            }
            return all;
        };
        pump_until(matches);
        return seen;
    }

    // Sets the content to `size` through the overlay command, at once, keeping
    // its top-left.
    void resize_content(GtkWindow*, pw::NativeWindow& native, int width, int height) {
        const pw::RectF now = native.content_frame();
        const pw::RectF outer =
            pw::outer_from_content({now.origin, {double(width), double(height)}}, native.frame_extents());
        // The frame's top-left and the content's size.
        auto frame = call(
            "set_frame_animated",
            nlohmann::json{
                {"x", outer.origin.x}, {"y", outer.origin.y}, {"width", width}, {"height", height}, {"animate", false}}
                .dump());
        ASSERT_TRUE(pump_until([&] { return frame->answered(); }));
        EXPECT_EQ(frame->text(), "null");
        EXPECT_TRUE(pump_until([&] {
            return x_server_geometry(window).size == (pw::Size{width, height});
        })) << ::testing::PrintToString(x_server_geometry(window));
    }
};

using Shows = std::vector<std::string>;

TEST_F(RealBackplate, ThePlateShowsBehindTheTransparentPageAndFollowsThePillSize) {
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
    tv::test::TempDir dir{"tvbackplate"};
    tv::test::ScopedEnv state{"XDG_STATE_HOME", dir.path().c_str()};
    std::filesystem::create_directories(dir.path() / "com.tollivance.recorder");
    auto desktop = pw::make_gtk_desktop(queue);
    GtkTestWindow handle(window, view);
    auto native = desktop->native_window(handle);
    ASSERT_TRUE(native) << native.error();

    auto on = call("set_pill_backplate", R"({"enabled":true,"edge":"right","entrySequence":9})");
    ASSERT_TRUE(pump_until([&] { return on->answered(); }));
    EXPECT_EQ(on->text(), "null");
    EXPECT_EQ(x_server_geometry(window).size, (pw::Size{400, 440}));
    // The plate in the middle, the page's square drawn over it, and outside the
    // rounded corner what lies behind the window.
    EXPECT_EQ(screen_shows("backplate-400x440.png", {{{200, 300}, kPlate}, {{200, 60}, "00FF00"}, {{1, 1}, "behind"}}),
              (Shows{kPlate, "00FF00", "behind"}));

    // To the pill's size and back: the plate follows, rounded at the new corners.
    resize_content(window, **native, 36, 76);
    EXPECT_EQ(screen_shows("backplate-36x76.png", {{{18, 38}, kPlate}, {{34, 74}, "behind"}, {{1, 1}, "behind"}}),
              (Shows{kPlate, "behind", "behind"}));
    resize_content(window, **native, 400, 440);
    EXPECT_EQ(x_server_geometry(window).size, (pw::Size{400, 440}));
    EXPECT_EQ(screen_shows("backplate-back-400x440.png", {{{200, 300}, kPlate}, {{398, 438}, "behind"}}),
              (Shows{kPlate, "behind"}));

    auto off = call("set_pill_backplate", R"({"enabled":false,"entrySequence":9})");
    ASSERT_TRUE(pump_until([&] { return off->answered(); }));
    EXPECT_EQ(off->text(), "null");
    EXPECT_EQ(screen_shows("backplate-off.png", {{{200, 300}, "behind"}}), Shows{"behind"});

    // The command's own markers keep their order although its job answers
    // from the main thread while the command may still be writing.
    std::ifstream in(dir.path() / "com.tollivance.recorder" / "ribbon-restore-trace.log");
    std::vector<std::string> command_steps;
    for (std::string l; std::getline(in, l);)
        for (const char* step : {"command_schedule", "async_receive", "resolution"})
            if (l.find(std::string("operation=backplate.native.") + step + " ") != std::string::npos)
                command_steps.push_back(l.substr(l.find("operation=backplate.native.") + 27));
    const std::vector<std::string> one = {"command_schedule phase=before", "command_schedule phase=after",
                                          "async_receive phase=before", "async_receive phase=after",
                                          "resolution phase=after"};
    std::vector<std::string> both = one;
    both.insert(both.end(), one.begin(), one.end());
    EXPECT_EQ(command_steps, both);
}

}  // namespace
