#pragma once
// Turning device buffers into mono samples at 48 kHz: the downmix, and one
// streaming resampler per stream that keeps its history across buffers.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tv::encoder {

// Interleaved samples to mono: 1 channel is copied, 2 channels give (L+R)*0.5 per
// complete pair, 3 or more keep channel 0 of each complete frame. A trailing
// incomplete frame is dropped. 0 channels: "Invalid channel count: 0".
std::expected<std::vector<float>, std::string> normalize_samples(std::span<const float> samples, uint16_t channels);
// The same into `out` (cleared first), reusing its storage.
std::expected<void, std::string> normalize_samples_into(std::span<const float> samples, uint16_t channels,
                                                        std::vector<float>& out);

// A streaming resampler from `in_rate` to 48 kHz for one mono stream. Its history
// carries over from one buffer to the next. Input time 0 is output time 0: the
// filter's start-up delay is not written as silence at the head; instead the
// output runs behind the input by that delay (a few to a few hundred samples),
// and finish() hands on the held-back tail, so that the total output is then
// exactly floor(total input * 48000 / in_rate). The output never runs ahead of
// that total.
class StreamingResampler {
public:
    static constexpr uint32_t kOutRate = 48000;

    // Errors are "Resampler create: {}".
    static std::expected<std::unique_ptr<StreamingResampler>, std::string> create(uint32_t in_rate);
    ~StreamingResampler();
    StreamingResampler(const StreamingResampler&) = delete;
    StreamingResampler& operator=(const StreamingResampler&) = delete;

    // Resamples `in` and puts the output that is ready into `out` (cleared first).
    // Errors are "Resample error: {}"; the stream's history then restarts at the
    // next input, aligned with it.
    std::expected<void, std::string> process(std::span<const float> in, std::vector<float>& out);

    // The end of the stream: puts the held-back tail into `out` (cleared first), so
    // the total output is exact. A later process() starts a fresh history.
    std::expected<void, std::string> finish(std::vector<float>& out);

    uint64_t total_in() const { return total_in_; }
    uint64_t total_out() const { return total_out_; }
    uint32_t in_rate() const { return in_rate_; }

private:
    StreamingResampler() = default;
    uint64_t due() const { return total_in_ * kOutRate / in_rate_; }
    // Appends up to what is due from soxr's output in `scratch_[0, n)` to `out`.
    void take(size_t n, std::vector<float>& out);

    void* soxr_ = nullptr;
    uint32_t in_rate_ = 0;
    uint64_t total_in_ = 0;
    uint64_t total_out_ = 0;
    std::vector<float> scratch_;
};

}  // namespace tv::encoder
