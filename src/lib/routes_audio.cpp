#include "lib/command_api.hpp"

namespace tv::lib {

void register_audio_state(framework::StateRegistry& /*s*/) {}

void bind_audio_commands(CommandBinder& /*b*/) {}

}  // namespace tv::lib
