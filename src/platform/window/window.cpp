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
#include <map>
#include <memory>
#include <string>
#include <utility>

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
void remove_source(guint& id);

// Marks a window whose size only the program sets (see send_size).
constexpr const char* kFixedSize = "tv-fixed-size";
bool fixed_size(GtkWindow* w) { return g_object_get_data(G_OBJECT(w), kFixedSize) != nullptr; }

// Whether GDK holds back the X events now, for the window's frame clock.
//
// A frame clock cycle starts with flush-events, where GDK stops translating X
// events for the whole display, and ends with resume-events, which only the
// clock's paint pass emits; other sources of the main loop run in between.
// A layout of the window done there (gtk_container_check_resize) that asks the
// window manager for a new size freezes the same clock until GTK has read the
// configure notification that answers it. A frozen clock drops its paint pass,
// so the events are never resumed, the notification is never read and the
// clock never thaws: the window keeps its old size in GDK, paints nothing and
// takes no input for good. So no layout of ours runs while the events are held
// back; it waits for the resume.
struct ClockWatch {
    bool paused = false;
    std::vector<std::move_only_function<void()>> after_resume;
    guint resumed = 0;
};
constexpr const char* kClockWatch = "tv-clock-watch";

ClockWatch* clock_watch(GtkWindow* w) {
    GdkWindow* g = gdk_of(w);
    GdkFrameClock* clock = g ? gdk_window_get_frame_clock(g) : nullptr;
    if (!clock) return nullptr;
    if (auto* cw = static_cast<ClockWatch*>(g_object_get_data(G_OBJECT(clock), kClockWatch))) return cw;
    // Whether the clock is in a cycle now is not known before its next
    // flush: held back until a paint pass, asked for here, resumes the events.
    auto* cw = new ClockWatch{true, {}, 0};
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_RESUME_EVENTS);
    g_object_set_data_full(
        G_OBJECT(clock), kClockWatch, cw, +[](gpointer p) {
            auto* gone = static_cast<ClockWatch*>(p);
            remove_source(gone->resumed);
            delete gone;
        });
    g_signal_connect(clock, "flush-events",
                     G_CALLBACK(+[](GdkFrameClock*, gpointer p) { static_cast<ClockWatch*>(p)->paused = true; }), cw);
    g_signal_connect_after(clock, "resume-events", G_CALLBACK(+[](GdkFrameClock*, gpointer p) {
                               auto* watch = static_cast<ClockWatch*>(p);
                               watch->paused = false;
                               if (watch->after_resume.empty() || watch->resumed) return;
                               // Out of the paint pass, before the next cycle's flush.
                               watch->resumed = g_idle_add_full(
                                   G_PRIORITY_DEFAULT,
                                   +[](gpointer p) -> gboolean {
                                       auto* watch = static_cast<ClockWatch*>(p);
                                       watch->resumed = 0;
                                       auto jobs = std::move(watch->after_resume);
                                       watch->after_resume.clear();
                                       for (auto& job : jobs) job();
                                       return G_SOURCE_REMOVE;
                                   },
                                   watch, nullptr);
                           }),
                           cw);
    return cw;
}

// The toolkit's idea of the client area's size, with the size hints.
void send_size(GtkWindow* w, Size s) {
    // A window the user cannot resize takes its content's natural size, which a
    // web view reports as its page's size: it would never shrink. Such a window
    // becomes one that GTK sizes as asked while its size hints (minimum = maximum)
    // keep the user from resizing it.
    if (!gtk_window_get_resizable(w) || fixed_size(w)) {
        g_object_set_data(G_OBJECT(w), kFixedSize, GINT_TO_POINTER(1));
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w))) gtk_widget_set_size_request(child, s.width, s.height);
        GdkGeometry g{};
        g.min_width = g.max_width = s.width;
        g.min_height = g.max_height = s.height;
        gtk_window_set_geometry_hints(w, nullptr, &g, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gtk_window_set_default_size(w, s.width, s.height);
        gtk_window_set_resizable(w, TRUE);
    }
    gtk_window_resize(w, s.width, s.height);
}

bool shown(GtkWindow* w) { return gdk_of(w) && gtk_widget_get_mapped(GTK_WIDGET(w)); }

// One send of a frame: the toolkit's state, then the whole frame to the X
// server in one request.
void send_frame(GtkWindow* w, const FrameTarget& t) {
    if (t.inner_size) send_size(w, *t.inner_size);
    // The new size hints and size go out before the move: a window manager that
    // keeps part of every window on the screen judges the new place by the size
    // (and size hints) it has then; a window narrowing into the screen's edge
    // would land pulled in by its old size.
    gtk_container_check_resize(GTK_CONTAINER(w));
    if (t.outer_position) {
        gtk_window_set_gravity(w, GDK_GRAVITY_NORTH_WEST);
        gtk_window_move(w, t.outer_position->x, t.outer_position->y);
    }
    if (!shown(w)) return;
    // Sent directly, whatever the toolkit believes it has already asked for: a
    // frame sent again must reach the window manager. Under the window's own
    // title bar the client window is the content plus the bar.
    GdkWindow* g = gdk_of(w);
    const int bar = title_bar_height(w);
    if (t.outer_position && t.inner_size)
        gdk_window_move_resize(g, t.outer_position->x, t.outer_position->y, t.inner_size->width,
                               t.inner_size->height + bar);
    else if (t.inner_size) gdk_window_resize(g, t.inner_size->width, t.inner_size->height + bar);
    else if (t.outer_position) gdk_window_move(g, t.outer_position->x, t.outer_position->y);
}

// The window's frame as the X server has it now, application pixels: the outer
// top-left and the client area without the title bar.
FrameTarget frame_now(GtkWindow* w) {
    GdkWindow* g = gdk_of(w);
    if (!g) return {};
    GdkRectangle outer;
    gdk_window_get_frame_extents(g, &outer);
    int width = 0, height = 0;
    gdk_window_get_geometry(g, nullptr, nullptr, &width, &height);
    return FrameTarget{Point{outer.x, outer.y}, Size{width, height - title_bar_height(w)}};
}

// Whether the window shows `t`. The toolkit's own size must agree with the
// server's (it follows once the configure notification has been read), so that
// the content is laid out for the frame when it counts as landed.
bool landed(GtkWindow* w, const FrameTarget& now, const FrameTarget& t) {
    GdkWindow* g = gdk_of(w);
    const bool toolkit_agrees = g && now.inner_size && now.inner_size->width == gdk_window_get_width(g) &&
                                now.inner_size->height + title_bar_height(w) == gdk_window_get_height(g);
    return toolkit_agrees && (!t.outer_position || now.outer_position == t.outer_position) &&
           (!t.inner_size || now.inner_size == t.inner_size);
}

std::string describe(const FrameTarget& t) {
    std::string out;
    if (t.outer_position)
        out += "at " + std::to_string(t.outer_position->x) + "," + std::to_string(t.outer_position->y);
    if (t.inner_size)
        out += std::string(out.empty() ? "" : " ") + std::to_string(t.inner_size->width) + "x" +
               std::to_string(t.inner_size->height);
    return out;
}

// How long the first send waits for its frame; each further send waits twice
// as long as the one before (about nine seconds in all for kFrameTries), so a
// window manager slowed down by a busy machine is not flooded.
constexpr guint kFirstWaitMs = 150;

struct Application {
    FrameTarget target;
    std::vector<FrameApplied> waiting;
};

struct FrameState {
    GtkWindow* window = nullptr;
    std::optional<Application> on_way;  // sent, not yet shown
    std::optional<Application> held;    // asked for while `on_way` was on its way
    int sends = 0;
    guint timer = 0;
    guint check = 0;
    gulong configure_handler = 0, destroy_handler = 0;
};

// Main thread only. Never destroyed, so nothing runs at process exit.
std::map<GtkWindow*, std::unique_ptr<FrameState>>& frame_states() {
    static auto* states = new std::map<GtkWindow*, std::unique_ptr<FrameState>>;
    return *states;
}
std::vector<std::move_only_function<void()>>& settle_waiters() {
    static auto* waiters = new std::vector<std::move_only_function<void()>>;
    return *waiters;
}

FrameState* frame_state(GtkWindow* w) {
    auto& states = frame_states();
    auto it = states.find(w);
    return it == states.end() ? nullptr : it->second.get();
}

void remove_source(guint& id) {
    if (id) g_source_remove(id);
    id = 0;
}

void notify_if_settled() {
    for (auto& [w, st] : frame_states())
        if (st->on_way) return;
    auto waiters = std::move(settle_waiters());
    settle_waiters().clear();
    for (auto& done : waiters) done();
}

void send(FrameState& st);

// Ends the application on its way with `result` and sends the held one.
void finish(FrameState& st, const std::expected<void, std::string>& result) {
    std::vector<FrameApplied> waiting = std::move(st.on_way->waiting);
    st.on_way.reset();
    st.sends = 0;
    remove_source(st.timer);
    if (st.held) {
        st.on_way = std::move(st.held);
        st.held.reset();
        send(st);
    }
    // The window (and `st`) may be gone after any of these.
    for (auto& done : waiting)
        if (done) done(result);
    notify_if_settled();
}

void check(FrameState& st) {
    if (st.on_way && landed(st.window, frame_now(st.window), st.on_way->target)) finish(st, {});
}

// Looks at the window again once the toolkit has handled what arrived (its
// layout pass runs at a higher priority than this).
void check_soon(FrameState& st) {
    if (st.check) return;
    st.check = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer w) -> gboolean {
            if (FrameState* s = frame_state(static_cast<GtkWindow*>(w))) {
                s->check = 0;
                check(*s);
            }
            return G_SOURCE_REMOVE;
        },
        st.window, nullptr);
}

gboolean on_wait_over(gpointer w) {
    FrameState* st = frame_state(static_cast<GtkWindow*>(w));
    if (!st) return G_SOURCE_REMOVE;
    st->timer = 0;
    const FrameTarget now = frame_now(st->window);
    if (landed(st->window, now, st->on_way->target)) {
        finish(*st, {});
    } else if (st->held) {
        // A newer frame is waiting: where the window ends up is what counts, for
        // those who waited for this one too.
        auto& held = st->held->waiting;
        for (auto& d : st->on_way->waiting) held.push_back(std::move(d));
        st->on_way = std::move(st->held);
        st->held.reset();
        st->sends = 0;
        send(*st);
    } else if (st->sends < kFrameTries) {
        send(*st);
    } else {
        finish(*st, std::unexpected("the window manager did not apply the frame " + describe(st->on_way->target) +
                                    " after " + std::to_string(kFrameTries) + " tries (the window is " + describe(now) +
                                    ")"));
    }
    return G_SOURCE_REMOVE;
}

void send(FrameState& st) {
    ++st.sends;
    if (ClockWatch* cw = clock_watch(st.window); cw && cw->paused) {
        // Sent once GDK reads events again: whatever is on its way then.
        cw->after_resume.push_back([w = st.window] {
            if (FrameState* s = frame_state(w); s && s->on_way) send_frame(w, s->on_way->target);
        });
    } else {
        send_frame(st.window, st.on_way->target);
    }
    remove_source(st.timer);
    st.timer = g_timeout_add(kFirstWaitMs << (st.sends - 1), &on_wait_over, st.window);
    // The window may have the frame already: no notification would come.
    check_soon(st);
}

FrameState& watched(GtkWindow* w) {
    if (FrameState* st = frame_state(w)) return *st;
    auto st = std::make_unique<FrameState>();
    st->window = w;
    st->configure_handler =
        g_signal_connect(w, "configure-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                             if (FrameState* s = frame_state(GTK_WINDOW(widget))) check_soon(*s);
                             return FALSE;
                         }),
                         nullptr);
    st->destroy_handler = g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                                               auto& states = frame_states();
                                               auto it = states.find(GTK_WINDOW(widget));
                                               if (it == states.end()) return;
                                               std::unique_ptr<FrameState> gone = std::move(it->second);
                                               states.erase(it);
                                               remove_source(gone->timer);
                                               remove_source(gone->check);
                                               std::vector<FrameApplied> waiting;
                                               for (auto* a : {&gone->on_way, &gone->held})
                                                   if (*a)
                                                       for (auto& d : (*a)->waiting) waiting.push_back(std::move(d));
                                               for (auto& d : waiting)
                                                   if (d) d(std::unexpected(std::string("the window is gone")));
                                               notify_if_settled();
                                           }),
                                           nullptr);
    return *frame_states().emplace(w, std::move(st)).first->second;
}

}  // namespace

void apply_frame(GtkWindow* w, FrameTarget target, FrameApplied done) {
    if (!w) {
        if (done) done(std::unexpected(std::string("the window is gone")));
        return;
    }
    if (!shown(w)) {
        // The window manager places the window when it is shown.
        send_frame(w, target);
        if (done) done({});
        return;
    }
    clock_watch(w);
    FrameState& st = watched(w);
    if (!st.on_way) {
        st.on_way = Application{target, {}};
        if (done) st.on_way->waiting.push_back(std::move(done));
        send(st);
        return;
    }
    const FrameTarget& base = st.held ? st.held->target : st.on_way->target;
    const FrameTarget merged{target.outer_position ? target.outer_position : base.outer_position,
                             target.inner_size ? target.inner_size : base.inner_size};
    if (!st.held) st.held = Application{merged, {}};
    else st.held->target = merged;
    if (done) st.held->waiting.push_back(std::move(done));
}

bool events_held_back(GtkWindow* w) {
    ClockWatch* cw = clock_watch(w);
    return cw && cw->paused;
}

void when_frames_applied(std::move_only_function<void()> done) {
    settle_waiters().push_back(std::move(done));
    notify_if_settled();
}

void set_inner_size(GtkWindow* w, int width, int height) {
    apply_frame(w, FrameTarget{std::nullopt, Size{width, height}});
}

bool user_resizable(GtkWindow* w) { return gtk_window_get_resizable(w) && !fixed_size(w) && wm_functions(w).resize; }

void move_outer(GtkWindow* w, int x, int y) { apply_frame(w, FrameTarget{Point{x, y}, std::nullopt}); }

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
