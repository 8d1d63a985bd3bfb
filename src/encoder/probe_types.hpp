#pragma once
// The probe's answers, limits and read errors: what the one-pass probe
// (probe.hpp), its decoding step (probe_decode.hpp) and the probe in stretches
// (verifier.hpp) share.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tv::encoder {

struct ProbeReport {
    std::string container;  // "webm"
    std::string codec;      // "opus"
    std::uint64_t packets = 0;
    std::uint64_t file_len = 0;
    double duration_secs = 0.0;  // decoded samples / 48000
};

struct ProbeFailure {
    enum class Kind { Missing, Empty, Malformed, Parser };
    Kind kind = Kind::Parser;
    std::string message;

    static ProbeFailure parser(std::string message) { return {Kind::Parser, std::move(message)}; }
    static ProbeFailure malformed(std::string message) { return {Kind::Malformed, std::move(message)}; }
    static ProbeFailure empty(std::string message) { return {Kind::Empty, std::move(message)}; }
};

// "Missing", "Empty", "Malformed" or "Parser".
std::string_view probe_failure_kind_name(ProbeFailure::Kind kind);

using ProbeDeadline = std::chrono::steady_clock::time_point;
using ProbeResult = std::expected<ProbeReport, ProbeFailure>;

inline constexpr std::uint64_t kProbeMaxFileLen = 134'217'728;
inline constexpr std::uint64_t kProbeMaxPackets = 600'000;
inline constexpr std::uint64_t kProbeMaxPacketBytes = 4096;
inline constexpr std::uint16_t kProbeMaxPreSkip = 5760;
inline constexpr double kProbeMaxDurationSecs = 10'800.0;

// A read error of the probe's reader.
struct IoError {
    enum class Kind { InvalidInput, UnexpectedEof, Os };
    Kind kind;
    std::string message;
};

}  // namespace tv::encoder
