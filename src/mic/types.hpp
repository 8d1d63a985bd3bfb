#pragma once
// Records of the microphone's device list and permission answer.
#include <string>

#include "platform/json_util.hpp"

namespace tv::mic::types {

// One entry of the input device list.
struct MicDevice {
    std::string id;    // the device identifier (mic::native::device_string_id)
    std::string name;  // "Unknown" when the name cannot be read
    bool is_default = false;
    bool operator==(const MicDevice&) const = default;
};

// {"id":...,"name":...,"is_default":...}
platform::ordered_json to_json(const MicDevice& d);

struct MicPermissionStatus {
    bool microphone = false;
};

// {"microphone":...}
platform::ordered_json to_json(const MicPermissionStatus& s);

}  // namespace tv::mic::types
