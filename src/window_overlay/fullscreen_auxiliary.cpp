/*
 * Computes new collection-behaviour bits in a function without side effects and applies them in
 * one main-thread job. The job checks the window, reads the current bits, computes the next ones
 * and writes them back. A failed check or a refused change returns before the write, so the window
 * keeps its old bits and the error text becomes the answer.
 */
#include "window_overlay/fullscreen_auxiliary.hpp"

#include <utility>

#include "framework/window.hpp"
#include "window_overlay/trace.hpp"

namespace tv::window_overlay {

namespace pw = platform::window;

std::expected<uint64_t, std::string> fullscreen_auxiliary_behavior(uint64_t current, bool enabled) {
    // Removal comes before the conflict checks, so it succeeds whatever else is set. It clears
    // both mask bits, even a DisallowsTiling bit that was there before the enable.
    if (!enabled) return current & ~kFullScreenAuxiliaryMask;
    if (current & kFullScreenPrimary)
        return std::unexpected("cannot enable fullscreen auxiliary: FullScreenPrimary is set");
    if (current & kFullScreenNone) return std::unexpected("cannot enable fullscreen auxiliary: FullScreenNone is set");
    if (current & kFullScreenAllowsTiling)
        return std::unexpected("cannot enable fullscreen auxiliary: FullScreenAllowsTiling is set");
    // OR keeps the unrelated bits and makes a repeated enable change nothing: 0 becomes Auxiliary
    // plus DisallowsTiling, and that value maps to itself.
    return current | kFullScreenAuxiliaryMask;
}

void set_fullscreen_auxiliary(pw::Desktop& desktop, std::shared_ptr<const framework::Window> window, bool enabled,
                              std::optional<uint64_t> restore_sequence, std::string_view cancelled, Answer answer) {
    // The markers bracket the whole job, checks included, so the begin and end
    // markers are written by this unchecked job around the checked steps.
    const std::string name = "set_fullscreen_auxiliary";
    run_unchecked(
        desktop, cancelled,
        [&desktop, window = std::move(window), enabled, restore_sequence, name](Sender sender) {
            auto mark = [&](std::string_view phase, std::optional<uint64_t> bits = std::nullopt) {
                trace_restore_marker(restore_sequence, "fullscreen_auxiliary", phase, bits, false);
            };
            // An early return leaves only this inner lambda, so closure_end is still written and
            // the sender still answered when a step fails.
            auto result = [&]() -> Outcome {
                auto native = checked_native_window(desktop, window.get(), name);
                if (!native) return std::unexpected(native.error());
                mark("before_collection_behavior_read");
                const uint64_t current = (*native)->collection_behavior();
                mark("after_collection_behavior_read", current);
                auto next = fullscreen_auxiliary_behavior(current, enabled);
                if (!next) return std::unexpected(next.error());
                mark("before_set_collection_behavior", *next);
                (*native)->set_collection_behavior(*next);
                mark("after_set_collection_behavior");
                return nullptr;
            };
            mark("closure_begin");
            Outcome o = result();
            mark("closure_end");
            sender.send(std::move(o));
        },
        std::move(answer));
}

}  // namespace tv::window_overlay
