/*
 * Turns the pointer's enter and leave reports into application events, holding the subscription
 * behind them in one process-wide slot. The command posts a job that either fills the slot, if it
 * is empty, or empties it. An enable on a filled slot changes nothing and still answers null, so
 * tracking another window takes a disable first.
 */
#include "window_overlay/hover.hpp"

#include <string>
#include <utility>

#include "framework/api.hpp"
#include "framework/window.hpp"
#include "window_overlay/trace.hpp"

namespace tv::window_overlay {

namespace pw = platform::window;

namespace {

struct HoverRegistration {
    pw::SubscriptionPtr crossings;  // ends the reports when released
};

// Main thread only. Never destroyed, so nothing runs at process exit.
std::optional<HoverRegistration>& hover_slot() {
    static auto* slot = new std::optional<HoverRegistration>;
    return *slot;
}

void entry_marker(std::optional<uint64_t> sequence, std::string_view operation, std::string_view phase) {
    if (sequence) trace_entry_marker(*sequence, operation, phase, false);
}

void enable(framework::AppHandle* app, std::optional<uint64_t> entry_sequence, pw::NativeWindow& native) {
    auto& slot = hover_slot();
    if (slot) {
        // Whatever it watches, even a view that is gone, stays as it is.
        entry_marker(entry_sequence, "hover_tracking.registration", "already_present");
        return;
    }
    entry_marker(entry_sequence, "hover_tracking.area_init", "before");
    // The callback keeps the raw app pointer for as long as the slot holds the subscription. A
    // null app drops the report, and a failed emit is ignored, so neither ends the tracking.
    auto report = [app](bool entered) {
        if (app) (void)app->emit(kHoverEvent, entered ? R"({"hovered":true})" : R"({"hovered":false})");
    };
    entry_marker(entry_sequence, "hover_tracking.area_init", "after");
    entry_marker(entry_sequence, "hover_tracking.add_area", "before");
    pw::SubscriptionPtr crossings = native.on_enter_leave(std::move(report));
    entry_marker(entry_sequence, "hover_tracking.add_area", "after");
    entry_marker(entry_sequence, "hover_tracking.registration", "before_store");
    slot.emplace(HoverRegistration{std::move(crossings)});
    entry_marker(entry_sequence, "hover_tracking.registration", "after_store");
}

void disable(std::optional<uint64_t> restore_sequence) {
    auto& slot = hover_slot();
    // Moving from an optional leaves it engaged around a moved-from value. Without the reset
    // below, the next enable would find the slot filled and subscribe to nothing.
    std::optional<HoverRegistration> taken = std::move(slot);
    slot.reset();  // NOLINT(bugprone-use-after-move): reset() empties the moved-from slot on purpose
    trace_restore_marker(restore_sequence, "hover", "before_remove_tracking_area", taken ? 1 : 0, false);
    if (taken) {
        // Must be read before the subscription is released, since it is the subscription that
        // knows whether its view still exists.
        const bool view_alive = taken->crossings && taken->crossings->target_alive();
        // Releasing the subscription disconnects from a living view; a view that
        // is gone has nothing left to disconnect.
        taken.reset();
        trace_restore_marker(restore_sequence, "hover", "after_remove_tracking_area", view_alive ? 1 : 0, false);
    }
    // Also written when nothing was registered: a disable on an empty slot traces 0, skips the
    // release and succeeds.
    trace_restore_marker(restore_sequence, "hover", "after_registration_drop", std::nullopt, false);
}

}  // namespace

void set_hover_tracking(pw::Desktop& desktop, std::shared_ptr<const framework::Window> window,
                        framework::AppHandle* app, bool enabled, std::optional<uint64_t> restore_sequence,
                        std::optional<uint64_t> entry_sequence, std::string_view cancelled, Answer answer) {
    // Posted without the window check because a removal needs only the slot; it still works when
    // the native window can no longer be reached.
    run_unchecked(
        desktop, cancelled,
        [&desktop, window = std::move(window), app, enabled, restore_sequence, entry_sequence](Sender sender) {
            entry_marker(entry_sequence, "hover_tracking.native", "closure_begin");
            // A removal begins a new trace file.
            trace_restore_marker(restore_sequence, "hover", "closure_begin", std::nullopt, !enabled);
            Outcome result = nullptr;
            // Checked here for both directions, as disable touches the main-thread-only slot
            // without passing through checked_native_window.
            if (!desktop.is_main_thread()) {
                result = std::unexpected(main_thread_check_message("set_hover_tracking"));
            } else if (enabled) {
                auto native = checked_native_window(desktop, window.get(), "set_hover_tracking", kViewAccessPrefix);
                if (native) enable(app, entry_sequence, **native);
                else result = std::unexpected(native.error());
            } else {
                disable(restore_sequence);
            }
            trace_restore_marker(restore_sequence, "hover", "closure_end", std::nullopt, false);
            entry_marker(entry_sequence, "hover_tracking.native", "closure_end");
            sender.send(std::move(result));
        },
        std::move(answer));
}

}  // namespace tv::window_overlay
