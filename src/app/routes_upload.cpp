#include "app/command_api.hpp"
#include "audio/capture_state.hpp"
#include "mic/controller.hpp"
#include "upload/session_creation.hpp"
#include "upload/session_files.hpp"
#include "upload/track_upload.hpp"

namespace tv::app {

namespace {

// One track of create_session's arguments, read from its three keys.
upload::UploadedTrack uploaded_track(const CommandCall& call, std::string_view key, std::string_view duration,
                                     std::string_view bytes) {
    return {call.opt_text(key), call.opt_number(duration), call.opt_unsigned_int(bytes)};
}

}  // namespace

void bind_upload_commands(CommandBinder& b) {
    // The verdict's pauses are runtime timers: the call holds no thread while it waits.
    b.bind_deferred("delete_session_files", [](CommandCall& call, Responder&& respond) {
        auto how = upload::SessionFileRemoval::for_controller(call.state<mic::controller::CaptureController>());
        how.capturing_system_audio = [audio = call.state<audio::AudioState>()](const std::string& session) mutable {
            return audio.holds_capture_of(session);
        };
        upload::delete_session_files(call.text("sessionId"), how, framework::timer_waiter(*call.runtime),
                                     [respond = std::move(respond)](upload::RemovalResult r) mutable {
                                         if (!r) return std::move(respond).fail(std::move(r.error()));
                                         std::move(respond).ok(nullptr);
                                     });
    });
    b.bind("start_upload", [](CommandCall& call) -> CommandResult {
        upload::StartUploadArgs args;
        args.session_id = call.text("sessionId");
        args.tab_path = call.opt_text("tabPath");
        args.mic_path = call.opt_text("micPath");
        args.tab_known_silent = call.opt_boolean("tabKnownSilent").value_or(false);
        return upload::start_upload(*call.app, args);
    });
    b.bind("create_session", [](CommandCall& call) -> CommandResult {
        upload::CreateSessionArgs a;
        a.session_id = call.text("sessionId");
        a.started_at = call.text("startedAt");
        a.target_language = call.text("targetLanguage");
        a.tutor_name = call.opt_text("tutorName");
        a.session_title = call.opt_text("sessionTitle");
        a.participating_streams = call.texts("participatingStreams");
        a.tab = uploaded_track(call, "tabR2Key", "tabDurationSecs", "tabBytes");
        a.mic = uploaded_track(call, "micR2Key", "micDurationSecs", "micBytes");
        if (call.has("systemAudio")) a.system_audio = call.value("systemAudio");
        auto id = upload::create_session(*call.app, a);
        if (!id) return std::unexpected(id.error());
        return platform::ordered_json(*id);
    });
}

}  // namespace tv::app
