#pragma once
// The sign-in commands that read or change the stored credentials.
#include <expected>
#include <string>

#include "platform/json_util.hpp"

namespace tv::auth {

using CommandAnswer = std::expected<platform::ordered_json, std::string>;

// {"authenticated": bool, "user": AuthUser or null}
CommandAnswer check_auth_status();
// The stored token as a JSON string; "Not authenticated" without credentials.
CommandAnswer get_device_token();
CommandAnswer get_api_base();
// Removes the credentials; answers null.
CommandAnswer sign_out();

}  // namespace tv::auth
