/*
 * Turns a block of float samples into a small JSON level message and sends it at a limited pace.
 * maybe_send_level reads the wall clock and passes it to maybe_send_level_at, which compares it
 * with the stream's stored time and measures, formats and sends only once the interval is over.
 * That stored time is the one piece of state kept between calls.
 */
#include "pcm/level_meter.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

namespace tv::pcm {

namespace {

void append_float(std::string& out, float v) {
    if (!std::isfinite(v)) v = 0;  // never happens after capping; keeps the JSON valid
    char buf[32];
    // to_chars writes no terminating zero, so the text is appended up to the end pointer it
    // returns.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(hex[(c >> 4) & 0xf]);
            out.push_back(hex[c & 0xf]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

}  // namespace

std::string AudioLevelEvent::to_json() const {
    std::string out;
    out.reserve(64);
    out += "{\"stream\":";
    append_json_string(out, stream);
    out += ",\"level\":";
    append_float(out, level);
    out += ",\"peak\":";
    append_float(out, peak);
    out += '}';
    return out;
}

AudioLevelEvent measure_level(std::span<const float> samples, std::string_view stream) {
    AudioLevelEvent e{std::string(stream), 0.0f, 0.0f};
    if (samples.empty()) return e;
    float sum = 0.0f;
    float peak = 0.0f;
    for (float s : samples) {
        sum += s * s;
        if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
    }
    float level = std::sqrt(sum / static_cast<float>(samples.size()));
    // Samples 0.6 and -0.8 sum to 1.0 in squares, so the level is about 0.707 and the peak 0.8.
    e.level = std::isnan(level) ? 1.0f : std::min(level, 1.0f);
    e.peak = std::min(peak, 1.0f);
    return e;
}

uint64_t wall_clock_millis() noexcept {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would become a huge unsigned time in the cast below.
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool maybe_send_level_at(uint64_t now_ms, LastLevelTime& last, std::span<const float> samples, std::string_view stream,
                         framework::Channel& channel) {
    uint64_t prev = last.load(std::memory_order_relaxed);
    // A clock set back counts as no time passed; the plain unsigned difference would wrap to a
    // huge value and send at once.
    uint64_t elapsed = now_ms >= prev ? now_ms - prev : 0;
    // With 1000 stored, a call at 1066 sends nothing and one at 1067 sends.
    if (elapsed <= 66) return false;
    last.store(now_ms, std::memory_order_relaxed);
    (void)channel.send(measure_level(samples, stream).to_json());
    return true;
}

bool maybe_send_level(LastLevelTime& last, std::span<const float> samples, std::string_view stream,
                      framework::Channel& channel) {
    return maybe_send_level_at(wall_clock_millis(), last, samples, stream, channel);
}

}  // namespace tv::pcm
