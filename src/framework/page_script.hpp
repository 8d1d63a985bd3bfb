#pragma once
#include <string>

namespace tv::framework::detail {
// The reserved invocation name with which the page asks for its channel messages.
inline constexpr const char* kChannelPull = "plugin:__channels|pull";
// The init script of the application's top frame, carrying this launch's key.
std::string page_script(const std::string& key, const std::string& handler_name, const std::string& init_json);
}
