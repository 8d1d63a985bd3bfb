#include "lib/command_api.hpp"

namespace tv::lib {

void register_mic_state(framework::StateRegistry& /*s*/) {}

void bind_mic_commands(CommandBinder& /*b*/) {}

}  // namespace tv::lib
