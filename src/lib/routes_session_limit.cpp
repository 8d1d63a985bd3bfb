#include "lib/command_api.hpp"

namespace tv::lib {

void bind_session_limit_commands(CommandBinder& /*b*/) {}

}  // namespace tv::lib
