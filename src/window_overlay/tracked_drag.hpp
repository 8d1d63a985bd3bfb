#pragma once
// The pill drag that the program follows itself: a local monitor over the
// primary button's events moves the window with the pointer, keeping the offset
// it had at the grab, until the button comes up; start_pill_drag then answers
// the window's final top-left in physical pixels (`DragPoint`). Every monitored
// event passes on unchanged, so the page still sees its pointer events. At most
// one drag runs in the process; its state lives in a main-thread-only slot.
//
// A release that never comes (a broken grab, an unmapped window, motion with
// the button up) ends the drag as a release at the pointer, so the command
// always answers and the next drag is not refused as already active.
#include <memory>
#include <string_view>

#include "window_overlay/frame.hpp"

namespace tv::window_overlay {

inline constexpr std::string_view kDragActive = "pill drag session already active";
inline constexpr std::string_view kDragCancelled = "pill drag cancelled";
inline constexpr std::string_view kDragCancelledByDown = "pill drag cancelled by left mouse down";
inline constexpr std::string_view kNoDragMonitor = "could not install pill drag event monitor";

// {"x", "y"}: a logical top-left (from the primary screen's top-left) in
// physical pixels at `scale`, not rounded.
platform::ordered_json drag_point(platform::window::PointF top_left, double scale);

// The commands' jobs; both first supersede paced frame animations. `grab_x`,
// `grab_y`: the pointer's logical screen position when the drag began.
void start_pill_drag(platform::window::Desktop& desktop, std::shared_ptr<const framework::Window> window, double grab_x,
                     double grab_y, std::string_view cancelled, Answer answer);
// Ends a running drag with kDragCancelled; answers null either way.
void cancel_pill_drag(platform::window::Desktop& desktop, std::string_view cancelled, Answer answer);

}  // namespace tv::window_overlay
