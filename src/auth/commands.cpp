/*
 * Wraps the credential functions as commands: a failure to read or delete passes on as its error
 * text. A missing credentials file is no failure to check_auth_status, which answers false and a
 * null user, but get_device_token turns it into an error.
 */
#include "auth/commands.hpp"

#include "auth/credentials.hpp"
#include "platform/log.hpp"

namespace tv::auth {
using platform::ordered_json;

CommandAnswer check_auth_status() {
    platform::stderr_line(auth_line_prefix() + "check_auth_status called");
    auto c = read_credentials();
    // The outer layer is the read's failure, the inner optional the absence of credentials.
    if (!c) return std::unexpected(c.error());
    ordered_json j = ordered_json::object();
    j["authenticated"] = c->has_value();
    j["user"] = c->has_value() ? user_json((*c)->user) : ordered_json(nullptr);
    return j;
}

CommandAnswer get_device_token() {
    auto c = read_credentials();
    if (!c) return std::unexpected(c.error());
    if (!c->has_value()) return std::unexpected(std::string("Not authenticated"));
    return ordered_json((*c)->token);
}

CommandAnswer get_api_base() { return ordered_json(api_base()); }

CommandAnswer sign_out() {
    auto r = delete_credentials();
    if (!r) return std::unexpected(r.error());
    return ordered_json(nullptr);
}

}  // namespace tv::auth
