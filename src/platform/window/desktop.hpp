#pragma once
// The desktop as the overlay features use it: the application window's alpha,
// frames, scale and hints, the pointer, input events and the main queue. One
// interface, a GTK/X11 backend (make_gtk_desktop) and a fake for tests
// (platform/window/fake_desktop.hpp).
//
// Three coordinate spaces meet here:
//   Physical  device pixels of the X screen, origin at the root window's top-left
//             (the window plug-in's unit);
//   Toolkit   GTK's application pixels (physical / scale), root origin (what
//             gtk_window_move and friends take);
//   Logical   points (= toolkit pixels) with the origin at the primary screen's
//             top-left, y growing downwards (the overlay commands' unit).
// convert() is the one conversion between them.
//
// Everything but post(), post_next_iteration() and is_main_thread() is for the
// main thread only: callers reach it from a job posted to the main queue.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/window.hpp"

namespace tv::framework {
class Window;
}

namespace tv::platform::window {

class Layer;

struct PointF {
    double x = 0;
    double y = 0;
    bool operator==(const PointF&) const = default;
};
struct SizeF {
    double width = 0;
    double height = 0;
    bool operator==(const SizeF&) const = default;
};
struct RectF {
    PointF origin;
    SizeF size;
    bool operator==(const RectF&) const = default;
};

enum class Space { Physical, Toolkit, Logical };

// What a conversion needs to know of the desktop: the primary screen's top-left
// in physical pixels and the scale (one for the whole X screen).
struct Geometry {
    Point primary_origin;
    double scale = 1;
};
// The geometry of a screen list whose first entry is the primary screen (none:
// origin 0, 0 and scale 1).
Geometry geometry_of(const std::vector<Monitor>& screens);

PointF convert(PointF p, Space from, Space to, const Geometry& g);
// Positions move with the origin; sizes only scale.
RectF convert(const RectF& r, Space from, Space to, const Geometry& g);

// What the window manager draws around the content, in logical points.
struct Insets {
    double left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Insets&) const = default;
};
RectF outer_from_content(const RectF& content, const Insets& extents);
RectF content_from_outer(const RectF& outer, const Insets& extents);

// Pressed mouse buttons as bits: bit 0 the primary button, bit 1 the secondary,
// bit 2 the middle one.
inline constexpr unsigned kPrimaryButton = 1u << 0;
inline constexpr unsigned kSecondaryButton = 1u << 1;
inline constexpr unsigned kMiddleButton = 1u << 2;

struct InputEvent {
    // PointerLost: the pointer's grab was broken or the window under it was
    // unmapped, so no button release will follow.
    enum class Kind { MouseDown, MouseUp, MouseDragged, MouseMoved, PointerLost };
    Kind kind = Kind::MouseMoved;
    PointF location;      // logical, screen coordinates
    unsigned button = 0;  // the button of a MouseDown/MouseUp (a k*Button bit)
};

// Ends a subscription (an event monitor, an enter/leave handler) when destroyed,
// on the main thread.
class Subscription {
public:
    virtual ~Subscription() = default;
    // False once what the subscription listens to is gone (a destroyed view).
    virtual bool target_alive() const { return true; }
};
using SubscriptionPtr = std::unique_ptr<Subscription>;

// Collection-behaviour flags the overlay reads or writes. Only the auxiliary
// flag has an effect on X11: while it is set the window is kept above others
// and on every workspace.
inline constexpr uint64_t kFullScreenPrimary = 1u << 7;
inline constexpr uint64_t kFullScreenAuxiliary = 1u << 8;
inline constexpr uint64_t kFullScreenNone = 1u << 9;
inline constexpr uint64_t kFullScreenAllowsTiling = 1u << 11;
inline constexpr uint64_t kFullScreenDisallowsTiling = 1u << 12;

// What a title-bar button does when clicked, compared by identity: saving one
// and setting it back restores exactly that action. None: the button's own
// behaviour (minimising, for the minimise button).
using ButtonAction = std::shared_ptr<const std::function<void()>>;
inline ButtonAction make_button_action(std::function<void()> f) {
    return std::make_shared<const std::function<void()>>(std::move(f));
}

class TitleButton {
public:
    virtual ~TitleButton() = default;
    virtual ButtonAction action() const = 0;
    virtual void set_action(ButtonAction action) = 0;
};

// The native side of one application window. Main thread only.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    virtual double alpha() const = 0;
    virtual void set_alpha(double alpha) = 0;
    // The outer frame (with the window manager's decorations), logical.
    virtual RectF outer_frame() const = 0;
    // Moves and resizes the outer frame through the window layer's one frame
    // application (apply_frame in platform/window/window.hpp): `done` runs on
    // the main thread once the display server shows the frame, or with the
    // reason it never did; it may run within this call.
    virtual void apply_outer_frame(const RectF& frame, FrameApplied done) = 0;
    // Moves the outer frame's top-left the same way, leaving its size as it is.
    virtual void apply_outer_origin(PointF origin, FrameApplied done) = 0;
    // The same, for whom only the order of requests matters.
    void set_outer_frame(const RectF& frame) { apply_outer_frame(frame, {}); }
    // What surrounds the content view: the window manager's frame and the
    // window's own title bar while it shows, measured now.
    virtual Insets frame_extents() const = 0;
    RectF content_frame() const { return content_from_outer(outer_frame(), frame_extents()); }
    virtual double scale() const = 0;
    // Stored per window; see kFullScreenAuxiliary for its one effect.
    virtual uint64_t collection_behavior() const = 0;
    virtual void set_collection_behavior(uint64_t bits) = 0;
    // The content view (a GtkWidget* in the GTK backend), null when there is none.
    virtual void* content_view() const = 0;
    // Calls `on_change(true)` when the pointer enters the content view and
    // `on_change(false)` when it leaves, until the subscription ends.
    // Crossings into and out of the view's own child windows are not reported,
    // nor those a pointer grab makes (a window-manager move, a popup) while the
    // pointer stays where it is.
    virtual SubscriptionPtr on_enter_leave(std::function<void(bool entered)> on_change) = 0;
    // The minimise button of the window's own title bar; null when the window
    // has none. It lives as long as the window.
    virtual TitleButton* minimize_button() { return nullptr; }
};

class Desktop {
public:
    using Job = std::move_only_function<void()>;
    virtual ~Desktop() = default;

    // The main queue. post(): run `job` once on the main thread; callable from any
    // thread; an error text when the event loop is gone, and a job dropped unrun
    // is destroyed. post_next_iteration(): the same, but never in the loop pass
    // that is running now.
    virtual std::expected<void, std::string> post(Job job) = 0;
    virtual std::expected<void, std::string> post_next_iteration(Job job) = 0;
    virtual bool is_main_thread() const noexcept = 0;
    // Waits until the display server, and through it the window manager, has
    // received every request sent before.
    virtual void sync() = 0;
    // Runs `done` on the main thread once no frame application of any window is
    // on its way (within this call when none is).
    virtual void after_frames_applied(Job done) = 0;

    // The screens, the primary one first, physical.
    virtual std::vector<Monitor> screens() const = 0;
    Geometry geometry() const { return geometry_of(screens()); }
    virtual PointF pointer_location() const = 0;  // logical
    virtual unsigned pressed_buttons() const = 0;
    virtual std::chrono::steady_clock::time_point now() const = 0;

    // A local event monitor: `handler` sees every mouse event delivered to this
    // application (before its windows do) until the subscription ends; when it
    // answers false the event is swallowed.
    virtual SubscriptionPtr add_local_monitor(std::function<bool(const InputEvent&)> handler) = 0;

    // The native window of a framework window, or the reason it cannot be had.
    virtual std::expected<NativeWindow*, std::string> native_window(const framework::Window& w) = 0;

    // Layers behind a content view (platform/window/layer.hpp). make_layer_backed()
    // lets what lies behind the view show where neither the view nor its window
    // paints; content_layer() is what the view's layers go into, null when the
    // view cannot carry any; view_bounds() has the origin 0, 0.
    virtual void make_layer_backed(void* content_view) = 0;
    virtual void* content_layer(void* content_view) = 0;
    virtual RectF view_bounds(void* content_view) const = 0;
    virtual std::unique_ptr<Layer> make_layer() = 0;
};

}  // namespace tv::platform::window
