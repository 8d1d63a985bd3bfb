#include "app/routes_window_overlay.hpp"

#include <map>
#include <mutex>

#include "app/dispatcher.hpp"
#include "framework/main_thread.hpp"
#include "platform/window/gtk_desktop.hpp"
#include "window_overlay/animation.hpp"
#include "window_overlay/backplate.hpp"
#include "window_overlay/frame.hpp"
#include "window_overlay/fullscreen_auxiliary.hpp"
#include "window_overlay/hover.hpp"
#include "window_overlay/minimize_interception.hpp"
#include "window_overlay/trace.hpp"
#include "window_overlay/tracked_drag.hpp"

namespace tv::app {

namespace pw = platform::window;
namespace wo = window_overlay;

namespace {

// One GTK desktop per main thread, for the life of the process.
pw::Desktop* gtk_desktop_of(const CommandCall& c) {
    if (!c.main_thread) return nullptr;
    static std::mutex mu;
    static std::map<framework::MainThread*, std::unique_ptr<pw::Desktop>> desktops;
    std::lock_guard lk(mu);
    auto& d = desktops[c.main_thread];
    if (!d) d = pw::make_gtk_desktop(*c.main_thread);
    return d.get();
}

std::string cancelled_text(std::string_view command) { return cancelled_message(*find_command(command)); }

wo::Answer answer_through(Responder&& respond) {
    return [r = std::move(respond)](wo::Outcome o) mutable { std::move(r).answer(std::move(o)); };
}

// The backplate's registration slot of each desktop (one desktop per main
// thread), kept as long as the commands are bound.
struct BackplateSlots {
    std::mutex mu;
    std::map<const pw::Desktop*, wo::BackplateRegistration> of;

    wo::BackplateRegistration& slot(const pw::Desktop* d) {
        std::lock_guard lk(mu);
        return of[d];  // map nodes stay put
    }
};

}  // namespace

void bind_window_overlay_commands(CommandBinder& b, const DesktopOf& desktop_of) {
    // Without a desktop (no main thread) nothing can be posted: the same answer
    // as a refused post.
    b.bind_deferred("main_thread_barrier", [desktop_of](CommandCall& c, Responder&& r) {
        pw::Desktop* d = desktop_of(c);
        if (!d) return std::move(r).fail(framework::kMainThreadGone);
        wo::main_thread_barrier(*d, cancelled_text(c.name), answer_through(std::move(r)));
    });
    b.bind_deferred("set_window_alpha", [desktop_of](CommandCall& c, Responder&& r) {
        pw::Desktop* d = desktop_of(c);
        if (!d || !c.runtime) return std::move(r).fail(framework::kMainThreadGone);
        wo::set_window_alpha({*d, *c.runtime, c.window}, c.number("target"), c.opt_unsigned_int("durationMs"),
                             cancelled_text(c.name), answer_through(std::move(r)));
    });
    b.bind_deferred("set_frame_animated", [desktop_of](CommandCall& c, Responder&& r) {
        pw::Desktop* d = desktop_of(c);
        if (!d || !c.runtime) return std::move(r).fail(framework::kMainThreadGone);
        const pw::RectF frame{{c.number("x"), c.number("y")}, {c.number("width"), c.number("height")}};
        wo::set_frame_animated({*d, *c.runtime, c.window}, frame, c.boolean("animate"), c.opt_number("durationMs"),
                               cancelled_text(c.name), answer_through(std::move(r)));
    });
    b.bind_deferred("set_fullscreen_auxiliary", [desktop_of](CommandCall& c, Responder&& r) {
        pw::Desktop* d = desktop_of(c);
        if (!d) return std::move(r).fail(framework::kMainThreadGone);
        wo::set_fullscreen_auxiliary(*d, c.window, c.boolean("enabled"), c.opt_unsigned_int("restoreSequence"),
                                     cancelled_text(c.name), answer_through(std::move(r)));
    });
    b.bind_deferred("cancel_pill_drag", [desktop_of](CommandCall& c, Responder&& r) {
        pw::Desktop* d = desktop_of(c);
        if (!d) return std::move(r).fail(framework::kMainThreadGone);
        wo::cancel_pill_drag(*d, cancelled_text(c.name), answer_through(std::move(r)));
    });
    b.bind_deferred("start_pill_drag", [desktop_of](CommandCall& c, Responder&& r) {
        pw::Desktop* d = desktop_of(c);
        if (!d) return std::move(r).fail(framework::kMainThreadGone);
        wo::start_pill_drag(*d, c.window, c.number("grabX"), c.number("grabY"), cancelled_text(c.name),
                            answer_through(std::move(r)));
    });
    b.bind_deferred(
        "set_pill_backplate", [desktop_of, slots = std::make_shared<BackplateSlots>()](CommandCall& c, Responder&& r) {
            pw::Desktop* d = desktop_of(c);
            if (!d) return std::move(r).fail(framework::kMainThreadGone);
            const auto edge = c.opt_text("edge");
            wo::set_pill_backplate(
                *d, slots->slot(d), c.window, c.boolean("enabled"),
                edge ? std::optional(*edge == "left" ? wo::PillEdge::Left : wo::PillEdge::Right) : std::nullopt,
                c.opt_unsigned_int("entrySequence"), cancelled_text(c.name), answer_through(std::move(r)));
        });
    b.bind_deferred("set_minimize_interception", [desktop_of](CommandCall& c, Responder&& r) {
        pw::Desktop* d = desktop_of(c);
        if (!d) return std::move(r).fail(framework::kMainThreadGone);
        wo::set_minimize_interception(*d, c.window, c.app, c.boolean("enabled"), cancelled_text(c.name),
                                      answer_through(std::move(r)));
    });
    b.bind_deferred("set_hover_tracking", [desktop_of](CommandCall& c, Responder&& r) {
        pw::Desktop* d = desktop_of(c);
        if (!d) return std::move(r).fail(framework::kMainThreadGone);
        wo::set_hover_tracking(*d, c.window, c.app, c.boolean("enabled"), c.opt_unsigned_int("restoreSequence"),
                               c.opt_unsigned_int("entrySequence"), cancelled_text(c.name),
                               answer_through(std::move(r)));
    });

    b.bind("write_ribbon_entry_trace", [](CommandCall& c) -> CommandResult {
        wo::write_ribbon_entry_trace(c.unsigned_int("sequence"), c.text("operation"), c.text("phase"),
                                     c.boolean("replace"));
        return platform::ordered_json(nullptr);
    });
}

void bind_window_overlay_commands(CommandBinder& b) { bind_window_overlay_commands(b, gtk_desktop_of); }

}  // namespace tv::app
