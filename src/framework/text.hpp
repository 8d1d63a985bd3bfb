#pragma once
// The framework's name for the shared message formatter (platform/text.hpp).
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace tv::framework::detail {

template <class... A>
std::string fmt(std::string_view f, const A&... a) {
    return platform::format(f, a...);
}

}  // namespace tv::framework::detail
