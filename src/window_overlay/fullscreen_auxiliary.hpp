#pragma once
// The window as an auxiliary beside another application's full-screen window:
// the command adds or removes the two managed collection-behaviour flags, and
// refuses to add them beside a conflicting full-screen flag. On X11 the
// desktop layer turns the auxiliary flag into keep-above and sticky.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "window_overlay/frame.hpp"

namespace tv::window_overlay {

inline constexpr uint64_t kFullScreenPrimary = platform::window::kFullScreenPrimary;
inline constexpr uint64_t kFullScreenAuxiliary = platform::window::kFullScreenAuxiliary;
inline constexpr uint64_t kFullScreenNone = platform::window::kFullScreenNone;
inline constexpr uint64_t kFullScreenAllowsTiling = platform::window::kFullScreenAllowsTiling;
inline constexpr uint64_t kFullScreenDisallowsTiling = platform::window::kFullScreenDisallowsTiling;
inline constexpr uint64_t kFullScreenAuxiliaryMask = kFullScreenAuxiliary | kFullScreenDisallowsTiling;

// The behaviour after the change, or the refusal. No side effects.
std::expected<uint64_t, std::string> fullscreen_auxiliary_behavior(uint64_t current, bool enabled);

// The command's job, with restore markers under `restore_sequence` (none: no markers).
void set_fullscreen_auxiliary(platform::window::Desktop& desktop, std::shared_ptr<const framework::Window> window,
                              bool enabled, std::optional<uint64_t> restore_sequence, std::string_view cancelled,
                              Answer answer);

}  // namespace tv::window_overlay
