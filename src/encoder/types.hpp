#pragma once
// Records shared by the encoder and its users: the encoding configuration, the
// statistics of the accepted samples, and the encoder's final report.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tv::encoder {

// How a recording is encoded. Every recording uses {960, 48000, 64000, 1}:
// 20 ms frames of mono 48 kHz audio at 64 kbit/s.
struct EncoderConfig {
    std::uint64_t frame_size = 0;   // samples per channel in one Opus frame
    std::uint32_t sample_rate = 0;  // Hz
    std::uint32_t bitrate = 0;      // bit/s
    std::uint8_t channels = 0;

    // Success, or the text of the first failed check.
    std::expected<void, std::string> validate() const;
};

// What the encoder accepted from sample blocks.
struct SignalStats {
    std::uint64_t samples = 0;
    std::uint64_t nonzero_samples = 0;  // samples != 0.0 (NaN counts as not zero)
    float peak = 0.0f;                  // largest finite magnitude, 0.0 when none

    bool operator==(const SignalStats&) const = default;
};

// {"samples":…,"nonzeroSamples":…,"peak":…} in this key order.
nlohmann::ordered_json signal_stats_json(const SignalStats& stats);

// Writes `key` into `object` with the statistics, or null when absent.
void write_optional_stats(nlohmann::ordered_json& object, std::string_view key,
                          const std::optional<SignalStats>& stats);

// The encoder's final report for one recording.
struct StopResult {
    std::optional<SignalStats> stats;  // absent after an abort and in error-only reports
    std::optional<std::string> path;   // absent in error-only reports
    std::optional<std::string> error;  // the first error worth reporting
    double duration_secs = 0.0;        // timeline_samples / sample rate
    std::uint64_t timeline_samples = 0;
    std::uint64_t bytes = 0;  // file length; Opus bytes produced when finalisation failed
    bool truncated = false;   // samples refused at the length cap

    // stats and path absent, the error present, every number 0, truncated false.
    static StopResult error_only(std::string error);
};

}  // namespace tv::encoder
