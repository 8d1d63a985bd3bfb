#pragma once
// The toplevel window on GTK 3 / X11, as the window commands need it. Every
// function runs on the main thread (the thread of the GTK main loop).
//
// Units: "physical" values are device pixels of the X screen; GTK works in
// application pixels (physical / scale factor, the GDK_SCALE of the display).
// Positions are in root-window coordinates, top-left of the whole screen.
//
// The outer frame is the window including what the window manager draws around
// it (title bar, borders); the inner frame is the client area alone.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace tv::platform::window {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};
struct Rect {
    Point position;
    Size size;
    bool operator==(const Rect&) const = default;
    bool contains(Point p) const {
        return p.x >= position.x && p.y >= position.y && p.x < position.x + size.width &&
               p.y < position.y + size.height;
    }
};

// One monitor in physical pixels: its output name (null when the display gives
// none), its geometry, its work area (the part not taken by panels, as the
// window manager publishes it) and its scale factor.
struct Monitor {
    std::optional<std::string> name;
    Rect geometry;
    Rect work_area;
    double scale_factor = 1;
};

std::vector<Monitor> monitors();
std::optional<Monitor> primary_monitor();
// The monitor that shows most of the window.
std::optional<Monitor> current_monitor(GtkWindow* w);
// The monitor whose geometry holds the physical point; none when no monitor does.
std::optional<Monitor> monitor_from_point(Point physical);

// The pointer's position, physical.
Point cursor_position();

int scale_factor(GtkWindow* w);
Rect outer_frame(GtkWindow* w);  // physical
Rect inner_frame(GtkWindow* w);  // physical

// Where a window is to be, in application pixels: the outer frame's top-left
// and the client area's size (without the window's own title bar). What is not
// given stays as it is.
struct FrameTarget {
    std::optional<Point> outer_position;
    std::optional<Size> inner_size;
    bool operator==(const FrameTarget&) const = default;
};
// How a frame application ends: the frame is what the X server shows, or why
// it never was.
using FrameApplied = std::move_only_function<void(std::expected<void, std::string>)>;

// The one way the window layer changes a window's frame. The size hints, the
// size and the position go out together; then the window is watched (its
// configure notifications and a timer of the main loop, nothing waits) until the
// X server shows that frame. A request the window manager dropped or undid is
// sent again, up to kFrameTries sends, then `done` gets an error naming the
// frame asked for and the one the window has. A request made while an earlier
// one of the same window is still on its way is held back until that one has
// landed (or given up), then sent with what it left unchanged taken from it:
// the window manager never sees two frames of one window in flight, which it
// could apply out of order. `done` runs on the main thread, never within this
// call; a window that is not shown takes the frame at once, as does one that is
// destroyed (with an error).
inline constexpr int kFrameTries = 6;
void apply_frame(GtkWindow* w, FrameTarget target, FrameApplied done = {});
// Runs `done` on the main thread once no window has a frame on its way.
void when_frames_applied(std::move_only_function<void()> done);

// Whether GDK holds back the X events of the window's frame clock now (between
// its flush and its paint pass): no layout of the window may run then (see
// window.cpp).
bool events_held_back(GtkWindow* w);

// Sets the client area's size in application pixels (through apply_frame). A
// window the user cannot resize is resized too, and stays one the user cannot
// resize.
void set_inner_size(GtkWindow* w, int width, int height);
// Whether the user may resize the window.
bool user_resizable(GtkWindow* w);
// Moves the outer frame's top-left corner to the point, application pixels
// (through apply_frame).
void move_outer(GtkWindow* w, int x, int y);

// Asks for (or against) a shadow: the _COMPTON_SHADOW hint that X compositors
// read, set on the client window and on the window manager's frame around it.
// A desktop without a compositor draws no shadow either way.
std::expected<void, std::string> set_shadow(GtkWindow* w, bool on);
// The shadow hint as set on the client window (none when never set).
std::optional<bool> shadow_hint(GtkWindow* w);

// The actions the window manager offers for the window (_MOTIF_WM_HINTS).
struct WmFunctions {
    bool resize = true, move = true, minimize = true, maximize = true, close = true;
};
WmFunctions wm_functions(GtkWindow* w);

// State bits as the window manager last reported them.
struct State {
    bool minimized = false, maximized = false, fullscreen = false, above = false, sticky = false, focused = false;
};
State state(GtkWindow* w);

// Gives the window the input focus and raises it (with the X server's time, so
// the window manager does not take it for a stolen focus).
void focus(GtkWindow* w);

// Starts a move of the window by the window manager, following the pointer
// while the primary button stays down. Error when that button is not down.
std::expected<void, std::string> start_dragging(GtkWindow* w);

// "dark" when the desktop's GTK theme prefers or is a dark variant, else "light".
std::string theme(GtkWindow* w);

}  // namespace tv::platform::window
