#include "lib/command_api.hpp"

namespace tv::lib {

void bind_audio_commands(CommandBinder& /*b*/) {}

}  // namespace tv::lib
