/*
 * Turns the microphone records into JSON objects. Keys keep their insertion order, so the order of
 * the assignments is the order in the output.
 */
#include "mic/types.hpp"

namespace tv::mic::types {

platform::ordered_json to_json(const MicDevice& d) {
    platform::ordered_json j = platform::ordered_json::object();
    j["id"] = d.id;
    j["name"] = d.name;
    j["is_default"] = d.is_default;
    return j;
}

platform::ordered_json to_json(const MicPermissionStatus& s) {
    platform::ordered_json j = platform::ordered_json::object();
    j["microphone"] = s.microphone;
    return j;
}

}  // namespace tv::mic::types
