#include "lib/command_api.hpp"

namespace tv::lib {

void bind_window_overlay_commands(CommandBinder& /*b*/) {}

}  // namespace tv::lib
