#include "lib/command_api.hpp"

namespace tv::lib {

void register_auth_state(framework::StateRegistry& /*s*/) {}

void bind_auth_commands(CommandBinder& /*b*/) {}

}  // namespace tv::lib
