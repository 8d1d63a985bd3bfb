#include "app/command_api.hpp"
#include "session_limit/supervisor.hpp"

#include <cstdlib>
#include <string>

#include "platform/log.hpp"

namespace tv::app {

using session_limit::SessionLimitSupervisor;

void register_session_limit_state(framework::StateRegistry& s, bool automation) {
    std::string refusal;
    auto options = session_limit::launch_options(automation, std::getenv(session_limit::kTestLimitVariable), &refusal);
    if (!refusal.empty()) platform::stderr_line(refusal);
    s.emplace<SessionLimitSupervisor>(std::move(options));
}

void bind_session_limit_commands(CommandBinder& b) {
    b.bind("arm_session_limit", [](CommandCall& c) -> CommandResult {
        auto r = session_limit::arm_session_limit(*c.app, c.state<SessionLimitSupervisor>(), c.text("sessionId"));
        if (!r) return std::unexpected(r.error());
        return r->to_json();
    });
    b.bind("disarm_session_limit", [](CommandCall& c) -> CommandResult {
        return platform::ordered_json(session_limit::disarm_session_limit(
            c.state<SessionLimitSupervisor>(), c.text("sessionId"), c.unsigned_int("generation")));
    });
    b.bind("get_session_limit_state", [](CommandCall& c) -> CommandResult {
        auto snap = session_limit::get_session_limit_state(c.state<SessionLimitSupervisor>(), c.text("sessionId"),
                                                           c.unsigned_int("generation"));
        return snap ? snap->to_json() : platform::ordered_json(nullptr);
    });
}

}  // namespace tv::app
