/*
 * Parses a JSON answer and turns malformed text, a non-object or an unfit required member into an
 * error text, so callers can read the listed keys as strings without further checks.
 */
#include "upload/json_read.hpp"

namespace tv::upload {
using platform::json;

std::expected<json, std::string> read_object(std::string_view text, const std::string& record,
                                             std::initializer_list<const char*> string_keys) {
    json doc;
    try {
        doc = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        return std::unexpected(platform::describe_parse_error(e));
    }
    if (!doc.is_object()) return std::unexpected("invalid type: expected " + record);
    // The first unfit key in list order decides the error; a null value counts as a wrong type,
    // not as missing.
    for (const char* k : string_keys) {
        auto it = doc.find(k);
        if (it == doc.end()) return std::unexpected("missing field `" + std::string(k) + "` in " + record);
        if (!it->is_string())
            return std::unexpected("invalid type for field `" + std::string(k) + "` in " + record +
                                   ": expected a string");
    }
    return doc;
}

}  // namespace tv::upload
