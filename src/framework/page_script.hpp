#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace tv::framework::detail {
// The name of the user message that carries channel messages to the page
// (see page_transport/extension.cpp): parameters "(sss)", the channel ids and
// the message lengths comma-separated, and the messages back to back.
inline constexpr const char* kChannelDelivery = "tvdeliver";
// The page script of the application's top frame, carrying this launch's key:
// a function expression that the page transport calls with its send function.
std::string page_script(const std::string& key, const std::string& init_json);

// The folder of the page transport module, found from the program's own file:
// the build tree's folder for a program run from the build tree, else the
// installed folder relative to the program's. An error text when the module is
// not there.
std::expected<std::filesystem::path, std::string> page_transport_dir();
}  // namespace tv::framework::detail
