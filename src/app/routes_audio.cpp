// System-audio commands: capture start and stop, terminal acknowledgement and
// retirement, successor cleanup, diagnostics, permission, settings link and restart.
#include "app/command_api.hpp"
#include "audio/capture_permission.hpp"
#include "audio/capture_state.hpp"
#include "audio/diagnostics.hpp"
#include "audio/dto.hpp"
#include "audio/system_capture.hpp"
#include "framework/invocation.hpp"
#include "platform/screen_capture/screen_capture.hpp"

namespace tv::app {

namespace {

using platform::ordered_json;

// The value under `key` in the invocation's own JSON text, read by the strict reader
// (which keeps repeated keys, unlike the dispatcher's parsed copy).
std::expected<platform::json_read::Value, std::string> raw_argument(const CommandCall& call, std::string_view key) {
    // The parse and the lookup both report failure as an argument error naming `key`, so callers
    // pass the error on without wrapping it again.
    auto doc = platform::json_read::parse(call.args_text);
    if (!doc) return std::unexpected(call.arg_error(key, doc.error()));
    const auto* v = platform::json_read::member(*doc, key);
    if (!v) return std::unexpected(call.arg_error(key, framework::missing_key_description(call.name, key)));
    // The value is copied out because `doc`, in which `v` was looked up, ends with this function.
    return *v;
}

CommandResult log_system_audio_diagnostic(CommandCall& call) {
    auto v = raw_argument(call, "event");
    // This error is already worded as an argument error. The event reader's error below is not, so
    // it gets that wording here.
    if (!v) return std::unexpected(v.error());
    auto event = audio::read_frontend_diagnostic_event(*v);
    if (!event) return std::unexpected(call.arg_error("event", event.error()));
    audio::log_system_audio_diagnostic(*event);
    return ordered_json(nullptr);
}

CommandResult reconcile_successor_cleanup(CommandCall& call) {
    auto v = raw_argument(call, "args");
    if (!v) return std::unexpected(v.error());
    auto args = audio::read_successor_cleanup_args(*v);
    if (!args) return std::unexpected(call.arg_error("args", args.error()));
    // The outcome of the cleanup goes back as JSON whatever it is. The only rejections written
    // here are for arguments that could not be read.
    return audio::to_json(call.state<audio::AudioState>().reconcile_successor_cleanup(*args));
}

CommandResult ack_terminal(CommandCall& call) {
    auto& state = call.state<audio::AudioState>();
    // All four values go to the state together, and it alone decides whether they match. A false
    // answer becomes a rejection, so the page can tell a refused acknowledgement from an accepted
    // one, which answers null.
    if (state.ack_terminal(call.text("captureRequestId"), call.unsigned_int("epoch"), call.text("terminalId"),
                           call.text("sessionId")))
        return ordered_json(nullptr);
    return std::unexpected("terminal acknowledgement did not match");
}

CommandResult retire_terminal(CommandCall& call) {
    auto& state = call.state<audio::AudioState>();
    // Takes the same four values as ack_terminal but asks the state for a retirement, and a
    // mismatch has its own error text.
    if (state.retire_terminal(call.text("captureRequestId"), call.unsigned_int("epoch"), call.text("terminalId"),
                              call.text("sessionId")))
        return ordered_json(nullptr);
    return std::unexpected("terminal retirement did not match");
}

// Accepts the call and answers null without reading its arguments or touching the audio state.
CommandResult retire_invalid_terminal_delivery(CommandCall&) { return ordered_json(nullptr); }

CommandResult start_capture(CommandCall& call) {
    // The two channels are handed to the capture along with the request and session ids. The
    // command itself answers once, with the result of the start.
    auto answer = audio::start_capture(call.state<audio::AudioState>(), *platform::screen_capture::system_backend(),
                                       call.text("captureRequestId"), call.text("sessionId"), call.channel("onLevel"),
                                       call.channel("onTruth"));
    if (!answer) return std::unexpected(answer.error());
    return audio::to_json(*answer);
}

// The cleanup and latch waits are runtime timers: a stop holds no thread while
// its capture ends (up to 33 s).
void stop_capture(CommandCall& call, Responder&& respond) {
    auto& state = call.state<audio::AudioState>();
    auto v = raw_argument(call, "args");
    // Until the callback below takes the responder, each early exit has to answer through it,
    // because this handler returns nothing.
    if (!v) return std::move(respond).fail(v.error());
    auto args = audio::read_stop_capture_args(*v);
    if (!args) return std::move(respond).fail(call.arg_error("args", args.error()));
    // The responder moves into the callback, so nothing after this call may use it. If the
    // callback is destroyed without being run, the responder goes with it and the call is rejected
    // with its cancelled text.
    audio::stop_capture(state, *args, framework::timer_waiter(*call.runtime),
                        [respond = std::move(respond)](audio::StopAnswer answer) mutable {
                            // Answering consumes the responder, which is why the lambda is mutable
                            // and each path answers exactly once.
                            if (!answer) return std::move(respond).fail(std::move(answer.error()));
                            std::move(respond).ok(audio::to_json(*answer));
                        });
}

CommandResult check_permission(CommandCall& call) {
    auto answer = audio::permission::check_permission(call.state<audio::AudioState>(),
                                                      *platform::screen_capture::system_backend());
    if (!answer) return std::unexpected(answer.error());
    return audio::to_json(*answer);
}

CommandResult open_screen_recording_settings(CommandCall&) {
    // Null means only that the settings call reported no error. It says nothing about the
    // permission itself, which check_permission reports.
    auto r = audio::permission::open_screen_recording_settings();
    if (!r) return std::unexpected(r.error());
    return ordered_json(nullptr);
}

CommandResult restart_app(CommandCall&) {
    auto r = audio::permission::restart_app();  // returns only when the relaunch could not start
    // Reaching this line means the process is still running, so both outcomes reject: a reported
    // error with its own text, a plain return with the fixed one.
    return std::unexpected(r ? std::string("Failed to relaunch app: the process did not end") : r.error());
}

}  // namespace

// The handlers above all reach this one object through call.state, so captures, acknowledgements
// and cleanups see the same state.
void register_audio_state(framework::StateRegistry& s) { s.emplace<audio::AudioState>(); }

void bind_audio_commands(CommandBinder& b) {
    b.bind("log_system_audio_diagnostic", log_system_audio_diagnostic);
    b.bind("reconcile_successor_cleanup", reconcile_successor_cleanup);
    b.bind("ack_terminal", ack_terminal);
    b.bind("retire_terminal", retire_terminal);
    b.bind("retire_invalid_terminal_delivery", retire_invalid_terminal_delivery);
    b.bind("start_capture", start_capture);
    // Bound as deferred because its answer comes through a Responder after the handler has
    // returned. The other handlers answer with their return value.
    b.bind_deferred("stop_capture", stop_capture);
    b.bind("check_permission", check_permission);
    b.bind("open_screen_recording_settings", open_screen_recording_settings);
    b.bind("restart_app", restart_app);
}

}  // namespace tv::app
