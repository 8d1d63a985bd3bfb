#include "platform/window/gtk_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/main_thread.hpp"
#include "framework/window.hpp"
#include "platform/window/gtk_layer.hpp"
#include "platform/window/title_bar.hpp"

namespace tv::platform::window {

namespace {

GdkDisplay* display() { return gdk_display_get_default(); }

std::vector<Monitor> screen_list() {
    // The primary screen first, then the others in the display's order.
    std::vector<Monitor> out;
    auto primary = primary_monitor();
    if (primary) out.push_back(*primary);
    for (auto& m : monitors())
        if (!primary || !(m.geometry == primary->geometry)) out.push_back(m);
    return out;
}

class Signals final : public Subscription {
public:
    Signals(GObject* target, std::vector<gulong> ids) : target_(target), ids_(std::move(ids)) {
        g_object_add_weak_pointer(target_, reinterpret_cast<gpointer*>(&target_));
    }
    bool target_alive() const override { return target_ != nullptr; }
    ~Signals() override {
        if (!target_) return;
        for (gulong id : ids_) g_signal_handler_disconnect(target_, id);
        g_object_remove_weak_pointer(target_, reinterpret_cast<gpointer*>(&target_));
    }

private:
    GObject* target_;
    std::vector<gulong> ids_;
};

// Whether the pointer is over `widget` now, as the X server has it: inside its
// allocation, with no other window (another program's, or a popup of ours) on
// top there.
bool pointer_over(GtkWidget* widget) {
    GdkWindow* own = gtk_widget_get_window(widget);
    GdkDisplay* d = gtk_widget_get_display(widget);
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!own || !pointer) return false;
    GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
    if (!under || gdk_window_get_toplevel(under) != gdk_window_get_toplevel(own)) return false;
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0, wx = 0, wy = 0;
    gdk_window_get_device_position(gtk_widget_get_window(top), pointer, &x, &y, nullptr);
    if (!gtk_widget_translate_coordinates(top, widget, x, y, &wx, &wy)) return false;
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    return wx >= 0 && wy >= 0 && wx < a.width && wy < a.height;
}

// Whether a crossing event is the pointer itself going in or out of `widget`.
// Not: one into or out of the view's own child windows, nor one that a grab
// makes (the window manager moving the window, a popup taking the pointer, the
// toolkit's own grabs, a widget turning insensitive), where the pointer stays
// where it is. The toolkit reports the leave of a pointer grab that another
// window takes as an ordinary one, so a leave counts only when the pointer is
// no longer over the view.
bool pointer_crossed(GtkWidget* widget, const GdkEventCrossing* e) {
    if (e->detail == GDK_NOTIFY_INFERIOR) return false;
    switch (e->mode) {
        case GDK_CROSSING_GRAB:
        case GDK_CROSSING_UNGRAB:
        case GDK_CROSSING_GTK_GRAB:
        case GDK_CROSSING_GTK_UNGRAB:
        case GDK_CROSSING_STATE_CHANGED: return false;
        default: return e->type != GDK_LEAVE_NOTIFY || !pointer_over(widget);
    }
}

// The window manager's frame as it publishes it (_NET_FRAME_EXTENTS), logical:
// one reply, so no change the window manager makes meanwhile can fall between
// two measurements. None when it publishes none.
std::optional<Insets> published_frame_extents(GdkWindow* g) {
    if (!GDK_IS_X11_WINDOW(g)) return std::nullopt;
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(g));
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Insets> out;
    if (XGetWindowProperty(dpy, GDK_WINDOW_XID(g), XInternAtom(dpy, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data && format == 32 && n == 4) {
        // Left, right, top, bottom; 32-bit items come as longs.
        const long* v = reinterpret_cast<long*>(data);
        const double k = gdk_window_get_scale_factor(g);
        out = Insets{double(v[0]) / k, double(v[2]) / k, double(v[1]) / k, double(v[3]) / k};
    }
    if (data) XFree(data);
    return out;
}

// The same measured from the frame window and the client window, for a window
// manager that publishes nothing.
Insets measured_frame_extents(GdkWindow* g) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(g, &frame);
    int x = 0, y = 0, width = 0, height = 0;
    gdk_window_get_origin(g, &x, &y);
    // The size as the X server has it now (GDK's cached size follows only
    // when the window manager's answer has been read).
    gdk_window_get_geometry(g, nullptr, nullptr, &width, &height);
    // GDK answers in toolkit pixels, which are logical sizes.
    const double left = x - frame.x, top = y - frame.y;
    return Insets{left, top, frame.width - width - left, frame.height - height - top};
}

class GtkNativeWindow final : public NativeWindow {
public:
    GtkNativeWindow(GtkWindow* w, GtkWidget* content) : w_(w), content_(content) {}

    double alpha() const override { return gtk_widget_get_opacity(GTK_WIDGET(w_)); }
    void set_alpha(double a) override { gtk_widget_set_opacity(GTK_WIDGET(w_), a); }

    RectF outer_frame() const override {
        const Rect r = window::outer_frame(w_);
        return convert(
            RectF{{double(r.position.x), double(r.position.y)}, {double(r.size.width), double(r.size.height)}},
            Space::Physical, Space::Logical, geometry_of(screen_list()));
    }

    void apply_outer_frame(const RectF& frame, FrameApplied done) override {
        const Geometry g = geometry_of(screen_list());
        const RectF content = convert(content_from_outer(frame, frame_extents()), Space::Logical, Space::Toolkit, g);
        const PointF origin = convert(frame.origin, Space::Logical, Space::Toolkit, g);
        apply_frame(w_,
                    FrameTarget{Point{int(std::lround(origin.x)), int(std::lround(origin.y))},
                                Size{std::max(1, int(std::lround(content.size.width))),
                                     std::max(1, int(std::lround(content.size.height)))}},
                    std::move(done));
    }

    void apply_outer_origin(PointF origin, FrameApplied done) override {
        const PointF p = convert(origin, Space::Logical, Space::Toolkit, geometry_of(screen_list()));
        apply_frame(w_, FrameTarget{Point{int(std::lround(p.x)), int(std::lround(p.y))}, std::nullopt},
                    std::move(done));
    }

    Insets frame_extents() const override {
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w_));
        if (!g) return {};
        Insets e = published_frame_extents(g).value_or(measured_frame_extents(g));
        // Our own title bar is part of the client window, above the content.
        e.top += title_bar_height(w_);
        return e;
    }

    double scale() const override { return scale_factor(w_); }
    uint64_t collection_behavior() const override { return collection_; }
    void set_collection_behavior(uint64_t bits) override {
        const bool was = collection_ & kFullScreenAuxiliary, now = bits & kFullScreenAuxiliary;
        collection_ = bits;
        if (was == now) return;
        // An auxiliary window floats above the others on every workspace; when
        // it stops being one, what the window had before comes back.
        if (now) {
            const State before = state(w_);
            kept_above_ = before.above;
            was_sticky_ = before.sticky;
            gtk_window_set_keep_above(w_, TRUE);
            gtk_window_stick(w_);
        } else {
            gtk_window_set_keep_above(w_, kept_above_);
            if (!was_sticky_) gtk_window_unstick(w_);
        }
    }
    void* content_view() const override { return content_; }

    SubscriptionPtr on_enter_leave(std::function<void(bool)> on_change) override {
        GtkWidget* target = content_ ? content_ : GTK_WIDGET(w_);
        gtk_widget_add_events(target, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
        // What was reported last: the toolkit may follow a leave it made up for
        // a grab with an enter of its own when the grab ends.
        struct Crossings {
            std::function<void(bool)> report;
            std::optional<bool> inside;
            void cross(GtkWidget* t, const GdkEventCrossing* e) {
                const bool entered = e->type == GDK_ENTER_NOTIFY;
                if (!pointer_crossed(t, e) || inside == entered) return;
                inside = entered;
                report(entered);
            }
        };
        auto* fn = new Crossings{std::move(on_change), std::nullopt};
        auto free_fn = +[](gpointer data, GClosure*) { delete static_cast<Crossings*>(data); };
        auto on_crossing = G_CALLBACK(+[](GtkWidget* t, GdkEventCrossing* e, gpointer f) -> gboolean {
            static_cast<Crossings*>(f)->cross(t, e);
            return FALSE;
        });
        const gulong in =
            g_signal_connect_data(target, "enter-notify-event", on_crossing, fn, nullptr, GConnectFlags(0));
        const gulong out =
            g_signal_connect_data(target, "leave-notify-event", on_crossing, fn, free_fn, GConnectFlags(0));
        return std::make_unique<Signals>(G_OBJECT(target), std::vector<gulong>{in, out});
    }

    TitleButton* minimize_button() override { return title_bar_minimize_button(w_); }

private:
    GtkWindow* w_;
    GtkWidget* content_;
    uint64_t collection_ = 0;
    bool kept_above_ = false, was_sticky_ = false;
};

// Local event monitors: one GDK event handler in front of GTK's, for the
// whole process.
struct Monitors {
    std::map<uint64_t, std::function<bool(const InputEvent&)>> handlers;
    uint64_t next = 1;
    bool installed = false;
};
Monitors& local_monitors() {
    static Monitors m;  // main thread only
    return m;
}

bool to_input_event(const GdkEvent* e, InputEvent& out) {
    // No release follows a broken grab or an unmapped window.
    if (e->type == GDK_GRAB_BROKEN ||
        (e->type == GDK_UNMAP && e->any.window && gdk_window_get_window_type(e->any.window) == GDK_WINDOW_TOPLEVEL)) {
        out.kind = InputEvent::Kind::PointerLost;
        return true;
    }
    double x = 0, y = 0;
    if (!gdk_event_get_root_coords(e, &x, &y)) return false;
    switch (e->type) {
        case GDK_BUTTON_PRESS:
        case GDK_BUTTON_RELEASE: {
            out.kind = e->type == GDK_BUTTON_PRESS ? InputEvent::Kind::MouseDown : InputEvent::Kind::MouseUp;
            const guint b = e->button.button;
            out.button = b == 1 ? kPrimaryButton : b == 3 ? kSecondaryButton : b == 2 ? kMiddleButton : 0;
            break;
        }
        case GDK_MOTION_NOTIFY:
            out.kind = (e->motion.state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK))
                           ? InputEvent::Kind::MouseDragged
                           : InputEvent::Kind::MouseMoved;
            break;
        default: return false;
    }
    out.location = convert(PointF{x, y}, Space::Toolkit, Space::Logical, geometry_of(screen_list()));
    return true;
}

void on_gdk_event(GdkEvent* e, gpointer) {
    InputEvent ev;
    bool pass = true;
    if (to_input_event(e, ev)) {
        // A copy: a handler may end its own or another subscription.
        auto handlers = local_monitors().handlers;
        for (auto& [id, h] : handlers) pass = h(ev) && pass;
    }
    if (pass) gtk_main_do_event(e);
}

class LocalMonitor final : public Subscription {
public:
    explicit LocalMonitor(uint64_t id) : id_(id) {}
    ~LocalMonitor() override { local_monitors().handlers.erase(id_); }

private:
    uint64_t id_;
};

class GtkDesktop final : public Desktop {
public:
    explicit GtkDesktop(framework::MainThread& main) : main_(main) {}
    ~GtkDesktop() override {
        for (auto& [g, nw] : windows_) g_signal_handlers_disconnect_by_data(g, this);
    }

    std::expected<void, std::string> post(Job job) override { return main_.post(std::move(job)); }
    std::expected<void, std::string> post_next_iteration(Job job) override {
        return main_.post_next_iteration(std::move(job));
    }
    bool is_main_thread() const noexcept override { return main_.is_main_thread(); }
    void sync() override {
        // A move or resize asked of a window waits in GTK for its next layout
        // pass; it goes out now, so that the round trip below covers it. Not
        // while GDK holds the window's events back: the layout pass, moments
        // away, sends it then (a layout now could stop the window for good).
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next)
            if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && !events_held_back(GTK_WINDOW(l->data)))
                gtk_container_check_resize(GTK_CONTAINER(l->data));
        g_list_free(tops);
        if (GdkDisplay* d = display()) gdk_display_sync(d);
    }
    void after_frames_applied(Job done) override { when_frames_applied(std::move(done)); }

    std::vector<Monitor> screens() const override { return screen_list(); }

    PointF pointer_location() const override {
        const Point p = cursor_position();
        return convert(PointF{double(p.x), double(p.y)}, Space::Physical, Space::Logical, geometry());
    }

    unsigned pressed_buttons() const override {
        GdkDisplay* d = display();
        GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return 0;
        GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(d));
        GdkModifierType mask{};
        gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
        return ((mask & GDK_BUTTON1_MASK) ? kPrimaryButton : 0u) | ((mask & GDK_BUTTON3_MASK) ? kSecondaryButton : 0u) |
               ((mask & GDK_BUTTON2_MASK) ? kMiddleButton : 0u);
    }

    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }

    SubscriptionPtr add_local_monitor(std::function<bool(const InputEvent&)> handler) override {
        auto& m = local_monitors();
        if (!m.installed) {
            gdk_event_handler_set(&on_gdk_event, nullptr, nullptr);
            m.installed = true;
        }
        const uint64_t id = m.next++;
        m.handlers.emplace(id, std::move(handler));
        return std::make_unique<LocalMonitor>(id);
    }

    std::expected<NativeWindow*, std::string> native_window(const framework::Window& w) override {
        GtkWindow* g = w.alive() ? w.gtk_window() : nullptr;
        if (!g) return std::unexpected("window " + w.label() + " is gone");
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g));
        if (!gdk) return std::unexpected("window " + w.label() + " is not realized");
        if (!GDK_IS_X11_WINDOW(gdk)) return std::unexpected(std::string("the window is not shown on an X display"));
        std::lock_guard lk(mu_);
        auto it = windows_.find(g);
        if (it == windows_.end()) {
            // Followed from now on, so that its first frame knows whether
            // the events are held back.
            events_held_back(g);
            it = windows_.emplace(g, std::make_unique<GtkNativeWindow>(g, reinterpret_cast<GtkWidget*>(w.web_view())))
                     .first;
            g_signal_connect(g, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer self) {
                                 auto* d = static_cast<GtkDesktop*>(self);
                                 std::lock_guard lk(d->mu_);
                                 d->windows_.erase(GTK_WINDOW(gone));
                             }),
                             this);
        }
        return it->second.get();
    }

    void make_layer_backed(void* view) override { make_gtk_layer_backed(static_cast<GtkWidget*>(view)); }
    void* content_layer(void* view) override { return gtk_content_layer(static_cast<GtkWidget*>(view)); }
    RectF view_bounds(void* view) const override { return gtk_view_bounds(static_cast<GtkWidget*>(view)); }
    std::unique_ptr<Layer> make_layer() override { return make_gtk_layer(); }

private:
    framework::MainThread& main_;
    std::mutex mu_;
    std::map<GtkWindow*, std::unique_ptr<GtkNativeWindow>> windows_;
};

}  // namespace

std::unique_ptr<Desktop> make_gtk_desktop(framework::MainThread& main) { return std::make_unique<GtkDesktop>(main); }

}  // namespace tv::platform::window
