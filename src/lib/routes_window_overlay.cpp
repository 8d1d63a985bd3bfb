/*
 * Binds the window overlay commands to the dispatcher. A deferred command first obtains the
 * desktop of its main thread, then passes its responder on as the callback that receives the
 * outcome. Commands listed in the table go through the same route, with or without the window
 * checks, but their job only reports that the command is not available. The trace command needs no
 * desktop and answers directly.
 */
#include "lib/routes_window_overlay.hpp"

#include <map>
#include <mutex>

#include "framework/main_thread.hpp"
#include "lib/dispatcher.hpp"
#include "platform/window/gtk_desktop.hpp"
#include "window_overlay/frame.hpp"
#include "window_overlay/trace.hpp"

namespace tv::lib {

namespace pw = platform::window;
namespace wo = window_overlay;

namespace {

// One GTK desktop per main thread, for the life of the process.
pw::Desktop* gtk_desktop_of(const CommandCall& c) {
    if (!c.main_thread) return nullptr;
    static std::mutex mu;
    static std::map<framework::MainThread*, std::unique_ptr<pw::Desktop>> desktops;
    // Commands may arrive on several threads; the lock covers both the lookup and the creation, so
    // two first calls cannot make two desktops. Entries are not removed, which keeps the returned
    // raw pointer valid after the lock is released.
    std::lock_guard lk(mu);
    auto& d = desktops[c.main_thread];
    if (!d) d = pw::make_gtk_desktop(*c.main_thread);
    return d.get();
}

// The lookup result is dereferenced unchecked, so the name must be that of a known command.
std::string cancelled_text(std::string_view command) { return cancelled_message(*find_command(command)); }

// Answering consumes the responder, so the returned callback is good for one outcome.
wo::Answer answer_through(Responder&& respond) {
    return [r = std::move(respond)](wo::Outcome o) mutable { std::move(r).answer(std::move(o)); };
}

// The features whose jobs come with later work: until then a job that has
// passed its checks answers that the command is not available.
struct Unbuilt {
    std::string_view name;
    bool checked;  // main-thread and window checks
    std::string_view access_prefix = wo::kWindowAccessPrefix;
};
constexpr Unbuilt kUnbuilt[] = {
    {"set_window_alpha", true},
    {"set_frame_animated", true},
    {"set_fullscreen_auxiliary", true},
    {"cancel_pill_drag", false},
    {"start_pill_drag", true},
    {"set_pill_backplate", true},
    {"set_minimize_interception", true},
    {"set_hover_tracking", true, wo::kViewAccessPrefix},
};

}  // namespace

void bind_window_overlay_commands(CommandBinder& b, DesktopOf desktop_of) {
    // Without a desktop (no main thread) nothing can be posted: the same answer
    // as a refused post.
    auto desktop = [desktop_of](const CommandCall& c, Responder& r) -> pw::Desktop* {
        pw::Desktop* d = desktop_of(c);
        // This uses up the responder: a caller that gets null must return without touching it.
        if (!d) std::move(r).fail(framework::kMainThreadGone);
        return d;
    };

    b.bind_deferred("main_thread_barrier", [desktop](CommandCall& c, Responder&& r) {
        if (pw::Desktop* d = desktop(c, r))
            wo::main_thread_barrier(*d, cancelled_text(c.name), answer_through(std::move(r)));
    });

    for (const Unbuilt& u : kUnbuilt) {
        // The entry is copied into the handler, which runs long after this loop.
        b.bind_deferred(u.name, [desktop, u](CommandCall& c, Responder&& r) {
            pw::Desktop* d = desktop(c, r);
            if (!d) return;
            // Both texts are built before the job is handed over, so the job owns its message and
            // does not refer back to the call.
            const std::string cancelled = cancelled_text(c.name);
            const std::string unavailable = not_built_message(c.name);
            if (!u.checked) {
                wo::run_unchecked(
                    *d, cancelled, [unavailable](wo::Sender s) { s.send(std::unexpected(unavailable)); },
                    answer_through(std::move(r)));
                return;
            }
            wo::run_checked(
                *d, c.window, wo::CommandTexts{c.name, cancelled, u.access_prefix},
                [unavailable](pw::NativeWindow&, wo::Sender s) { s.send(std::unexpected(unavailable)); },
                answer_through(std::move(r)));
        });
    }

    b.bind("write_ribbon_entry_trace", [](CommandCall& c) -> CommandResult {
        wo::write_ribbon_entry_trace(c.unsigned_int("sequence"), c.text("operation"), c.text("phase"),
                                     c.boolean("replace"));
        return platform::ordered_json(nullptr);
    });
}

// The overload above takes the desktop source as a parameter; this one supplies the shared GTK
// desktops.
void bind_window_overlay_commands(CommandBinder& b) { bind_window_overlay_commands(b, gtk_desktop_of); }

}  // namespace tv::lib
