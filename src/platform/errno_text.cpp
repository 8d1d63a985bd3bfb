/*
 * Turns errno numbers into text through the standard generic category, with the number appended on
 * request.
 */
#include "platform/errno_text.hpp"

#include <system_error>

namespace tv::platform {

std::string errno_text(int err) { return std::generic_category().message(err); }

std::string os_error_text(int err) { return errno_text(err) + " (os error " + std::to_string(err) + ")"; }

}  // namespace tv::platform
