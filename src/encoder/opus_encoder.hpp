#pragma once
// Turns mono float samples, in blocks of any length, into Opus packets of
// exactly one frame each.
#include "encoder/types.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct OpusEncoder;

namespace tv::encoder {

using Packet = std::vector<std::uint8_t>;

class OpusEncoder {
public:
    static std::expected<OpusEncoder, std::string> create(const EncoderConfig& config);

    OpusEncoder(OpusEncoder&&) noexcept = default;
    OpusEncoder& operator=(OpusEncoder&&) noexcept = default;

    // Appends the samples and encodes every complete frame. A frame that fails
    // to encode is reported on standard error and dropped.
    std::vector<Packet> feed_and_encode(std::span<const float> samples);
    // Encodes exactly one frame.
    std::expected<Packet, std::string> encode_frame(std::span<const float> frame);
    // Pads the pending samples with zeros to one frame and encodes it; no
    // packet when nothing is pending.
    std::optional<Packet> flush();
    // The encoder's lookahead in samples.
    std::expected<std::uint32_t, std::string> lookahead();

    std::size_t pending() const { return pending_.size(); }
    std::uint64_t frame_size() const { return frame_size_; }

private:
    struct Free {
        void operator()(::OpusEncoder* e) const noexcept;
    };
    OpusEncoder() = default;

    std::vector<float> pending_;
    std::unique_ptr<::OpusEncoder, Free> encoder_;
    std::uint64_t frame_size_ = 0;
    std::vector<std::uint8_t> out_;
};

}  // namespace tv::encoder
