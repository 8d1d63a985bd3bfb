/*
 * Decides which framework and plug-in commands a window may call and which URLs the opener may
 * open. The rules are plain sets and patterns held in an AccessRules value, which
 * application_access_rules builds from a table. A call is checked by exact lookup of its full
 * name, while a URL is checked by running glob_match over the scope patterns. The checks change
 * nothing, and whatever the rules don't name is refused.
 */
#include "framework/access.hpp"

#include <initializer_list>
#include <utility>

namespace tv::framework {

// On a mismatch the latest '*' swallows one more character and matching resumes after it. With
// pattern "a*bc" and text "abbc", the star first takes nothing and 'c' fails against the second
// 'b'; the star then takes the first 'b' and the rest matches. Comparison is by byte, so case
// counts.
bool glob_match(std::string_view p, std::string_view t) noexcept {
    // Iterative matcher with one backtrack point ('*' only).
    size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        // Tested before the literal comparison, so a '*' in the text can't use up the pattern's
        // star as an ordinary character.
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && p[pi] == t[ti]) {
            ++pi;
            ++ti;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

bool is_framework_command(std::string_view command) noexcept { return command.starts_with("plugin:"); }

// All three conditions must hold, so an empty window set refuses every call. URLs are not looked
// at here; opener_allows covers them.
bool AccessRules::allows(std::string_view command, std::string_view label, bool local) const {
    if (local_only && !local) return false;
    if (!windows.contains(label)) return false;
    return allowed.contains(command);
}

// One matching pattern is enough, and an empty scope refuses every URL.
bool AccessRules::opener_allows(std::string_view url) const {
    for (const auto& pattern : opener_scope)
        if (glob_match(pattern, url)) return true;
    return false;
}

AccessRules application_access_rules() {
    // Built once, on the first call; each call still returns its own AccessRules, which the caller
    // may change freely.
    static const std::vector<std::pair<const char*, std::vector<const char*>>> kAllowed = {
        {"window",
         {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
          "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
          "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
          "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
          "theme", "title",
          // beyond the window defaults
          "minimize", "unminimize", "set_always_on_top", "set_decorations", "set_focus", "set_position", "set_shadow",
          "set_size", "set_visible_on_all_workspaces", "start_dragging"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "framework_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"resources", {"close"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"process", {"exit", "restart"}},
        {"store",
         {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
          "set", "values"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"macos-permissions",
         {"check_accessibility_permission", "request_accessibility_permission", "check_camera_permission",
          "request_camera_permission", "check_full_disk_access_permission", "request_full_disk_access_permission",
          "check_input_monitoring_permission", "request_input_monitoring_permission", "check_microphone_permission",
          "request_microphone_permission", "check_screen_recording_permission", "request_screen_recording_permission"}},
    };
    AccessRules r;
    r.windows = {"main"};
    r.local_only = true;
    // The plug-in name is part of each entry, so "plugin:window|is_enabled" and
    // "plugin:menu|is_enabled" are separate permissions.
    for (const auto& [plugin, commands] : kAllowed)
        for (const char* c : commands) r.allowed.insert(std::string("plugin:") + plugin + "|" + c);
    r.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    return r;
}

}  // namespace tv::framework
