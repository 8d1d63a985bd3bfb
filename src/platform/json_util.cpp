#include "platform/json_util.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tv::platform {

std::string float_text(float v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);  // shortest round-trip
    return std::string(buf, res.ptr);
}

double float_as_json_number(float v) {
    if (!std::isfinite(v)) return std::nan("");
    std::string t = float_text(v);
    double d = 0;
    std::from_chars(t.data(), t.data() + t.size(), d);
    return d;
}

std::string dump_compact(const ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tv::platform
