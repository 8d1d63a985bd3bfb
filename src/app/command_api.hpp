#pragma once
// How a subsystem's commands meet the dispatcher. The dispatcher owns the command
// table (names, sync/async kind, argument keys and kinds): it
// reads and checks every argument before a handler runs, so a handler reads its
// arguments from `CommandCall` without checking their kinds again.
//
// Each subsystem binds its handlers in its own file src/app/routes_<subsystem>.cpp
// (`bind_<subsystem>_commands`). A command of the table that no subsystem has bound
// answers an error saying so.
//
// Record arguments ("args" of stop_capture and reconcile_successor_cleanup, "event"
// of log_system_audio_diagnostic) are checked only for presence: the subsystem
// reads the record itself and answers a reader error as
// `std::unexpected(call.arg_error(key, description))`.
// A handler that throws is answered with an error naming the command.
//
// A command that waits (a pause, a result another thread publishes, a job on the
// main thread) is bound with `bind_deferred`: its handler takes the call's
// Responder and answers through it later, from any thread, so no runtime thread
// is held while it waits. Waits go through the runtime's timers
// (framework/waits.hpp).
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/api.hpp"
#include "framework/invocation.hpp"
#include "platform/json_util.hpp"

namespace tv::framework {
class Window;
class MainThread;
}  // namespace tv::framework

namespace tv::app {

// A command's answer: the success value (JSON, keys in the record's declared
// order) or the error text, which the page receives as a JSON string.
using CommandResult = std::expected<platform::ordered_json, std::string>;

struct CommandCall {
    std::string name;
    // The invocation's argument object as the page sent it, and its JSON text.
    platform::json args;
    std::string args_text;
    // Channel arguments by key (e.g. "onLevel").
    std::map<std::string, framework::ChannelPtr, std::less<>> channels;
    framework::AppHandle* app = nullptr;
    framework::Runtime* runtime = nullptr;
    framework::StateRegistry* states = nullptr;
    std::string window_label;
    // The calling window (null in unit tests without a window) and the main-thread queue.
    std::shared_ptr<framework::Window> window;
    framework::MainThread* main_thread = nullptr;
    // What the command's arrival step answered (CommandBinder::on_arrival); null without one.
    std::shared_ptr<void> arrival;

    // The argument error text for `key` of this command, for a record that the
    // subsystem reads itself (e.g. "args"): invalid args `KEY` for command `NAME`: DESCRIPTION
    std::string arg_error(std::string_view key, std::string_view description) const {
        std::string m = "invalid args `";
        m.append(key).append("` for command `").append(name).append("`: ").append(description);
        return m;
    }

    template <class T>
    T& state() const {
        return states->get<T>();
    }

    // Readers of checked arguments. Optional ones answer nullopt for a missing key or null.
    bool has(std::string_view key) const {
        auto it = args.find(key);
        return it != args.end() && !it->is_null();
    }
    std::string text(std::string_view key) const { return args.at(key).get<std::string>(); }
    std::optional<std::string> opt_text(std::string_view key) const {
        return has(key) ? std::optional(text(key)) : std::nullopt;
    }
    double number(std::string_view key) const { return args.at(key).get<double>(); }
    std::optional<double> opt_number(std::string_view key) const {
        return has(key) ? std::optional(number(key)) : std::nullopt;
    }
    uint64_t unsigned_int(std::string_view key) const { return args.at(key).get<uint64_t>(); }
    std::optional<uint64_t> opt_unsigned_int(std::string_view key) const {
        return has(key) ? std::optional(unsigned_int(key)) : std::nullopt;
    }
    bool boolean(std::string_view key) const { return args.at(key).get<bool>(); }
    std::optional<bool> opt_boolean(std::string_view key) const {
        return has(key) ? std::optional(boolean(key)) : std::nullopt;
    }
    std::vector<std::string> texts(std::string_view key) const { return args.at(key).get<std::vector<std::string>>(); }
    const platform::json& value(std::string_view key) const { return args.at(key); }
    framework::ChannelPtr channel(std::string_view key) const {
        auto it = channels.find(key);
        return it == channels.end() ? nullptr : it->second;
    }
};

using CommandHandler = std::function<CommandResult(CommandCall&)>;
// A command's arrival step: runs on the thread that receives the page's commands,
// in the order the page sent them, before an async command's task is started. It
// is for what a later command must find whichever task runs first. It sees the
// arguments as sent, before they are checked, so it reads them defensively; it
// must be quick. Its answer reaches the handler as `call.arrival`.
using ArrivalStep = std::function<std::shared_ptr<void>(const CommandCall&)>;

class SharedResponder;

// The one-shot answer of one command call. Move-only; answering consumes it
// (`std::move(r).ok(value)`), so a second answer cannot be written. Answering is
// thread-safe and may happen on any thread, after the handler has returned.
// Destroyed without an answer (dropped by a runtime that shut down, a timer
// cancelled, a main-thread job never run), it answers the command's cancelled
// text, e.g. "delete_session_files was cancelled".
class Responder {
public:
    Responder() noexcept = default;
    Responder(framework::Resolver resolver, std::string command, std::string cancelled_text);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&& other) noexcept;  // a call still held is cancelled first
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder() = default;

    void ok(const platform::ordered_json& value) &&;
    void fail(std::string message) &&;
    void answer(CommandResult result) &&;
    // True while it holds a call that has not been answered.
    explicit operator bool() const noexcept;

    // The way out for code that can only keep copyable callbacks: copies share
    // one answer. The first answer wins; a later one is ignored and said once on
    // standard error; the last copy dropped unanswered cancels the call.
    SharedResponder share() &&;

    struct State;

private:
    std::shared_ptr<State> state_;
};

class SharedResponder {
public:
    SharedResponder() noexcept = default;
    void ok(const platform::ordered_json& value) const;
    void fail(std::string message) const;
    void answer(CommandResult result) const;

private:
    friend class Responder;
    explicit SharedResponder(std::shared_ptr<Responder::State> s) : state_(std::move(s)) {}
    std::shared_ptr<Responder::State> state_;
};

// A handler of a deferred command. It may answer at once, or move the responder
// into whatever answers later; one left untouched when the handler returns is
// dropped, which cancels the call.
using DeferredHandler = std::function<void(CommandCall&, Responder&&)>;

// Posts `job` to the main thread with the call's responder, which the job then
// answers. If the event loop is gone the call is answered with the framework's
// posting failure text; a job dropped unrun cancels the call.
void post_to_main(framework::MainThread& main, Responder&& respond, std::move_only_function<void(Responder&&)> job);

class CommandBinder {
public:
    virtual ~CommandBinder() = default;
    // Binds the handler of a command of the table. Binding a name that is not in
    // the table, or binding twice, is a programming error (throws).
    virtual void bind(std::string_view name, CommandHandler handler) = 0;
    virtual void bind_deferred(std::string_view name, DeferredHandler handler) = 0;
    // Adds an arrival step to a command of the table (at most one each; else throws).
    virtual void on_arrival(std::string_view name, ArrivalStep step) = 0;
};

// Managed state, one per subsystem that has one, each in its routes file. Start-up
// calls them in this order: auth, audio, session limit, mic.
void register_auth_state(framework::StateRegistry& s);
void register_audio_state(framework::StateRegistry& s);
void register_session_limit_state(framework::StateRegistry& s, bool automation = false);
void register_mic_state(framework::StateRegistry& s);

// One per subsystem, each in src/app/routes_<subsystem>.cpp.
void bind_window_overlay_commands(CommandBinder& b);
void bind_upload_commands(CommandBinder& b);  // delete_session_files, create_session, start_upload
void bind_mic_commands(CommandBinder& b);
void bind_session_limit_commands(CommandBinder& b);
void bind_audio_commands(CommandBinder& b);  // system audio, permission, restart, diagnostics
void bind_auth_commands(CommandBinder& b);

}  // namespace tv::app
