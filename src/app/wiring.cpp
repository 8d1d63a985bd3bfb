#include "app/app.hpp"
#include "session/protocol.hpp"

namespace tv::app {

std::shared_ptr<Dispatcher> make_application_dispatcher() {
    auto d = std::make_shared<Dispatcher>();
    bind_window_overlay_commands(*d);
    bind_upload_commands(*d);
    bind_mic_commands(*d);
    bind_session_limit_commands(*d);
    bind_audio_commands(*d);
    bind_auth_commands(*d);
    return d;
}

void register_managed_state(framework::StateRegistry& states, bool automation) {
    register_auth_state(states);
    register_audio_state(states);
    register_session_limit_state(states, automation);
    register_mic_state(states);
}

void on_run_event(framework::AppHandle& app, framework::RunEvent event) {
    if (event == framework::RunEvent::Reopen) (void)app.emit(session::protocol::kReopenEvent, "null");
}

}  // namespace tv::app
