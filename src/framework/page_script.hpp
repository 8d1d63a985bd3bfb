#pragma once
#include <string>

namespace tv::framework::detail {
// The init script of the application's top frame, carrying this launch's key.
std::string page_script(const std::string& key, const std::string& handler_name, const std::string& init_json);
}
