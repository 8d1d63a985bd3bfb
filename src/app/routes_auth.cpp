/*
 * Connects the sign-in commands to the auth functions and registers the AuthState that sign-in
 * uses. Four handlers simply pass on what their auth function returns. Only start_auth needs the
 * app, the runtime and that state, and its null answer means the start reported no error.
 */
#include "app/command_api.hpp"
#include "auth/commands.hpp"
#include "auth/sign_in.hpp"

namespace tv::app {

void register_auth_state(framework::StateRegistry& s) { s.emplace<auth::AuthState>(); }

void bind_auth_commands(CommandBinder& b) {
    b.bind("check_auth_status", [](CommandCall&) -> CommandResult { return auth::check_auth_status(); });
    b.bind("get_device_token", [](CommandCall&) -> CommandResult { return auth::get_device_token(); });
    b.bind("get_api_base", [](CommandCall&) -> CommandResult { return auth::get_api_base(); });
    b.bind("sign_out", [](CommandCall&) -> CommandResult { return auth::sign_out(); });
    b.bind("start_auth", [](CommandCall& call) -> CommandResult {
        auto r = auth::start_auth(*call.app, *call.runtime, call.state<auth::AuthState>());
        if (!r) return std::unexpected(r.error());
        return platform::ordered_json(nullptr);
    });
}

}  // namespace tv::app
