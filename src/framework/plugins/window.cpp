// The window commands on GTK 3 / X11. Each acts on the window named by the
// "label" argument, or on the calling window without one. Positions, sizes and
// monitors are answered in physical pixels; set_size and set_position take a
// value tagged with its unit, {"Logical": {...}} or {"Physical": {...}}.
// Focus changes of every window are emitted as kFocusEvent (payload: true when
// the window gained the focus, false when it lost it).
#include <gtk/gtk.h>

#include <cmath>
#include <set>

#include "framework/main_thread.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/text.hpp"
#include "framework/window.hpp"
#include "platform/window/desktop.hpp"
#include "platform/window/window.hpp"

namespace tv::framework::plugins {

using platform::json;
namespace pw = platform::window;

namespace {

// Both helpers fix the key names the page reads: x and y for points, width and height for sizes.
// The numbers pass through unscaled, so callers must hand in physical pixels.
json point_json(pw::Point p) { return json{{"x", p.x}, {"y", p.y}}; }
json size_json(pw::Size s) { return json{{"width", s.width}, {"height", s.height}}; }

// An absent monitor becomes JSON null rather than an error, so a point outside every screen can
// still be answered by a resolve. A monitor without a name keeps its "name" key, with null as the
// value.
json monitor_json(const std::optional<pw::Monitor>& m) {
    if (!m) return nullptr;
    return json{
        {"name", m->name ? json(*m->name) : json(nullptr)},
        {"position", point_json(m->geometry.position)},
        {"size", size_json(m->geometry.size)},
        {"workArea", json{{"position", point_json(m->work_area.position)}, {"size", size_json(m->work_area.size)}}},
        {"scaleFactor", m->scale_factor}};
}

// Commands enter through handle(), which answers the windowless ones itself and passes the rest to
// act() with the GtkWindow found by window_of(). Separately, watch_all() connects signal handlers
// to each live window, and on_active() turns them into focus events. The two paths share only the
// pointers saved by setup().
class WindowPlugin final : public Plugin {
public:
    std::string name() const override { return "window"; }

    void setup(PluginContext& ctx) override {
        app_ = ctx.app;
        windows_ = ctx.windows;
        // The windows open when the event loop starts; the first job on the loop
        // finds them.
        if (ctx.main_thread) (void)ctx.main_thread->post([this] { watch_all(); });
    }

    // False means the command is not one of these and the invocation is left unanswered. Once the
    // name is known the result is true, even when the command was rejected, because the answer has
    // then been given.
    bool handle(std::string_view command, Invocation& inv) override {
        // Runs before the name check, so any command that reaches this plugin also picks up
        // windows opened since the last one.
        watch_all();
        // A new command needs both an entry here and a branch below or in act(). Without the entry
        // it is never reached; without the branch it ends in the rejection at the bottom of act().
        // The views point at string literals, so they outlive the static set.
        static const std::set<std::string_view> kCommands = {"available_monitors",
                                                             "current_monitor",
                                                             "cursor_position",
                                                             "get_all_windows",
                                                             "inner_position",
                                                             "inner_size",
                                                             "internal_toggle_maximize",
                                                             "is_always_on_top",
                                                             "is_closable",
                                                             "is_decorated",
                                                             "is_enabled",
                                                             "is_focused",
                                                             "is_fullscreen",
                                                             "is_maximizable",
                                                             "is_maximized",
                                                             "is_minimizable",
                                                             "is_minimized",
                                                             "is_resizable",
                                                             "is_visible",
                                                             "monitor_from_point",
                                                             "outer_position",
                                                             "outer_size",
                                                             "primary_monitor",
                                                             "scale_factor",
                                                             "theme",
                                                             "title",
                                                             "minimize",
                                                             "unminimize",
                                                             "set_always_on_top",
                                                             "set_decorations",
                                                             "set_focus",
                                                             "set_position",
                                                             "set_shadow",
                                                             "set_size",
                                                             "set_visible_on_all_workspaces",
                                                             "start_dragging"};
        if (!kCommands.contains(command)) return false;

        // Commands that need no window.
        if (command == "available_monitors") {
            json out = json::array();
            for (auto& m : pw::monitors()) out.push_back(monitor_json(m));
            // The comma operator sends the answer first and then yields true for handle().
            return inv.resolver.resolve(out), true;
        }
        if (command == "primary_monitor") return inv.resolver.resolve(monitor_json(pw::primary_monitor())), true;
        if (command == "cursor_position") return inv.resolver.resolve(point_json(pw::cursor_position())), true;
        if (command == "monitor_from_point") {
            auto x = inv.read_number("x");
            if (!x) return inv.resolver.reject(x.error()), true;
            auto y = inv.read_number("y");
            if (!y) return inv.resolver.reject(y.error()), true;
            // Rounds down instead of cutting off the fraction, so a point just left of the origin
            // stays there: -0.5 becomes -1, where a plain cast would give 0 and could pick the
            // neighbouring monitor.
            const pw::Point p{int(std::floor(*x)), int(std::floor(*y))};
            return inv.resolver.resolve(monitor_json(pw::monitor_from_point(p))), true;
        }
        if (command == "get_all_windows") {
            json out = json::array();
            // Without a registry the answer is an empty array, not an error. Windows still
            // registered but no longer alive are left out, as window_of() would refuse them
            // anyway.
            if (windows_)
                for (auto& w : windows_->all())
                    if (w->alive()) out.push_back(w->label());
            return inv.resolver.resolve(out), true;
        }

        auto target = window_of(inv);
        if (!target) return inv.resolver.reject(target.error()), true;
        GtkWindow* w = *target;
        act(command, w, inv);
        return true;
    }

private:
    // Resolves the target in three steps, each with its own message: the label has the wrong type,
    // no such window is known, or the window is known but its GTK window is gone. The returned
    // pointer carries no reference, so use it within the current call and do not store it.
    std::expected<GtkWindow*, std::string> window_of(const Invocation& inv) const {
        auto label = inv.read_opt_text("label");
        if (!label) return std::unexpected(label.error());
        WindowPtr win;
        // The outer value tells whether the argument could be read, the inner one whether it was
        // given. An explicit label that is not found is an error and never falls back to the
        // calling window.
        if (*label) {
            win = windows_ ? windows_->find(**label) : nullptr;
            if (!win) return std::unexpected(detail::fmt("window not found: {}", **label));
        } else {
            win = inv.window;
            if (!win) return std::unexpected(std::string("no window to act on"));
        }
        GtkWindow* g = win->alive() ? win->gtk_window() : nullptr;
        if (!g) return std::unexpected(detail::fmt("window {} is gone", win->label()));
        return g;
    }

    // {"Logical": {a, b}} or {"Physical": {a, b}} -> application pixels.
    static std::expected<std::pair<int, int>, std::string> tagged(const Invocation& inv, GtkWindow* w, const char* a,
                                                                  const char* b, bool positive) {
        auto v = inv.read_record("value");
        if (!v) return std::unexpected(v.error());
        const bool logical = v->contains("Logical");
        const bool phys = v->contains("Physical");
        // Equality catches both tags present as well as neither, and the size check refuses any
        // further key beside the one tag.
        if (logical == phys || v->size() != 1)
            return std::unexpected(inv.arg_error("value", "expected {\"Logical\": ...} or {\"Physical\": ...}"));
        const json& inner = (*v)[logical ? "Logical" : "Physical"];
        // The order matters: the members are looked up only once the value is known to be an
        // object that has them.
        if (!inner.is_object() || !inner.contains(a) || !inner.contains(b) || !inner[a].is_number() ||
            !inner[b].is_number())
            return std::unexpected(inv.arg_error("value", detail::fmt("expected numbers {} and {}", a, b)));
        // Application pixels from the root origin: the toolkit's space.
        const pw::Geometry g{{}, double(pw::scale_factor(w))};
        // Logical values are already in toolkit space, so source and target are the same for them;
        // physical ones are converted using the scale factor of this window.
        const pw::PointF p = pw::convert(pw::PointF{inner[a].get<double>(), inner[b].get<double>()},
                                         logical ? pw::Space::Toolkit : pw::Space::Physical, pw::Space::Toolkit, g);
        const double x = p.x, y = p.y;
        constexpr double kLimit = 1 << 20;
        // The range is checked before rounding so that lround and the cast to int cannot overflow;
        // the bound is 1048576 either way. The finite test is needed because NaN would pass every
        // comparison here. With `positive`, 0.6 is refused although it would round to 1.
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > kLimit || std::fabs(y) > kLimit ||
            (positive && (x < 1 || y < 1)))
            return std::unexpected(inv.arg_error("value", "the value is out of range"));
        // Halves round away from zero: 400.5 becomes 401 and -400.5 becomes -401.
        return std::pair<int, int>{int(std::lround(x)), int(std::lround(y))};
    }

    static std::expected<bool, std::string> flag(const Invocation& inv) { return inv.read_bool("value"); }

    // A chain of name tests in which each matching branch answers the resolver once and returns.
    // The order carries meaning: queries needing no window manager state come first, then those
    // reading `st` and `fn`, then actions without a boolean, and last the ones that need it.
    void act(std::string_view c, GtkWindow* w, Invocation& inv) {
        auto& r = inv.resolver;
        const json null = nullptr;
        // Queries.
        if (c == "current_monitor") return void(r.resolve(monitor_json(pw::current_monitor(w))));
        if (c == "outer_position") return void(r.resolve(point_json(pw::outer_frame(w).position)));
        if (c == "inner_position") return void(r.resolve(point_json(pw::inner_frame(w).position)));
        if (c == "outer_size") return void(r.resolve(size_json(pw::outer_frame(w).size)));
        if (c == "inner_size") return void(r.resolve(size_json(pw::inner_frame(w).size)));
        if (c == "scale_factor") return void(r.resolve(json(double(pw::scale_factor(w)))));
        if (c == "title") {
            // GTK returns null for a window that never had a title; the page gets an empty string
            // instead.
            const char* t = gtk_window_get_title(w);
            return void(r.resolve(json(t ? t : "")));
        }
        if (c == "theme") return void(r.resolve(json(pw::theme(w))));
        // Taken once, before any action, so the toggle below decides on the state from before its
        // own request.
        const auto st = pw::state(w);
        const auto fn = pw::wm_functions(w);
        if (c == "is_always_on_top") return void(r.resolve(json(st.above)));
        if (c == "is_closable") return void(r.resolve(json(fn.close)));
        if (c == "is_decorated") return void(r.resolve(json(bool(gtk_window_get_decorated(w)))));
        if (c == "is_enabled") return void(r.resolve(json(bool(gtk_widget_get_sensitive(GTK_WIDGET(w))))));
        if (c == "is_focused") return void(r.resolve(json(st.focused)));
        if (c == "is_fullscreen") return void(r.resolve(json(st.fullscreen)));
        if (c == "is_maximizable") return void(r.resolve(json(fn.maximize)));
        if (c == "is_maximized") return void(r.resolve(json(st.maximized)));
        if (c == "is_minimizable") return void(r.resolve(json(fn.minimize)));
        if (c == "is_minimized") return void(r.resolve(json(st.minimized)));
        if (c == "is_resizable") return void(r.resolve(json(pw::user_resizable(w))));
        if (c == "is_visible") return void(r.resolve(json(bool(gtk_widget_is_visible(GTK_WIDGET(w))))));

        // Actions.
        if (c == "minimize") return gtk_window_iconify(w), void(r.resolve(null));
        if (c == "unminimize") return gtk_window_deiconify(w), void(r.resolve(null));
        if (c == "set_focus") return pw::focus(w), void(r.resolve(null));
        if (c == "internal_toggle_maximize") {
            // Tested before the current state, so a window lacking the maximise function is
            // refused in both directions.
            if (!fn.maximize) return void(r.reject("the window cannot be maximised"));
            st.maximized ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
            return void(r.resolve(null));
        }
        if (c == "start_dragging") {
            auto d = pw::start_dragging(w);
            return void(d ? r.resolve(null) : r.reject(d.error()));
        }
        if (c == "set_size" || c == "set_position") {
            const bool size = c == "set_size";
            // Sizes must be at least 1 in both directions, while positions may be zero or
            // negative.
            auto v = size ? tagged(inv, w, "width", "height", true) : tagged(inv, w, "x", "y", false);
            if (!v) return void(r.reject(v.error()));
            // Size applies to the inner frame and position to the outer one, so set_size pairs
            // with inner_size and set_position with outer_position.
            size ? pw::set_inner_size(w, v->first, v->second) : pw::move_outer(w, v->first, v->second);
            return void(r.resolve(null));
        }
        // Everything left takes a boolean "value". Reading it any earlier would reject commands
        // such as minimize, which carry none.
        auto on = flag(inv);
        if (!on) return void(r.reject(on.error()));
        if (c == "set_decorations") return gtk_window_set_decorated(w, *on), void(r.resolve(null));
        if (c == "set_always_on_top") return gtk_window_set_keep_above(w, *on), void(r.resolve(null));
        if (c == "set_visible_on_all_workspaces")
            return (*on ? gtk_window_stick(w) : gtk_window_unstick(w)), void(r.resolve(null));
        if (c == "set_shadow") {
            auto s = pw::set_shadow(w, *on);
            return void(s ? r.resolve(null) : r.reject(s.error()));
        }
        // Reached by a name listed in kCommands that has no branch here; it keeps such a call from
        // going unanswered.
        r.reject(not_found_message(inv.name));
    }

    // ---- focus events ----

    void watch_all() {
        if (!windows_) return;
        for (auto& win : windows_->all()) {
            GtkWindow* g = win->alive() ? win->gtk_window() : nullptr;
            // Windows already watched are skipped, since a second connection would emit each focus
            // change twice.
            if (!g || watched_.contains(g)) continue;
            watched_.insert(g);
            g_signal_connect(g, "notify::is-active", G_CALLBACK(&WindowPlugin::on_active), this);
            // Dropping the address on destruction matters because a later window may be allocated
            // at the same one and would otherwise be taken as already watched.
            g_signal_connect(g, "destroy", G_CALLBACK(&WindowPlugin::on_destroy), this);
        }
    }

    // The new state is read from the window, as the notification only says that the property
    // changed. The payload is JSON text and does not name the window; moving between two watched
    // windows gives one false and one true.
    static void on_active(GObject* obj, GParamSpec*, gpointer self) {
        auto* p = static_cast<WindowPlugin*>(self);
        const bool active = gtk_window_is_active(GTK_WINDOW(obj));
        if (p->app_) p->app_->emit(kFocusEvent, active ? "true" : "false");
    }

    static void on_destroy(GtkWidget* w, gpointer self) {
        static_cast<WindowPlugin*>(self)->watched_.erase(GTK_WINDOW(w));
    }

    AppHandle* app_ = nullptr;
    WindowRegistry* windows_ = nullptr;
    // Addresses serve as keys only; the set holds no reference and keeps no window alive.
    std::set<GtkWindow*> watched_;
};

}  // namespace

PluginPtr make_window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace tv::framework::plugins
