#include "platform/window/window.hpp"

#include "platform/window/desktop.hpp"
#include "platform/window/title_bar.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tv::platform::window {

namespace {

GdkDisplay* display() { return gdk_display_get_default(); }

Point scaled(Point p, int scale) {
    const PointF f =
        convert(PointF{double(p.x), double(p.y)}, Space::Toolkit, Space::Physical, Geometry{{}, double(scale)});
    return {int(std::lround(f.x)), int(std::lround(f.y))};
}

Rect physical(const GdkRectangle& r, int scale) {
    const RectF f = convert(RectF{{double(r.x), double(r.y)}, {double(r.width), double(r.height)}}, Space::Toolkit,
                            Space::Physical, Geometry{{}, double(scale)});
    return Rect{{int(std::lround(f.origin.x)), int(std::lround(f.origin.y))},
                {int(std::lround(f.size.width)), int(std::lround(f.size.height))}};
}

Monitor to_monitor(GdkMonitor* m) {
    Monitor out;
    const int scale = gdk_monitor_get_scale_factor(m);
    if (const char* model = gdk_monitor_get_model(m); model && *model) out.name = model;
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    out.geometry = physical(g, scale);
    out.work_area = physical(wa, scale);
    out.scale_factor = scale;
    return out;
}

GdkWindow* gdk_of(GtkWindow* w) { return w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr; }

bool is_x11(GdkWindow* g) { return g && GDK_IS_X11_WINDOW(g); }

// The window manager's frame around the client window: the client's ancestor
// that is a child of the root window (the client itself when not reparented).
::Window frame_of(Display* dpy, ::Window client) {
    ::Window cur = client;
    for (int depth = 0; depth < 16; ++depth) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, cur, &root, &parent, &children, &n)) return client;
        if (children) XFree(children);
        if (parent == root || parent == 0) return cur;
        cur = parent;
    }
    return cur;
}

// True when the window manager lists `state` in the window's _NET_WM_STATE.
bool net_wm_state_has(GdkWindow* g, const char* state) {
    if (!is_x11(g)) return false;
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(g));
    Atom prop = XInternAtom(dpy, "_NET_WM_STATE", False), want = XInternAtom(dpy, state, False), type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(dpy, GDK_WINDOW_XID(g), prop, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) ==
            Success &&
        data && format == 32)
        for (unsigned long i = 0; i < n; ++i)
            if (reinterpret_cast<Atom*>(data)[i] == want) found = true;
    if (data) XFree(data);
    return found;
}

}  // namespace

std::vector<Monitor> monitors() {
    std::vector<Monitor> out;
    GdkDisplay* d = display();
    if (!d) return out;
    const int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(to_monitor(m));
    return out;
}

std::optional<Monitor> primary_monitor() {
    GdkDisplay* d = display();
    if (!d) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    return to_monitor(m);
}

std::optional<Monitor> current_monitor(GtkWindow* w) {
    GdkWindow* g = gdk_of(w);
    GdkDisplay* d = display();
    if (!g || !d) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(d, g);
    if (!m) return std::nullopt;
    return to_monitor(m);
}

std::optional<Monitor> monitor_from_point(Point p) {
    for (auto& m : monitors())
        if (m.geometry.contains(p)) return m;
    return std::nullopt;
}

Point cursor_position() {
    GdkDisplay* d = display();
    if (!d) return {};
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return {};
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    const int scale = screen ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
    return scaled(Point{x, y}, scale);
}

int scale_factor(GtkWindow* w) {
    GdkWindow* g = gdk_of(w);
    return g ? gdk_window_get_scale_factor(g) : gtk_widget_get_scale_factor(GTK_WIDGET(w));
}

Rect outer_frame(GtkWindow* w) {
    GdkWindow* g = gdk_of(w);
    if (!g) return {};
    GdkRectangle r;
    gdk_window_get_frame_extents(g, &r);
    return physical(r, gdk_window_get_scale_factor(g));
}

Rect inner_frame(GtkWindow* w) {
    GdkWindow* g = gdk_of(w);
    if (!g) return {};
    int x = 0, y = 0;
    gdk_window_get_origin(g, &x, &y);
    // The window's own title bar is not part of the client area.
    const int bar = title_bar_height(w);
    GdkRectangle r{x, y + bar, gdk_window_get_width(g), std::max(0, gdk_window_get_height(g) - bar)};
    return physical(r, gdk_window_get_scale_factor(g));
}

namespace {
// Marks a window whose size only the program sets (see set_inner_size).
constexpr const char* kFixedSize = "tv-fixed-size";
bool fixed_size(GtkWindow* w) { return g_object_get_data(G_OBJECT(w), kFixedSize) != nullptr; }
}  // namespace

void set_inner_size(GtkWindow* w, int width, int height) {
    // A window the user cannot resize takes its content's natural size, which a
    // web view reports as its page's size: it would never shrink. Such a window
    // becomes one that GTK sizes as asked while its size hints (minimum = maximum)
    // keep the user from resizing it.
    if (!gtk_window_get_resizable(w) || fixed_size(w)) {
        g_object_set_data(G_OBJECT(w), kFixedSize, GINT_TO_POINTER(1));
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w))) gtk_widget_set_size_request(child, width, height);
        GdkGeometry g{};
        g.min_width = g.max_width = width;
        g.min_height = g.max_height = height;
        gtk_window_set_geometry_hints(w, nullptr, &g, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gtk_window_set_default_size(w, width, height);
        gtk_window_set_resizable(w, TRUE);
    }
    gtk_window_resize(w, width, height);
}

bool user_resizable(GtkWindow* w) { return gtk_window_get_resizable(w) && !fixed_size(w) && wm_functions(w).resize; }

void move_outer(GtkWindow* w, int x, int y) {
    gtk_window_set_gravity(w, GDK_GRAVITY_NORTH_WEST);
    gtk_window_move(w, x, y);
}

std::expected<void, std::string> set_shadow(GtkWindow* w, bool on) {
    GdkWindow* g = gdk_of(w);
    if (!is_x11(g)) return std::unexpected(std::string("the window is not shown on an X display"));
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(g));
    const ::Window client = GDK_WINDOW_XID(g);
    Atom atom = XInternAtom(dpy, "_COMPTON_SHADOW", False);
    long value = on ? 1 : 0;
    gdk_x11_display_error_trap_push(gdk_window_get_display(g));
    for (::Window target : {client, frame_of(dpy, client)})
        XChangeProperty(dpy, target, atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value),
                        1);
    XFlush(dpy);
    if (gdk_x11_display_error_trap_pop(gdk_window_get_display(g)) != 0)
        return std::unexpected(std::string("the X server refused the shadow hint"));
    return {};
}

std::optional<bool> shadow_hint(GtkWindow* w) {
    GdkWindow* g = gdk_of(w);
    if (!is_x11(g)) return std::nullopt;
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(g));
    Atom atom = XInternAtom(dpy, "_COMPTON_SHADOW", False), type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<bool> out;
    if (XGetWindowProperty(dpy, GDK_WINDOW_XID(g), atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1 && format == 32)
        out = reinterpret_cast<long*>(data)[0] != 0;
    if (data) XFree(data);
    return out;
}

WmFunctions wm_functions(GtkWindow* w) {
    WmFunctions f;
    f.resize = gtk_window_get_resizable(w) && !fixed_size(w);
    f.close = gtk_window_get_deletable(w);
    GdkWindow* g = gdk_of(w);
    if (!is_x11(g)) return f;
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(g));
    Atom atom = XInternAtom(dpy, "_MOTIF_WM_HINTS", False), type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, GDK_WINDOW_XID(g), atom, 0, 5, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        data && format == 32 && n >= 2) {
        const long* v = reinterpret_cast<long*>(data);
        constexpr long kHasFunctions = 1, kAll = 1, kResize = 2, kMove = 4, kMinimize = 8, kMaximize = 16, kClose = 32;
        if (v[0] & kHasFunctions) {
            const long fn = v[1];
            // With "all" set, the other bits name what is taken away.
            auto has = [fn](long bit) { return (fn & kAll) ? !(fn & bit) : (fn & bit) != 0; };
            f.resize = f.resize && has(kResize);
            f.move = has(kMove);
            f.minimize = has(kMinimize);
            f.maximize = has(kMaximize);
            f.close = f.close && has(kClose);
        }
    }
    if (data) XFree(data);
    f.maximize = f.maximize && f.resize;
    return f;
}

State state(GtkWindow* w) {
    State s;
    GdkWindow* g = gdk_of(w);
    if (!g) return s;
    const GdkWindowState st = gdk_window_get_state(g);
    s.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
    s.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
    s.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
    // Keep-above as the window manager holds it now (GDK's own bit follows late).
    s.above = is_x11(g) ? net_wm_state_has(g, "_NET_WM_STATE_ABOVE") : bool(st & GDK_WINDOW_STATE_ABOVE);
    s.sticky = st & GDK_WINDOW_STATE_STICKY;
    s.focused = gtk_window_is_active(w);
    return s;
}

void focus(GtkWindow* w) {
    GdkWindow* g = gdk_of(w);
    const guint32 t = is_x11(g) ? gdk_x11_get_server_time(g) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(w, t);
}

std::expected<void, std::string> start_dragging(GtkWindow* w) {
    GdkWindow* g = gdk_of(w);
    GdkDisplay* d = display();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!g || !pointer) return std::unexpected(std::string("the window is not shown"));
    GdkWindow* root = gdk_screen_get_root_window(gdk_window_get_screen(g));
    int x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position(root, pointer, &x, &y, &mask);
    if (!(mask & GDK_BUTTON1_MASK))
        return std::unexpected(std::string("cannot start dragging: the primary mouse button is not held down"));
    const guint32 t = is_x11(g) ? gdk_x11_get_server_time(g) : GDK_CURRENT_TIME;
    gtk_window_begin_move_drag(w, 1, x, y, t);
    // The window manager must take the pointer while the button is still down.
    gdk_display_flush(gdk_window_get_display(g));
    return {};
}

std::string theme(GtkWindow* w) {
    GtkSettings* s = gtk_settings_get_for_screen(gtk_window_get_screen(w));
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    std::string n = name ? name : "";
    g_free(name);
    for (auto& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    return prefer_dark || n.ends_with("-dark") || n.ends_with(":dark") ? "dark" : "light";
}

}  // namespace tv::platform::window
