#pragma once
// The window "main": the manifest's size (400 x 440, frontend/manifest/app.config.json,
// by the build's TV_MAIN_WINDOW_WIDTH and _HEIGHT, the content's size), centred, fixed
// size, not maximisable, transparent, with its own title bar, painted without GL
// compositing, showing the embedded page. Header-only, so the framework's own test
// and benchmark programs open the same window without linking the shell.
#include <string>

#include "framework/app.hpp"

namespace tv::app {

inline framework::WindowConfig main_window(const std::string& title) {
    framework::WindowConfig w;
    w.label = "main";
    w.title = title;
    w.url = "index.html";
    w.width = TV_MAIN_WINDOW_WIDTH;
    w.height = TV_MAIN_WINDOW_HEIGHT;
    w.centered = true;
    w.resizable = false;
    w.maximizable = false;
    w.transparent = true;
    w.accept_first_mouse = true;
    w.own_title_bar = true;
    // A 400 x 440 page whose changes while recording are a clock and a few
    // rings: painted on the CPU it costs the web process about half of what GL
    // compositing costs, and about 90 MB less.
    w.gpu_compositing = false;
    return w;
}

}  // namespace tv::app
