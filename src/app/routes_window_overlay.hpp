#pragma once
// The overlay commands on a desktop of the caller's choosing (tests bind them on
// a fake desktop); bind_window_overlay_commands binds them on the GTK desktop of
// the calling main thread.
#include <functional>

#include "app/command_api.hpp"
#include "platform/window/desktop.hpp"

namespace tv::app {

using DesktopOf = std::function<platform::window::Desktop*(const CommandCall&)>;
void bind_window_overlay_commands(CommandBinder& b, const DesktopOf& desktop_of);

}  // namespace tv::app
