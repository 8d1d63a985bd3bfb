// The window and permission plug-ins on a real GTK window under the test
// display's window manager, checked against what the X server reports
// (xprop, xwininfo, xrandr, xdotool).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <regex>

#include "framework/plugins/plugins.hpp"
#include "framework/testing.hpp"
#include "framework/window.hpp"
#include "framework_plugins/call.hpp"
#include "support/gtk_test_window.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

using namespace tv::framework;
using namespace tv::framework::plugins;
using tv::platform::json;

namespace {

// Handles the events already queued and returns without blocking, since FALSE stops the iteration
// from waiting for more. No test enters gtk_main, so GTK makes progress only where this is called,
// either by wait_until or by call_plugin, which is handed it.
void pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Runs the main loop until `cond` holds (at most 10 s); answers cond's last value.
template <class F>
bool wait_until(F cond) {
    // The steady clock keeps a change of the system time from stretching or cutting the limit. The
    // limit is checked only between calls of cond, so a slow cond can run past it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // cond is tested before anything is pumped, so a state that already holds returns at once. It
    // runs many times and must bear being repeated.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        pump();
        usleep(2000);
    }
    return true;
}

// Reads the first whole number after label: "Width: 36" with "Width:" gives 36. The label goes
// into the pattern unescaped, so it must hold no regex operators. When nothing matches, -99999
// makes the caller's comparison fail instead of throwing.
long number_after(const std::string& text, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(label + R"(\s*(-?\d+))"))) return -99999;
    return std::stol(m[1]);
}

using TestWindow = tv::test::GtkTestWindow;

using RecordingEvent = tv::framework::testing::RecordingApp::Event;

// A registry of one window, known as "main". Any other label finds null, which is what the "window
// not found: other" check relies on. SetUp fills w before it hands the registry to the plug-in.
class OneWindow final : public WindowRegistry {
public:
    WindowPtr w;
    WindowPtr find(const std::string& label) const override { return label == "main" ? w : nullptr; }
    std::vector<WindowPtr> all() const override { return {w}; }
};

// The id in decimal, as xprop, xwininfo and xdotool accept it. The widget must be realized first,
// because it has no GDK window before that; make_window sees to it.
std::string xid_of(GtkWindow* w) { return std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w)))); }

// The application's window as the framework makes it: a web view, 400 x 440,
// not resizable, not maximisable.
GtkWindow* make_window(const char* title) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), title);
    GtkWidget* content = GTK_WIDGET(webkit_web_view_new());
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(content), "<body style='margin:0'><div style='width:400px;height:440px'>",
                              nullptr);
    // A window that cannot be resized takes its size from what its content asks for, so this
    // request, more than the default size below, makes the client area 400 x 440.
    gtk_widget_set_size_request(content, 400, 440);
    gtk_container_add(GTK_CONTAINER(win), content);
    gtk_window_set_default_size(GTK_WINDOW(win), 400, 440);
    gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
    // Realizing creates the X window without showing it, so the allowed functions can be set
    // before the window manager first sees the window.
    gtk_widget_realize(win);
    // Without GDK_FUNC_ALL the mask lists what is allowed. Leaving out GDK_FUNC_RESIZE and
    // GDK_FUNC_MAXIMIZE therefore tells the window manager to offer neither.
    gdk_window_set_functions(gtk_widget_get_window(win),
                             GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
    gtk_widget_show_all(win);
    return GTK_WINDOW(win);
}

// Gives each test a fresh window, registry, recording app and plug-in. Tests send commands through
// value or call, then poll either the plug-in's own queries or the X tools, because the window
// manager acts on requests in its own time.
class WindowPlugin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run inside scripts/with-env";
        // The window manager announces itself on the root window.
        ASSERT_TRUE(wait_until([] {
            // GDK answers from the list of hints that a running window manager publishes, so this
            // turns true only once one is there and supports keep-above, which the first test
            // needs.
            return gdk_x11_screen_supports_net_wm_hint(gdk_screen_get_default(),
                                                       gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE"));
        })) << "no window manager on the display";
    }

    // The context itself ends with this method, but the app and registry it points to are fixture
    // members and live as long as the test. The wait for the frame matters because the size and
    // position checks add the frame's extents.
    void SetUp() override {
        window = make_window("tv plug-in test");
        registry.w = std::make_shared<TestWindow>(window);
        PluginContext ctx;
        ctx.app = &app;
        ctx.windows = &registry;
        plugin->setup(ctx);
        ASSERT_TRUE(wait_until([&] { return framed(); })) << "the window manager did not frame the window";
    }

    // Pumping after the destroy handles the events it leaves queued, so they do not spill into the
    // next test's window.
    void TearDown() override {
        gtk_widget_destroy(GTK_WIDGET(window));
        pump();
    }

    // xprop prints "= left, right, top, bottom" once the property is set and a "not found" text
    // without an equals sign before that, so the sign alone tells the two apart.
    bool framed() {
        return tv::test::run_tool({"xprop", "-id", xid_of(window), "_NET_FRAME_EXTENTS"}).find("=") !=
               std::string::npos;
    }
    std::string wm_state() { return tv::test::run_tool({"xprop", "-id", xid_of(window), "_NET_WM_STATE"}); }
    std::string info() { return tv::test::run_tool({"xwininfo", "-id", xid_of(window)}); }

    // Returns the whole answer, for tests that expect an error or a command that is not taken. The
    // pump lets an answer that depends on the main loop arrive.
    tv::test::Answer call(const std::string& cmd, json args = json::object()) {
        return tv::test::call_plugin(*plugin, cmd, args.dump(), registry.w, pump);
    }
    // For commands that must succeed. A failed answer is recorded as a test failure but does not
    // stop the test, and inside wait_until each failed poll records another one.
    json value(const std::string& cmd, json args = json::object()) {
        auto a = call(cmd, std::move(args));
        EXPECT_TRUE(a.answered && a.ok) << cmd << ": " << a.error;
        return a.value;
    }

    // Members are destroyed in reverse order, so the plug-in goes before the app and registry it
    // was given pointers to. Keep it declared last.
    GtkWindow* window = nullptr;
    OneWindow registry;
    tv::framework::testing::RecordingApp app;
    PluginPtr plugin = make_window_plugin();
};

}  // namespace

TEST_F(WindowPlugin, KeepAboveAndAllWorkspacesShowInTheWindowManager) {
    // This window manager marks a window on every workspace by its desktop
    // number "all" (0xFFFFFFFF) rather than a sticky state.
    struct Case {
        const char* command;
        const char* property;
        // Text that the property's xprop output holds while the setting is on and lacks while it
        // is off. The desktop number is in decimal: 0xFFFFFFFF prints as 4294967295.
        const char* when_on;
        // The command that reads the setting back, or null where only the property is checked.
        const char* query;
    } cases[] = {
        {"set_always_on_top", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE", "is_always_on_top"},
        {"set_visible_on_all_workspaces", "_NET_WM_DESKTOP", "4294967295", nullptr},
    };
    for (const auto& c : cases) {
        auto prop = [&] { return tv::test::run_tool({"xprop", "-id", xid_of(window), c.property}); };
        // On comes first, so that turning it off is a real change and the window ends as it began.
        for (bool on : {true, false}) {
            value(c.command, {{"value", on}});
            // Comparing with `on` serves both directions: for true the text must appear, for false
            // it must go away.
            EXPECT_TRUE(wait_until([&] { return (prop().find(c.when_on) != std::string::npos) == on; }))
                << c.command << " " << on << ": " << prop();
            if (c.query) {
                EXPECT_TRUE(wait_until([&] { return value(c.query) == json(on); })) << c.query;
            }
        }
    }
    auto bad = call("set_always_on_top", {{"value", "yes"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find("invalid args `value`"), std::string::npos) << bad.error;
}

TEST_F(WindowPlugin, SizeAndPositionOfTheFixedSizeWindowMatchTheServer) {
    // The program may shrink the window far below its content's 400 x 440 request, even though the
    // user cannot resize it. At the scale factor of 1 on this display, logical and physical sizes
    // are the same pixels.
    value("set_size", {{"value", {{"Logical", {{"width", 36}, {"height", 76}}}}}});
    ASSERT_TRUE(wait_until([&] { return number_after(info(), "Width:") == 36; })) << info();
    EXPECT_EQ(number_after(info(), "Height:"), 76);
    // Polled apart from the server's answer, since the toolkit may learn of the new size later
    // than the server shows it.
    EXPECT_TRUE(wait_until([&] { return value("inner_size") == json::parse(R"({"width":36,"height":76})"); }))
        << value("inner_size");

    EXPECT_EQ(value("is_resizable"), json(false));
    value("set_size", {{"value", {{"Physical", {{"width", 400}, {"height", 440}}}}}});
    ASSERT_TRUE(wait_until([&] { return number_after(info(), "Width:") == 400; })) << info();

    value("set_position", {{"value", {{"Logical", {{"x", 130}, {"y", 90}}}}}});
    ASSERT_TRUE(wait_until([&] { return value("outer_position") == json::parse(R"({"x":130,"y":90})"); }))
        << value("outer_position");
    // The client area sits inside the frame by the frame's extents.
    const std::string ext = tv::test::run_tool({"xprop", "-id", xid_of(window), "_NET_FRAME_EXTENTS"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ext, m, std::regex(R"(=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+))"))) << ext;
    // The property's order is left, right, top, bottom. With extents 1, 1, 20, 1 the client area
    // of a window at 130, 90 starts at 131, 110, and the outer size is 402 x 461.
    const long left = std::stol(m[1]), right = std::stol(m[2]), top = std::stol(m[3]), bottom = std::stol(m[4]);
    const std::string i = info();
    EXPECT_EQ(number_after(i, "Absolute upper-left X:"), 130 + left) << i;
    EXPECT_EQ(number_after(i, "Absolute upper-left Y:"), 90 + top) << i;
    EXPECT_EQ(value("inner_position"), (json{{"x", 130 + left}, {"y", 90 + top}}));
    EXPECT_EQ(value("outer_size"), (json{{"width", 400 + left + right}, {"height", 440 + top + bottom}}));

    struct Bad {
        // In turn: a zero width, an unknown unit, a missing height, and two units at once. Each
        // must be refused as a bad `value`.
        json v;
    } bad[] = {{json{{"Logical", {{"width", 0}, {"height", 10}}}}},
               {json{{"Inches", {{"width", 10}, {"height", 10}}}}},
               {json{{"Logical", {{"width", 10}}}}},
               {json{{"Logical", {{"width", 10}, {"height", 10}}}, {"Physical", {{"width", 10}, {"height", 10}}}}}};
    for (const auto& b : bad) {
        auto a = call("set_size", {{"value", b.v}});
        EXPECT_FALSE(a.ok) << b.v.dump();
        EXPECT_NE(a.error.find("invalid args `value`"), std::string::npos) << a.error;
    }
    EXPECT_EQ(call("outer_position", {{"label", "other"}}).error, "window not found: other");
}

TEST_F(WindowPlugin, DecorationsOffRemovesTheFrame) {
    // Outer less inner height is the top and bottom extents together: 461 - 440 gives 21 with a
    // frame, and 0 without one.
    auto frame_height = [&] {
        return value("outer_size")["height"].get<int>() - value("inner_size")["height"].get<int>();
    };
    // Without a frame to begin with, the zero expected below would prove nothing.
    ASSERT_GT(frame_height(), 0);
    value("set_decorations", {{"value", false}});
    EXPECT_TRUE(wait_until([&] { return frame_height() == 0; })) << frame_height();
    EXPECT_EQ(value("is_decorated"), json(false));
    value("set_decorations", {{"value", true}});
    EXPECT_TRUE(wait_until([&] { return frame_height() > 0; }));
    EXPECT_EQ(value("is_decorated"), json(true));
}

TEST_F(WindowPlugin, MonitorsAgreeWithTheServer) {
    const json all = value("available_monitors");
    // The checks below that the current monitor, the primary one and the one at a point are all
    // this same entry rest on there being just one.
    ASSERT_EQ(all.size(), 1u) << all;
    const json m = all[0];
    // "screen connected 1440x900+0+0"
    std::smatch r;
    const std::string xr = tv::test::run_tool({"xrandr"});
    ASSERT_TRUE(std::regex_search(xr, r, std::regex(R"((\S+) connected (?:primary )?(\d+)x(\d+)\+(\d+)\+(\d+))")))
        << xr;
    EXPECT_EQ(m["name"], json(r[1].str()));
    EXPECT_EQ(m["size"], (json{{"width", std::stoi(r[2])}, {"height", std::stoi(r[3])}}));
    EXPECT_EQ(m["position"], (json{{"x", std::stoi(r[4])}, {"y", std::stoi(r[5])}}));
    EXPECT_EQ(m["scaleFactor"], json(1.0));
    std::smatch wa;
    // The property holds four numbers for each desktop; the search takes the first four, so the
    // first desktop's area is compared.
    const std::string root = tv::test::run_tool({"xprop", "-root", "_NET_WORKAREA"});
    ASSERT_TRUE(std::regex_search(root, wa, std::regex(R"(=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+))"))) << root;
    EXPECT_EQ(m["workArea"], (json{{"position", {{"x", std::stoi(wa[1])}, {"y", std::stoi(wa[2])}}},
                                   {"size", {{"width", std::stoi(wa[3])}, {"height", std::stoi(wa[4])}}}}));
    EXPECT_EQ(value("current_monitor"), m);
    EXPECT_EQ(value("primary_monitor"), m);
    EXPECT_EQ(value("monitor_from_point", {{"x", 700}, {"y", 450}}), m);
    // The right and bottom edges lie outside: a 1440 x 900 monitor at 0, 0 covers x 0 to 1439 and
    // y 0 to 899. Unlike the values read from xrandr above, these points assume that size.
    for (const auto& p : {json{{"x", -1}, {"y", 5}}, json{{"x", 1440}, {"y", 5}}, json{{"x", 5}, {"y", 900}}})
        EXPECT_EQ(value("monitor_from_point", p), json(nullptr)) << p;
    EXPECT_EQ(value("scale_factor"), json(1.0));

    tv::test::run_tool({"xdotool", "mousemove", "321", "234"});
    EXPECT_TRUE(wait_until([&] { return value("cursor_position") == json::parse(R"({"x":321,"y":234})"); }))
        << value("cursor_position");
}

TEST_F(WindowPlugin, MinimizeThenUnminimizeReturnsTheWindow) {
    value("minimize");
    EXPECT_TRUE(wait_until([&] { return value("is_minimized") == json(true); }));
    EXPECT_TRUE(wait_until([&] { return wm_state().find("_NET_WM_STATE_HIDDEN") != std::string::npos; })) << wm_state();
    value("unminimize");
    EXPECT_TRUE(wait_until([&] { return value("is_minimized") == json(false); }));
    // IsViewable means the window and its ancestors are mapped, so the window is really back on
    // the screen and not just reported so by the plug-in.
    EXPECT_TRUE(wait_until([&] { return info().find("IsViewable") != std::string::npos; })) << info();
    EXPECT_EQ(wm_state().find("_NET_WM_STATE_HIDDEN"), std::string::npos);
}

TEST_F(WindowPlugin, FocusChangesReachThePageAsEvents) {
    value("set_focus");
    ASSERT_TRUE(wait_until([&] { return value("is_focused") == json(true); }));
    // The window has the focus by now, so losing it below is a real change, and events recorded up
    // to here are left out of account.
    const size_t before = app.events().size();
    // Until a newer event is recorded this gives an empty one, so an old payload cannot satisfy
    // the waits below.
    auto last = [&] { return app.events().size() > before ? app.events().back() : RecordingEvent{}; };

    GtkWindow* other = make_window("another program");
    wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(other)); });
    tv::test::run_tool({"xdotool", "windowactivate", xid_of(other)});
    EXPECT_TRUE(wait_until([&] { return last().payload == "false"; }));
    EXPECT_EQ(last().name, kFocusEvent);
    EXPECT_EQ(value("is_focused"), json(false));
    value("set_focus");
    EXPECT_TRUE(wait_until([&] { return last().payload == "true"; }));
    EXPECT_EQ(last().name, kFocusEvent);
    gtk_widget_destroy(GTK_WIDGET(other));
}

TEST_F(WindowPlugin, QueriesAnswerWhatTheWindowIs) {
    struct Case {
        const char* command;
        json expected;
    } cases[] = {
        {"title", "tv plug-in test"}, {"is_resizable", false},
        {"is_maximizable", false},    {"is_minimizable", true},
        {"is_closable", true},        {"is_enabled", true},
        {"is_visible", true},         {"is_fullscreen", false},
        {"is_maximized", false},      {"get_all_windows", json::array({"main"})},
    };
    for (const auto& c : cases) EXPECT_EQ(value(c.command), c.expected) << c.command;
    const json theme = value("theme");
    EXPECT_TRUE(theme == "light" || theme == "dark") << theme;
    // Nothing to do is an error, never a pretended success.
    EXPECT_EQ(call("internal_toggle_maximize").error, "the window cannot be maximised");
    // Not taken differs from taken and answered with an error: the plug-in leaves these commands
    // alone altogether.
    EXPECT_FALSE(call("close").taken);
    EXPECT_FALSE(call("set_resizable", {{"value", true}}).taken);
}

TEST_F(WindowPlugin, ShadowHintAndDragging) {
    // The property is read once without waiting, so it must have reached the server by the time
    // the command answers.
    value("set_shadow", {{"value", false}});
    EXPECT_NE(tv::test::run_tool({"xprop", "-id", xid_of(window), "_COMPTON_SHADOW"}).find("= 0"), std::string::npos);
    value("set_shadow", {{"value", true}});
    EXPECT_NE(tv::test::run_tool({"xprop", "-id", xid_of(window), "_COMPTON_SHADOW"}).find("= 1"), std::string::npos);

    auto no_button = call("start_dragging");
    EXPECT_FALSE(no_button.ok);
    EXPECT_NE(no_button.error.find("primary mouse button"), std::string::npos) << no_button.error;

    value("set_position", {{"value", {{"Logical", {{"x", 200}, {"y", 200}}}}}});
    ASSERT_TRUE(wait_until([&] { return value("outer_position") == json::parse(R"({"x":200,"y":200})"); }));
    // Let the window manager's view settle: the client area stops moving.
    json last;
    // The first reading is compared with null and cannot match, so at least two readings 20 ms
    // apart must agree. The result is not asserted; this only gives the window time to settle.
    wait_until([&] {
        json now = value("inner_position");
        bool same = now == last;
        last = now;
        usleep(20000);
        return same;
    });
    // A press on a window without the focus goes to the window manager first.
    value("set_focus");
    ASSERT_TRUE(wait_until([&] { return value("is_focused") == json(true); }));
    const json inner = value("inner_position");
    // A point 100 pixels inside the client area, so the press lands on the web view and not on the
    // frame.
    const int x = inner["x"].get<int>() + 100, y = inner["y"].get<int>() + 100;
    // As in the page, the drag starts once the window has the button press.
    int presses = 0;
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
    // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    // Returning FALSE lets the press travel on to the view. The handler writes to a local, so it
    // is disconnected once the press has been seen.
    const gulong id = g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) {
                                           ++*static_cast<int*>(n);
                                           return FALSE;
                                       }),
                                       &presses);
    // The button stays down until the mouseup near the end; start_dragging is refused without it,
    // as checked above.
    tv::test::run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
    ASSERT_TRUE(wait_until([&] { return presses > 0; }));
    g_signal_handler_disconnect(view, id);
    ASSERT_TRUE(wait_until([&] {
        return value("cursor_position") == (json{{"x", x}, {"y", y}});
    })) << value("cursor_position")
        << " inner " << inner << " outer " << value("outer_position");
    const json start = value("outer_position");
    // The window should move as far as the pointer does: from 200, 200 to 320, 280.
    const json end = {{"x", start["x"].get<int>() + 120}, {"y", start["y"].get<int>() + 80}};
    value("start_dragging");
    // The window manager takes the pointer when it gets the request; the window
    // follows the pointer's moves from then on.
    const std::string tx = std::to_string(x + 120), ty = std::to_string(y + 80);
    // A move made before the window manager has taken the pointer is lost, so the moves are
    // repeated. Stopping one pixel short first makes each round a real motion even when the
    // pointer is already at the target.
    wait_until([&] {
        pump();
        tv::test::run_tool(
            {"xdotool", "mousemove", std::to_string(x + 119), std::to_string(y + 79), "mousemove", tx, ty});
        pump();
        return value("outer_position") == end;
    });
    // Released before the last check, so the window must stay where it was dropped, and a failed
    // check does not leave the button held.
    tv::test::run_tool({"xdotool", "mouseup", "1"});
    EXPECT_TRUE(wait_until([&] { return value("outer_position") == end; }))
        << value("outer_position") << " from " << start;
}

TEST(PermissionsPlugin, AnswersWhatHoldsOnThisDesktop) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run inside scripts/with-env";
    auto p = make_permissions_plugin();
    PluginContext ctx;
    p->setup(ctx);
    auto check = [&](const char* cmd) { return tv::test::call_plugin(*p, cmd, "{}"); };
    EXPECT_EQ(check("check_microphone_permission").value, json(true));
    for (const char* c :
         {"check_screen_recording_permission", "check_accessibility_permission", "check_input_monitoring_permission"})
        EXPECT_EQ(check(c).value, json(true)) << c;
    // Whether a camera can be used depends on the machine, so only the answer's type is checked.
    EXPECT_TRUE(check("check_camera_permission").value.is_boolean());
    // A request succeeds with null and does not say whether the permission holds; that takes a
    // check command.
    for (const char* c : {"request_microphone_permission", "request_camera_permission",
                          "request_screen_recording_permission", "request_accessibility_permission",
                          "request_full_disk_access_permission", "request_input_monitoring_permission"}) {
        auto a = check(c);
        EXPECT_TRUE(a.ok) << c;
        EXPECT_EQ(a.value, json(nullptr)) << c;
    }
    {
        // The PulseAudio client library reads its server from this variable, and no socket exists
        // at this path. The answer must turn false although the same plug-in said true above, so
        // the earlier result may not be kept.
        tv::test::ScopedEnv gone("PULSE_SERVER", "unix:/nonexistent/tv-no-sound-server");
        EXPECT_EQ(check("check_microphone_permission").value, json(false));
    }
    EXPECT_FALSE(check("check_everything").taken);
}
