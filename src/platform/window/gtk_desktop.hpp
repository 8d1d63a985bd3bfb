#pragma once
// The desktop layer on GTK 3 / X11. Its main queue is the framework's.
#include <memory>

#include "platform/window/desktop.hpp"

namespace tv::framework {
class MainThread;
}

namespace tv::platform::window {

// `main` must outlive the desktop.
std::unique_ptr<Desktop> make_gtk_desktop(framework::MainThread& main);

}  // namespace tv::platform::window
