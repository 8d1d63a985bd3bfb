#include "lib/command_api.hpp"

namespace tv::lib {

void bind_upload_commands(CommandBinder& /*b*/) {}

}  // namespace tv::lib
