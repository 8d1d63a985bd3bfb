/*
 * Routes each page command to the handler bound for its name. A call enters through dispatch_with,
 * which looks the name up in the static table, runs the arrival step if there is one, then calls
 * run at once for a sync command or from a runtime task for an async one. There the arguments are
 * checked in table order, the Responder is built and the handler is called. Plain handlers are
 * wrapped as deferred ones, so both kinds share one map. The maps are shared with running tasks
 * and have no lock, so binding has to be finished before the first call is dispatched.
 */
#include "app/dispatcher.hpp"

#include "platform/caught_failure.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/log.hpp"

namespace tv::app {

namespace {

using A = ArgKind;
constexpr auto S = CommandKind::Sync;
constexpr auto X = CommandKind::Async;

// The choices stay empty here, so a Choice argument such as "edge" is written out in the table as
// a full ArgEntry.
ArgEntry req(std::string_view key, ArgKind kind) { return {key, kind, false, {}}; }
ArgEntry opt(std::string_view key, ArgKind kind) { return {key, kind, true, {}}; }

// Built on the first call and not changed afterwards, so the row pointers that async tasks keep
// stay valid. The order of a row's arguments matters: they are read left to right and the first
// failure becomes the answer. A row without a fourth element leaves the cancelled text empty, and
// cancelled_message then makes the default one.
const std::vector<CommandEntry>& table() {
    // One row per command, laid out by hand so that each reads as a line.
    // clang-format off
    static const std::vector<CommandEntry> t = {
        {"main_thread_barrier", X, {}, "main thread barrier was cancelled"},
        {"set_window_alpha", X, {req("target", A::Number), opt("durationMs", A::Unsigned)},
         "alpha operation was cancelled"},
        {"set_frame_animated", X,
         {req("x", A::Number), req("y", A::Number), req("width", A::Number), req("height", A::Number),
          req("animate", A::Boolean), opt("durationMs", A::Number)},
         "frame operation was cancelled"},
        {"set_fullscreen_auxiliary", X, {req("enabled", A::Boolean), opt("restoreSequence", A::Unsigned)},
         "fullscreen auxiliary operation was cancelled"},
        {"cancel_pill_drag", X, {}, "pill drag cancellation was cancelled"},
        {"start_pill_drag", X, {req("grabX", A::Number), req("grabY", A::Number)},
         "pill drag operation was cancelled"},
        {"set_pill_backplate", X,
         {req("enabled", A::Boolean), {"edge", A::Choice, true, {"left", "right"}}, opt("entrySequence", A::Unsigned)},
         "backplate operation was cancelled"},
        {"set_minimize_interception", X, {req("enabled", A::Boolean)},
         "minimize interception operation was cancelled"},
        {"write_ribbon_entry_trace", S,
         {req("sequence", A::Unsigned), req("operation", A::Text), req("phase", A::Text), req("replace", A::Boolean)}},
        {"set_hover_tracking", X,
         {req("enabled", A::Boolean), opt("restoreSequence", A::Unsigned), opt("entrySequence", A::Unsigned)},
         "hover tracking operation was cancelled"},
        {"delete_session_files", X, {req("sessionId", A::Text)}},
        {"create_session", X,
         {req("sessionId", A::Text), req("startedAt", A::Text), opt("tabR2Key", A::Text), opt("micR2Key", A::Text),
          req("targetLanguage", A::Text), opt("tutorName", A::Text), opt("sessionTitle", A::Text),
          req("participatingStreams", A::Texts), opt("tabDurationSecs", A::Number), opt("tabBytes", A::Unsigned),
          opt("micDurationSecs", A::Number), opt("micBytes", A::Unsigned), opt("systemAudio", A::Json)}},
        {"start_upload", X,
         {req("sessionId", A::Text), opt("tabPath", A::Text), opt("micPath", A::Text),
          opt("tabKnownSilent", A::Boolean)}},
        {"open_mic_settings", S, {}},
        {"request_mic_permission", X, {}},
        {"check_mic_permission", X, {}},
        {"get_mic_capture_resolution", X, {req("sessionId", A::Text)}},
        {"cancel_mic_capture", X, {req("sessionId", A::Text)}},
        {"set_mic_capture_muted", X,
         {req("sessionId", A::Text), req("epoch", A::Unsigned), req("muted", A::Boolean)}},
        {"stop_mic_capture", X, {req("sessionId", A::Text), opt("epoch", A::Unsigned)}},
        {"start_mic_capture", X,
         {req("sessionId", A::Text), req("onLevel", A::Channel), opt("confirmLive", A::Boolean),
          opt("muted", A::Boolean)}},
        {"stop_mic_monitor", X, {}},
        {"start_mic_monitor", X, {opt("deviceId", A::Text), req("onLevel", A::Channel)}},
        {"select_mic_device", S, {req("deviceId", A::Text)}},
        {"list_mic_devices", S, {}},
        {"disarm_session_limit", S, {req("sessionId", A::Text), req("generation", A::Unsigned)}},
        {"get_session_limit_state", S,
         {req("sessionId", A::Text), req("generation", A::Unsigned)}},
        {"arm_session_limit", S, {req("sessionId", A::Text)}},
        {"restart_app", S, {}},
        {"open_screen_recording_settings", S, {}},
        {"log_system_audio_diagnostic", S, {req("event", A::Record)}},
        {"reconcile_successor_cleanup", S, {req("args", A::Record)}},
        {"retire_invalid_terminal_delivery", S,
         {req("captureRequestId", A::Text), req("sessionId", A::Text)}},
        {"retire_terminal", S,
         {req("captureRequestId", A::Text), req("epoch", A::Unsigned), req("terminalId", A::Text),
          req("sessionId", A::Text)}},
        {"ack_terminal", S,
         {req("captureRequestId", A::Text), req("epoch", A::Unsigned), req("terminalId", A::Text),
          req("sessionId", A::Text)}},
        {"stop_capture", X, {req("args", A::Record)}},
        {"start_capture", X,
         {req("captureRequestId", A::Text), req("sessionId", A::Text), req("onLevel", A::Channel),
          req("onTruth", A::Channel)}},
        {"check_permission", X, {}},
        {"get_device_token", X, {}},
        {"sign_out", X, {}},
        {"get_api_base", X, {}},
        {"check_auth_status", X, {}},
        {"start_auth", X, {}},
    };
    // clang-format on
    return t;
}

// Drops the value that was read and keeps only the failure, since handlers read the value again
// from call.args. An empty string stands for success.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
    return r ? std::string() : r.error();
}

// Reads one argument the way its kind asks; the error text on failure.
std::string read_arg(const ArgEntry& a, framework::Invocation& inv, CommandCall& call) {
    switch (a.kind) {
        case A::Text: return a.optional ? error_of(inv.read_opt_text(a.key)) : error_of(inv.read_text(a.key));
        case A::Number: return a.optional ? error_of(inv.read_opt_number(a.key)) : error_of(inv.read_number(a.key));
        case A::Unsigned:
            return a.optional ? error_of(inv.read_opt_unsigned(a.key)) : error_of(inv.read_unsigned(a.key));
        case A::Boolean: return a.optional ? error_of(inv.read_opt_bool(a.key)) : error_of(inv.read_bool(a.key));
        case A::Texts: return a.optional ? error_of(inv.read_opt_texts(a.key)) : error_of(inv.read_texts(a.key));
        case A::Json: return a.optional ? error_of(inv.read_opt_json(a.key)) : error_of(inv.read_json(a.key));
        case A::Record:
            // Presence only; the subsystem's reader decides the rest (null included).
            if (!a.optional && !inv.args.contains(a.key)) {
                return inv.arg_error(a.key, framework::missing_key_description(inv.name, a.key));
            }
            return {};
        // Unlike the other kinds, a channel is kept: the resolved object goes into call.channels,
        // where call.channel(key) finds it. An optional channel that is absent adds no entry, and
        // the handler then gets null.
        case A::Channel: {
            if (a.optional) {
                auto r = inv.read_opt_channel(a.key);
                if (!r) return r.error();
                if (*r) call.channels[std::string(a.key)] = **r;
                return {};
            }
            auto r = inv.read_channel(a.key);
            if (!r) return r.error();
            call.channels[std::string(a.key)] = *r;
            return {};
        }
        case A::Choice: {
            // For a required argument this optional read is replaced below by the result of
            // read_text, whose error is returned if it fails.
            std::expected<std::optional<std::string>, std::string> r = inv.read_opt_text(a.key);
            if (!a.optional) {
                auto t = inv.read_text(a.key);
                if (!t) return t.error();
                r = std::optional(*t);
            }
            if (!r) return r.error();
            // Only an optional argument can arrive here without a text, and there is nothing to
            // compare with the choices.
            if (!*r) return {};
            for (auto c : a.choices) {
                if (**r == c) return {};
            }
            // Joins the choices with commas, and with "or" before the last. For left and right, i
            // = 1 is the last index, so the text reads left or right; three choices a, b, c would
            // read a, b or c.
            std::string expected;
            for (size_t i = 0; i < a.choices.size(); ++i) {
                if (i) expected += i + 1 == a.choices.size() ? " or " : ", ";
                expected.append("`").append(a.choices[i]).append("`");
            }
            return inv.arg_error(a.key, "unknown variant `" + **r + "`, expected " + expected);
        }
    }
    return {};
}

// The call's name; its arguments are read separately.
CommandCall call_of(const framework::Invocation& inv) {
    // Copies the surroundings of the call only. The args, args_text and channels stay empty until
    // dispatch_with or run fills in what its stage needs.
    CommandCall call;
    call.name = inv.name;
    call.app = inv.app;
    call.runtime = inv.runtime;
    call.states = inv.states;
    call.window_label = inv.window_label;
    call.window = inv.window;
    call.main_thread = inv.main_thread;
    return call;
}

}  // namespace

std::span<const CommandEntry> command_table() { return table(); }

// The answer points into the static table, so a caller may keep it beyond the call, as the async
// task does.
const CommandEntry* find_command(std::string_view name) {
    for (const auto& c : table()) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::string not_built_message(std::string_view command) {
    return "Command " + std::string(command) + " is not available: its subsystem is not part of this build";
}

std::string cancelled_message(const CommandEntry& entry) {
    if (!entry.cancelled.empty()) return std::string(entry.cancelled);
    return std::string(entry.name) + " was cancelled";
}

Dispatcher::Dispatcher() : handlers_(std::make_shared<Handlers>()), arrivals_(std::make_shared<Arrivals>()) {}

void Dispatcher::bind(std::string_view name, CommandHandler handler) {
    // Tested here because the lambda below is itself never empty and would pass the same test in
    // bind_deferred.
    if (!handler) throw std::logic_error("binding an empty handler: " + std::string(name));
    // If h throws, answer has not been entered and respond still holds the call, because std::move
    // alone takes nothing out. That is what lets run answer the failure.
    bind_deferred(
        name, [h = std::move(handler)](CommandCall& call, Responder&& respond) { std::move(respond).answer(h(call)); });
}

void Dispatcher::bind_deferred(std::string_view name, DeferredHandler handler) {
    if (!find_command(name)) throw std::logic_error("binding a command that is not in the table: " + std::string(name));
    if (!handler) throw std::logic_error("binding an empty handler: " + std::string(name));
    // When the name is taken, emplace leaves the existing handler in place and sets second to
    // false, so the first binding stays in force even if the exception is caught.
    if (!handlers_->emplace(std::string(name), std::move(handler)).second) {
        throw std::logic_error("command bound twice: " + std::string(name));
    }
}

void Dispatcher::on_arrival(std::string_view name, ArrivalStep step) {
    if (!find_command(name))
        throw std::logic_error("arrival step of a command that is not in the table: " + std::string(name));
    if (!step) throw std::logic_error("empty arrival step: " + std::string(name));
    if (!arrivals_->emplace(std::string(name), std::move(step)).second) {
        throw std::logic_error("arrival step added twice: " + std::string(name));
    }
}

bool Dispatcher::bound(std::string_view name) const { return handlers_->contains(name); }

// Takes one call up to its answer or until the handler has taken the responder. Argument errors
// and unbound commands are rejected through inv.resolver; everything later goes through respond.
// Arguments are checked before the handler is looked up, so a malformed call to an unbound command
// gets the argument error.
void Dispatcher::run(const CommandEntry& entry, const std::shared_ptr<const Handlers>& handlers,
                     framework::Invocation& inv, std::shared_ptr<void> arrival) {
    CommandCall call = call_of(inv);
    call.arrival = std::move(arrival);
    // Handlers take managed state from call.state<T>(); only arguments can fail
    // to read.
    for (const auto& a : entry.args) {
        std::string err = read_arg(a, inv, call);
        if (!err.empty()) {
            inv.resolver.reject(std::move(err));
            return;
        }
    }
    auto it = handlers->find(entry.name);
    if (it == handlers->end()) {
        inv.resolver.reject(not_built_message(entry.name));
        return;
    }
    // Filled in only after the checks, so that a handler can read these values by their declared
    // kind. Record arguments are the exception: only their presence is known here.
    call.args = inv.args;
    call.args_text = inv.args_text;
    // This takes the resolver out of inv. From here on only respond may answer, and destroying it
    // unanswered sends the cancelled text.
    Responder respond(std::move(inv.resolver), call.name, cancelled_message(entry));
    std::string failure;
    try {
        // Passing an rvalue reference moves nothing by itself: a handler that answers later has to
        // move the responder into something that lives on. One left in respond is cancelled as
        // this function returns.
        it->second(call, std::move(respond));
        return;  // answered, handed on, or dropped (then cancelled)
    } catch (const std::exception& e) {
        platform::report_caught_failure("command " + call.name);
        failure = "Command " + call.name + " failed: " + e.what();
    } catch (...) {
        platform::report_caught_failure("command " + call.name);
        failure = "Command " + call.name + " failed";
    }
    // A handler that threw before handing its responder on is answered here.
    if (respond) std::move(respond).fail(std::move(failure));
    else platform::stderr_line("[command] " + failure + " (after handing its answer on)");
}

bool Dispatcher::dispatch_with(const std::shared_ptr<const Handlers>& handlers,
                               const std::shared_ptr<const Arrivals>& arrivals, framework::Invocation& inv) {
    // An unknown name leaves before anything is taken out of inv, so the framework can still
    // answer the call.
    const CommandEntry* entry = find_command(inv.name);
    if (!entry) return false;
    // The arrival step runs here, before any task, so that it follows the order
    // in which the page sent its commands.
    std::shared_ptr<void> arrival;
    if (auto step = arrivals->find(entry->name); step != arrivals->end()) {
        // The step sees the raw JSON arguments only; args_text and channels are empty at this
        // stage.
        CommandCall call = call_of(inv);
        call.args = inv.args;
        try {
            arrival = step->second(call);
        } catch (...) {
            // The command still runs and answers; it only loses its place in the order.
            platform::report_caught_failure("arrival of command " + call.name);
        }
    }
    // A sync handler runs on the calling thread and holds it until the handler returns.
    if (entry->kind == CommandKind::Sync) {
        run(*entry, handlers, inv, std::move(arrival));
        return true;
    }
    // Shared ownership lets the task keep the invocation while this function still holds it, so
    // the resolver can be reached if the task is refused. After this line inv is moved from, which
    // is why the runtime and the name are read from task_inv.
    auto task_inv = std::make_shared<framework::Invocation>(std::move(inv));
    framework::Runtime* runtime = task_inv->runtime;
    // The shared pointer to the handlers keeps their map alive for the task even if the Dispatcher
    // is gone by then; entry may be a plain pointer because the table is static. A null runtime
    // counts as not started. The lambda is mutable so that it can move arrival out.
    bool started = runtime && runtime->spawn([entry, handlers, task_inv, arrival = std::move(arrival)]() mutable {
        run(*entry, handlers, *task_inv, std::move(arrival));
    });
    if (!started) task_inv->resolver.reject("Command " + task_inv->name + " could not start: the runtime is shut down");
    return true;
}

bool Dispatcher::dispatch(framework::Invocation& inv) const { return dispatch_with(handlers_, arrivals_, inv); }

framework::CommandHandler Dispatcher::handler() const {
    // The returned function holds the two maps and not this object, so it keeps working after the
    // Dispatcher is destroyed. They are the same maps that bind changes, not copies.
    std::shared_ptr<const Handlers> h = handlers_;
    std::shared_ptr<const Arrivals> a = arrivals_;
    return [h, a](framework::Invocation& inv) { return dispatch_with(h, a, inv); };
}

}  // namespace tv::app
