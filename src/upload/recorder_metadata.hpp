#pragma once
// The recorder metadata sent with a new session: a free map written with its
// members in ascending byte order of their names.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_util.hpp"

namespace tv::upload {

inline constexpr double kMaxTrackSeconds = 10800.0;
inline constexpr uint64_t kMaxTrackBytes = 134217728;

// Never fails: a system-audio summary that does not fit its shape is left out.
platform::json build_recorder_metadata(const std::vector<std::string>& participating_streams,
                                       std::optional<double> tab_duration_secs, std::optional<uint64_t> tab_bytes,
                                       std::optional<double> mic_duration_secs, std::optional<uint64_t> mic_bytes,
                                       std::optional<platform::json> system_audio);

}  // namespace tv::upload
