#include "window_overlay/tracked_drag.hpp"

#include <optional>
#include <string>
#include <utility>

#include "framework/window.hpp"
#include "window_overlay/animation.hpp"

namespace tv::window_overlay {

namespace pw = platform::window;

namespace {

struct DragSession {
    Sender completion;
    pw::SubscriptionPtr monitor;
    pw::Desktop* desktop = nullptr;
    // The window is looked up again for every event: it may be gone by then.
    std::shared_ptr<const framework::Window> window;
    pw::PointF start_origin;  // logical top-left of the outer frame
    pw::PointF grab_point;    // logical
};

// Main thread only. Never destroyed, so nothing runs at process exit.
std::optional<DragSession>& drag_slot() {
    static auto* slot = new std::optional<DragSession>;
    return *slot;
}

// Ends the running drag with `result`; a result with no drag is dropped.
void finish(Outcome result) {
    auto& slot = drag_slot();
    if (!slot) return;
    DragSession s = std::move(*slot);
    slot.reset();
    s.monitor.reset();
    s.completion.send(std::move(result));
}

void handle_event(const pw::InputEvent& e) {
    auto& slot = drag_slot();
    if (!slot) return;
    using K = pw::InputEvent::Kind;
    if (e.kind == K::MouseDown) {
        if (e.button == pw::kPrimaryButton) finish(std::unexpected(std::string(kDragCancelledByDown)));
        return;
    }
    const bool released =
        (e.kind == K::MouseUp && e.button == pw::kPrimaryButton) || e.kind == K::PointerLost || e.kind == K::MouseMoved;
    if (!released && e.kind != K::MouseDragged) return;

    auto native = slot->desktop->native_window(*slot->window);
    if (!native) return finish(std::unexpected(std::string(kWindowAccessPrefix) + native.error()));
    const pw::PointF pointer = slot->desktop->pointer_location();
    const pw::PointF origin{pointer.x + slot->start_origin.x - slot->grab_point.x,
                            pointer.y + slot->start_origin.y - slot->grab_point.y};
    // Only the place: a size asked for meanwhile (the pill narrowing, say) stands.
    (*native)->apply_outer_origin(origin, {});
    // The scale after the move: a drag that ends on a screen of another scale
    // answers in that one.
    if (released) finish(drag_point(origin, (*native)->scale()));
}

void start(pw::Desktop& desktop, const std::shared_ptr<const framework::Window>& window, double grab_x, double grab_y,
           Sender completion) {
    auto& slot = drag_slot();
    if (slot) {
        completion.send(std::unexpected(std::string(kDragActive)));
        return;
    }
    auto native = checked_native_window(desktop, window.get(), "start_pill_drag");
    if (!native) {
        completion.send(std::unexpected(native.error()));
        return;
    }
    const pw::RectF frame = (*native)->outer_frame();
    if (desktop.screens().empty()) {
        completion.send(std::unexpected(std::string(kNoPrimaryScreen)));
        return;
    }
    auto monitor = desktop.add_local_monitor([](const pw::InputEvent& e) {
        handle_event(e);
        return true;
    });
    if (!monitor) {
        completion.send(std::unexpected(std::string(kNoDragMonitor)));
        return;
    }
    const double scale = (*native)->scale();
    slot.emplace(DragSession{std::move(completion), std::move(monitor), &desktop, window, frame.origin,
                             pw::PointF{grab_x, grab_y}});
    // The button is already up: the drag is over before it began.
    if (!(desktop.pressed_buttons() & pw::kPrimaryButton)) finish(drag_point(frame.origin, scale));
}

}  // namespace

platform::ordered_json drag_point(pw::PointF top_left, double scale) {
    platform::ordered_json p = platform::ordered_json::object();
    p["x"] = top_left.x * scale;
    p["y"] = top_left.y * scale;
    return p;
}

void start_pill_drag(pw::Desktop& desktop, std::shared_ptr<const framework::Window> window, double grab_x,
                     double grab_y, std::string_view cancelled, Answer answer) {
    run_unchecked(
        desktop, cancelled,
        [&desktop, window = std::move(window), grab_x, grab_y](Sender sender) {
            supersede_frame_animations();
            start(desktop, window, grab_x, grab_y, std::move(sender));
        },
        std::move(answer));
}

void cancel_pill_drag(pw::Desktop& desktop, std::string_view cancelled, Answer answer) {
    run_unchecked(
        desktop, cancelled,
        [](Sender sender) {
            supersede_frame_animations();
            finish(std::unexpected(std::string(kDragCancelled)));
            sender.send(nullptr);
        },
        std::move(answer));
}

}  // namespace tv::window_overlay
