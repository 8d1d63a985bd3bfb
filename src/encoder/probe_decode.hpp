#pragma once
// The probe's packet decoding as a step of its own, for the probe itself and
// for the verifier that decodes a file in stretches: the same checks, in the
// same order, over any source of bytes, optionally continuing from what an
// earlier stretch of the same file left behind.
#include "encoder/probe_types.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tv::encoder::detail {

// Bytes as the probe's reader sees them: a file that ends at `length()`.
class ProbeSource {
public:
    virtual ~ProbeSource() = default;
    virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) = 0;
    virtual std::expected<std::uint64_t, IoError> seek_start(std::uint64_t offset) = 0;
    virtual std::expected<std::uint64_t, IoError> position() const = 0;
    virtual std::uint64_t length() const = 0;
};

// When decoding must give up: at the deadline, or once `cancel` is set.
// `before_packet` runs before each packet's checks (tests slow the path with it).
struct DecodeGate {
    ProbeDeadline deadline;
    const std::atomic<bool>* cancel = nullptr;
    std::function<void()> before_packet;

    bool passed() const {
        return (cancel != nullptr && cancel->load(std::memory_order_relaxed)) ||
               std::chrono::steady_clock::now() >= deadline;
    }
};

// What the packets before the decoded stretch added up to.
struct DecodeCarry {
    std::uint64_t packets = 0;
    std::uint64_t decoded = 0;
    std::optional<std::int64_t> previous_ts;
};

// Parser statuses of the probe's own: a read failed, the deadline passed,
// nothing was decoded yet.
inline constexpr int kStatusIoFailure = -2000;
inline constexpr int kStatusDeadline = -2001;
inline constexpr int kStatusNotRun = -2002;

// One run of the parser and the decoder over a source.
struct DecodeOutcome {
    int status = kStatusNotRun;           // the parser's final status code
    std::optional<ProbeFailure> failure;  // a check that failed (track or packet)
    std::optional<std::string> io_failure;
    std::uint64_t track = 0;               // the selected track's number, once checked
    std::uint64_t packets = 0;             // including the carry
    std::uint64_t decoded = 0;             // including the carry
    std::optional<std::int64_t> first_ts;  // first packet decoded in this run
    std::optional<std::int64_t> last_ts;   // last packet decoded, or the carry's

    // The parse reached the end of the source and every check passed.
    bool clean() const;
};

// Parses the source from its start (an EBML header and a segment) and
// decodes every packet of the first Opus track, starting from `carry`. The
// track checks run at the first cluster, or at the end.
DecodeOutcome decode_packets(ProbeSource& source, const DecodeGate& gate, const DecodeCarry& carry);

// The probe's answer for a decoding that covered the whole file.
ProbeResult probe_verdict(const DecodeOutcome& outcome, std::uint64_t checked_len);

}  // namespace tv::encoder::detail
