#include "lib/command_api.hpp"

namespace tv::lib {

void bind_mic_commands(CommandBinder& /*b*/) {}

}  // namespace tv::lib
