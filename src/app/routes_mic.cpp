// The microphone's commands and its managed state.
#include "app/command_api.hpp"
#include "mic/capture.hpp"
#include "mic/controller.hpp"
#include "mic/native.hpp"
#include "mic/permission.hpp"

namespace tv::app {

using mic::controller::CaptureController;

// The registry takes over a controller built by new_controller. The handlers below find it by its
// type, so they all work on the same one.
void register_mic_state(framework::StateRegistry& s) { s.adopt<CaptureController>(mic::new_controller()); }

void bind_mic_commands(CommandBinder& b) {
    b.bind("open_mic_settings", [](CommandCall&) -> CommandResult {
        if (auto r = mic::permission::open_mic_settings(); !r) return std::unexpected(r.error());
        return platform::ordered_json(nullptr);
    });
    b.bind("request_mic_permission", [](CommandCall&) -> CommandResult {
        // The null answer carries no decision about the permission; check_mic_permission is the
        // command that reports it.
        mic::permission::request_mic_permission();
        return platform::ordered_json(nullptr);
    });
    b.bind("check_mic_permission",
           [](CommandCall&) -> CommandResult { return mic::types::to_json(mic::permission::check_mic_permission()); });
    b.bind("get_mic_capture_resolution", [](CommandCall& call) -> CommandResult {
        // The result is turned into JSON as it stands, so this handler has no rejection of its
        // own. Cancel and stop below answer the same way.
        return mic::capture::get_mic_capture_resolution(call.state<CaptureController>(), call.text("sessionId"))
            .to_json();
    });
    b.bind("cancel_mic_capture", [](CommandCall& call) -> CommandResult {
        return mic::capture::cancel_mic_capture(call.state<CaptureController>(), call.text("sessionId")).to_json();
    });
    // The mute change waits on a blocking worker and answers from there.
    b.bind_deferred("set_mic_capture_muted", [](CommandCall& call, Responder&& respond) {
        // The epoch is required here, while stop_mic_capture accepts a call without one. The
        // responder moves into the callback and must not be used after this statement.
        mic::capture::set_mic_capture_muted(call.state<CaptureController>(), call.runtime, call.text("sessionId"),
                                            call.unsigned_int("epoch"), call.boolean("muted"),
                                            [respond = std::move(respond)](mic::capture::MuteAnswer r) mutable {
                                                if (!r) return std::move(respond).fail(std::move(r.error()));
                                                std::move(respond).ok(nullptr);
                                            });
    });
    b.bind("stop_mic_capture", [](CommandCall& call) -> CommandResult {
        // A missing epoch is passed on as an empty optional, not replaced by a number such as 0,
        // so the capture code can tell the two apart.
        return mic::capture::stop_mic_capture(call.state<CaptureController>(), call.text("sessionId"),
                                              call.opt_unsigned_int("epoch"))
            .to_json();
    });
    // The start is recorded as it arrives: a stop, cancel or discard the page
    // sends after it then finds it, even when its task runs before the start's.
    b.on_arrival("start_mic_capture", [](const CommandCall& call) -> std::shared_ptr<void> {
        // The argument is looked up by hand so that a missing or non-string id yields no request
        // here, and the rejection is left to the handler.
        auto id = call.args.find("sessionId");
        if (id == call.args.end() || !id->is_string()) return nullptr;  // the start answers the argument error
        // The request is kept as an untyped pointer and reaches the handler below as call.arrival.
        return call.state<CaptureController>().request_start(id->get<std::string>());
    });
    // The live confirmation's pauses are runtime timers: no thread waits for the first buffer.
    b.bind_deferred("start_mic_capture", [](CommandCall& call, Responder&& respond) {
        // Omitted flags count as false: a call with just sessionId and onLevel starts unmuted and
        // without the live confirmation. The cast at the end is unchecked, so its type must stay
        // the one the arrival hook stored. A null arrival stays null through the cast.
        mic::capture::start_mic_capture(
            call.state<CaptureController>(), call.text("sessionId"), call.channel("onLevel"),
            call.opt_boolean("confirmLive").value_or(false), call.opt_boolean("muted").value_or(false),
            framework::timer_waiter(*call.runtime),
            [respond = std::move(respond)](mic::capture::StartAnswer r) mutable {
                // Runs once the start has an outcome, which may be after this handler has
                // returned. It uses up the responder, so only one of the two answers is given.
                if (!r) return std::move(respond).fail(std::move(r.error()));
                std::move(respond).ok(r->to_json());
            },
            nullptr, std::static_pointer_cast<mic::controller::StartRequest>(call.arrival));
    });
    b.bind("stop_mic_monitor", [](CommandCall& call) -> CommandResult {
        // Has no failure to report, so the answer is null in every case.
        mic::capture::stop_mic_monitor(call.state<CaptureController>());
        return platform::ordered_json(nullptr);
    });
    b.bind("start_mic_monitor", [](CommandCall& call) -> CommandResult {
        // deviceId may be left out here, and the monitor then receives an empty optional.
        // select_mic_device below requires it.
        auto r = mic::capture::start_mic_monitor(call.state<CaptureController>(), call.opt_text("deviceId"),
                                                 call.channel("onLevel"));
        if (!r) return std::unexpected(r.error());
        return platform::ordered_json(nullptr);
    });
    b.bind("select_mic_device", [](CommandCall& call) -> CommandResult {
        // The choice is made on the shared controller, the same object the capture and monitor
        // commands use.
        auto r = mic::capture::select_mic_device(call.state<CaptureController>(), call.text("deviceId"));
        if (!r) return std::unexpected(r.error());
        return platform::ordered_json(nullptr);
    });
    b.bind("list_mic_devices", [](CommandCall&) -> CommandResult {
        auto devices = mic::native::list_input_devices();
        if (!devices) return std::unexpected(devices.error());
        // Starts as an explicit array because a default JSON value is null. With no devices the
        // page receives [] and can still iterate over it.
        platform::ordered_json list = platform::ordered_json::array();
        for (const auto& d : *devices) list.push_back(mic::types::to_json(d));
        return list;
    });
}

}  // namespace tv::app
