#include "lib/command_api.hpp"

namespace tv::lib {

void bind_auth_commands(CommandBinder& /*b*/) {}

}  // namespace tv::lib
