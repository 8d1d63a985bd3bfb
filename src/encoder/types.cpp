/*
 * Checks an encoding configuration and turns sample statistics into JSON, with null standing in
 * for absent ones.
 */
#include "encoder/types.hpp"

#include "platform/json_util.hpp"

#include <algorithm>
#include <array>
#include "platform/text.hpp"

namespace tv::encoder {

namespace {
// Samples per frame at 48000 Hz, from 120 (2.5 ms) to 2880 (60 ms); validate() both searches this
// table and prints it, so check and message stay in step.
constexpr std::array<std::uint64_t, 6> kFrameSizes{120, 240, 480, 960, 1920, 2880};
}

std::expected<void, std::string> EncoderConfig::validate() const {
    if (sample_rate != 48000) {
        return std::unexpected(platform::format("Only 48000 Hz supported, got {}", sample_rate));
    }
    if (channels != 1) {
        return std::unexpected(
            platform::format("Only mono (1 channel) supported, got {}", static_cast<unsigned>(channels)));
    }
    if (std::find(kFrameSizes.begin(), kFrameSizes.end(), frame_size) == kFrameSizes.end()) {
        std::string list = "[";
        for (std::size_t i = 0; i < kFrameSizes.size(); ++i) {
            if (i != 0) list += ", ";
            list += std::to_string(kFrameSizes[i]);
        }
        list += "]";
        return std::unexpected(platform::format("Invalid frame_size {}. Must be one of {}", frame_size, list));
    }
    // Both limits are accepted: 6000 and 510000 pass, 5999 fails.
    if (bitrate < 6000 || bitrate > 510000) {
        return std::unexpected(platform::format("Bitrate {} out of Opus range [6000, 510000]", bitrate));
    }
    return {};
}

nlohmann::ordered_json signal_stats_json(const SignalStats& stats) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["samples"] = stats.samples;
    j["nonzeroSamples"] = stats.nonzero_samples;
    j["peak"] = platform::float_as_json_number(stats.peak);
    return j;
}

void write_optional_stats(nlohmann::ordered_json& object, std::string_view key,
                          const std::optional<SignalStats>& stats) {
    // Assigning through operator[] replaces a value already stored under the key.
    object[std::string(key)] = stats ? signal_stats_json(*stats) : nlohmann::ordered_json(nullptr);
}

StopResult StopResult::error_only(std::string error) {
    // The remaining fields keep their default initialisers from the struct, so changing a default
    // there changes this report too.
    StopResult r;
    r.error = std::move(error);
    return r;
}

}  // namespace tv::encoder
