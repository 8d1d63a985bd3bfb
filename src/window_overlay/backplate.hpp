#pragma once
// The backplate: while the window is the pill-shaped ribbon, a dark rounded
// plate drawn behind the transparent web content. One plate layer per main
// thread, made by the first enable and kept: disabling only detaches it, and
// every later enable attaches the same layer again with a fresh look.
//
// When the page passes an entry sequence, the command, its main-thread job and
// the layer routine write entry markers ("backplate.native.*") to the ribbon
// trace, in append mode; without one the same steps run silently.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window/layer.hpp"
#include "window_overlay/frame.hpp"

namespace tv::window_overlay {

enum class PillEdge { Left, Right };

// The plate's look: #2e2a27, opaque, radius 18 on all four corners, over the
// content view's bounds and following its size.
inline constexpr platform::window::Rgba kBackplateColor{46 / 255.0, 42 / 255.0, 39 / 255.0, 1.0};
inline constexpr double kBackplateCornerRadius = 18;

// The slot holding the one plate layer. Main thread only: only the command's
// jobs touch it, one at a time.
struct BackplateRegistration {
    std::unique_ptr<platform::window::Layer> layer;
};

// Adds or refreshes (enabled) or detaches (not enabled) the plate behind
// `content_view`. The edge is required to enable and does not change the look.
std::expected<void, std::string> set_backplate(platform::window::Desktop& desktop, BackplateRegistration& slot,
                                               void* content_view, bool enabled, std::optional<PillEdge> edge,
                                               std::optional<uint64_t> entry_sequence);

// The command: posts the job that checks the main thread, the window and its
// content view and then calls set_backplate. `slot` must outlive the job.
void set_pill_backplate(platform::window::Desktop& desktop, BackplateRegistration& slot,
                        std::shared_ptr<const framework::Window> window, bool enabled, std::optional<PillEdge> edge,
                        std::optional<uint64_t> entry_sequence, std::string_view cancelled, Answer answer);

}  // namespace tv::window_overlay
