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

std::string dump_compact(const json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string describe_parse_error(const json::parse_error& e) {
    std::string s = e.what();
    if (s.starts_with("[json.exception.")) {
        auto close = s.find("] ");
        if (close != std::string::npos) s = s.substr(close + 2);
    }
    auto lr = s.find("; last read:");
    if (lr != std::string::npos) s.resize(lr);
    return s;
}

std::expected<json, std::string> read_object(std::string_view text, const std::string& record,
                                             std::initializer_list<const char*> string_keys) {
    json doc;
    try {
        doc = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        return std::unexpected(platform::describe_parse_error(e));
    }
    if (!doc.is_object()) return std::unexpected("invalid type: expected " + record);
    for (const char* k : string_keys) {
        auto it = doc.find(k);
        if (it == doc.end()) return std::unexpected("missing field `" + std::string(k) + "` in " + record);
        if (!it->is_string())
            return std::unexpected("invalid type for field `" + std::string(k) + "` in " + record +
                                   ": expected a string");
    }
    return doc;
}

}  // namespace tv::platform
