#include "lib/command_api.hpp"

namespace tv::lib {

void register_session_limit_state(framework::StateRegistry& /*s*/) {}

void bind_session_limit_commands(CommandBinder& /*b*/) {}

}  // namespace tv::lib
