#pragma once
// Live level messages for the page: at most one AudioLevelEvent per 67 ms per
// stream, sent on the stream's channel without waiting. Called from audio
// callbacks: the time test comes first, so a block inside the interval costs one
// clock read.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/api.hpp"

namespace tv::pcm {

// Milliseconds since the Unix epoch of the stream's last message; 0 at creation.
// One per stream of one capture, used by one callback thread at a time.
using LastLevelTime = std::atomic<uint64_t>;

struct AudioLevelEvent {
    std::string stream;  // "mic" or "system"
    float level = 0;     // root mean square of the block, at most 1
    float peak = 0;      // largest magnitude of the block, at most 1

    // {"stream":...,"level":...,"peak":...}, floats in their shortest form.
    std::string to_json() const;
};

// Level and peak of one block: RMS accumulated in single precision in sample
// order, peak over the non-NaN samples, each capped at 1 (a NaN level is 1).
AudioLevelEvent measure_level(std::span<const float> samples, std::string_view stream);

// Wall clock in milliseconds since the Unix epoch (0 before the epoch).
uint64_t wall_clock_millis() noexcept;

// Sends the block's level unless the stream's last message is 66 ms old or less.
// True when a message was sent (a refused send still counts as sent).
bool maybe_send_level(LastLevelTime& last, std::span<const float> samples, std::string_view stream,
                      framework::Channel& channel);
// The same at a given time (milliseconds since the Unix epoch).
bool maybe_send_level_at(uint64_t now_ms, LastLevelTime& last, std::span<const float> samples, std::string_view stream,
                         framework::Channel& channel);

}  // namespace tv::pcm
