#pragma once
// Opening a web page in the user's browser.
#include <expected>
#include <functional>
#include <string>

namespace tv::auth {

// Opens `url`; answers when the opener has reported, with its error text on failure.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// The desktop's opener: runs the program named by TOLLIVANCE_URL_OPENER (default
// "xdg-open", looked up in PATH) with the URL as its one argument, without a
// shell (standard streams on /dev/null, none of our descriptors), and waits for
// it. A non-zero exit status is a failure.
std::expected<void, std::string> open_url_with_system_opener(const std::string& url);

}  // namespace tv::auth
