#pragma once
// The framework's plug-ins, one factory each. Add them to the builder in this
// order (the window plug-in has no place of its own in that order; it comes last):
//
//   builder.plugin(tv::framework::plugins::make_opener_plugin());
//   builder.plugin(tv::framework::plugins::make_store_plugin());
//   builder.plugin(tv::framework::plugins::make_updater_plugin());
//   builder.plugin(tv::framework::plugins::make_process_plugin());
//   builder.plugin(tv::framework::plugins::make_permissions_plugin());
//   builder.plugin(tv::framework::plugins::make_window_plugin());
//
// The "event" and "app" commands are answered by the framework itself.
//
//   opener       "opener": open_url {url} within the access rules' opener scope
//                (mailto:, tel:, http://, https://), handed as one argument to the
//                desktop's URL opener (the program named by TOLLIVANCE_URL_OPENER,
//                default xdg-open), never through a shell; reveal_item_in_dir.
//                Also takes the page's requests for new windows.
//   store        "store": files of keys with JSON values in platform::data_dir(),
//                named by a plain file name; writes are atomic.
//   updater      "updater": check, download (signature verified), install (the
//                program's own file replaced atomically); see updater.cpp. Its
//                settings: "endpoints" (list of URLs) and "pubkey".
//   process      "process": exit {code}; restart (the program's own executable,
//                resolved at start-up, starts again once this process has ended).
//   permissions  "macos-permissions": what is true on this desktop.
//   window       "window": the window commands, on the window named by the "label"
//                argument (default: the calling window), and the event
//                kFocusEvent (payload true/false) when the window gains or loses
//                the input focus.
#include "framework/plugin.hpp"

namespace tv::framework::plugins {

inline constexpr const char* kFocusEvent = "window-focus-changed";
inline constexpr const char* kUrlOpenerVariable = "TOLLIVANCE_URL_OPENER";

PluginPtr make_opener_plugin();
PluginPtr make_store_plugin();
PluginPtr make_updater_plugin();
PluginPtr make_process_plugin();
PluginPtr make_permissions_plugin();
PluginPtr make_window_plugin();

}  // namespace tv::framework::plugins
