#pragma once
// Minimise interception: while on, the minimise button of the window's own
// title bar emits "minimize-intercepted" (payload null) instead of minimising,
// and the page decides what happens. Turning it on saves the button's action
// and puts ours in its place; turning it off puts the saved one back, but only
// while the button still runs ours: an action that someone else set meanwhile
// is left alone. One registration at most, in a main-thread-only slot; every
// way a registration ends (replaced or removed) gives the button back.
#include <memory>
#include <string_view>

#include "window_overlay/frame.hpp"

namespace tv::framework {
class AppHandle;
}

namespace tv::window_overlay {

inline constexpr std::string_view kMinimizeEvent = "minimize-intercepted";
inline constexpr std::string_view kNoMinimizeButton = "native miniaturize button could not be retained";

// `app` (which emits the event) must outlive the registration.
void set_minimize_interception(platform::window::Desktop& desktop, std::shared_ptr<const framework::Window> window,
                               framework::AppHandle* app, bool enabled, std::string_view cancelled, Answer answer);

}  // namespace tv::window_overlay
