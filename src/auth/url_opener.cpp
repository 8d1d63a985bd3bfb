/*
 * Runs the configured program on a URL and waits for it; an empty TOLLIVANCE_URL_OPENER counts the
 * same as an unset one.
 */
#include "auth/url_opener.hpp"

#include <cstdlib>

#include "platform/system/spawn.hpp"

namespace tv::auth {

std::expected<void, std::string> open_url_with_system_opener(const std::string& url) {
    const char* setting = std::getenv("TOLLIVANCE_URL_OPENER");
    std::string program = (setting && *setting) ? setting : "xdg-open";
    return platform::system::spawn({program, url}, {.wait = true});
}

}  // namespace tv::auth
