#pragma once
// The bytes of the window icon's PNG file, built into the program from the
// manifest's "windowIcon" (frontend/manifest/app.config.json).
#include <span>

namespace tv::app {

std::span<const unsigned char> window_icon_png();

}  // namespace tv::app
