#pragma once
// Hover tracking of the pill: while on, the pointer entering or leaving the
// window's content view emits "ribbon-hover" {"hovered": true|false}, whether or
// not the window has the focus (crossings into the view's own child windows,
// and those a grab makes while the pointer stays put, are not reported). One registration at most, in a
// main-thread-only slot. The job writes entry markers under `entry_sequence` and restore markers under
// `restore_sequence` (none: no markers of that kind); a removal with a restore
// sequence starts a new trace file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "window_overlay/frame.hpp"

namespace tv::framework {
class AppHandle;
}

namespace tv::window_overlay {

inline constexpr std::string_view kHoverEvent = "ribbon-hover";

// `app` (which emits the events) must outlive the registration.
void set_hover_tracking(platform::window::Desktop& desktop, std::shared_ptr<const framework::Window> window,
                        framework::AppHandle* app, bool enabled, std::optional<uint64_t> restore_sequence,
                        std::optional<uint64_t> entry_sequence, std::string_view cancelled, Answer answer);

}  // namespace tv::window_overlay
