/*
 * Cuts a stream of mono samples into frames of one fixed size and encodes them with libopus.
 * create() checks the configuration and sets up the encoder. feed_and_encode() can then be called
 * repeatedly, keeping a remainder shorter than a frame in pending_ for the next call, and flush()
 * pads that remainder at the end. Both go through encode_frame(), which reuses out_ as its output
 * buffer.
 */
#include "encoder/opus_encoder.hpp"

#include "platform/log.hpp"

#include <opus/opus.h>

#include <algorithm>
#include "platform/text.hpp"

namespace tv::encoder {

namespace {
constexpr std::size_t kMaxPacket = 4000;
}

void OpusEncoder::Free::operator()(::OpusEncoder* e) const noexcept { opus_encoder_destroy(e); }

std::expected<OpusEncoder, std::string> OpusEncoder::create(const EncoderConfig& config) {
    if (auto ok = config.validate(); !ok) return std::unexpected(ok.error());
    int err = OPUS_OK;
    ::OpusEncoder* raw =
        opus_encoder_create(static_cast<opus_int32>(config.sample_rate), 1, OPUS_APPLICATION_AUDIO, &err);
    if (raw == nullptr || err != OPUS_OK) {
        if (raw != nullptr) opus_encoder_destroy(raw);
        return std::unexpected(platform::format("Opus encoder create: {}", opus_strerror(err)));
    }
    // From here enc owns the raw encoder, so the early returns below destroy it.
    OpusEncoder enc;
    enc.encoder_.reset(raw);
    enc.frame_size_ = config.frame_size;
    enc.pending_.reserve(2 * config.frame_size);
    enc.out_.resize(kMaxPacket);
    if (int rc = opus_encoder_ctl(raw, OPUS_SET_BITRATE(static_cast<opus_int32>(config.bitrate))); rc != OPUS_OK) {
        return std::unexpected(platform::format("set_bitrate: {}", opus_strerror(rc)));
    }
    if (int rc = opus_encoder_ctl(raw, OPUS_SET_VBR(1)); rc != OPUS_OK) {
        return std::unexpected(platform::format("set_vbr: {}", opus_strerror(rc)));
    }
    return enc;
}

// Opus accepts only certain frame lengths for a sample rate; another length comes back as an
// error. The packet is a copy of the first n bytes, since the next call overwrites out_.
std::expected<Packet, std::string> OpusEncoder::encode_frame(std::span<const float> frame) {
    int n = opus_encode_float(encoder_.get(), frame.data(), static_cast<int>(frame.size()), out_.data(),
                              static_cast<opus_int32>(out_.size()));
    if (n < 0) return std::unexpected(platform::format("Opus encode: {}", opus_strerror(n)));
    return Packet(out_.begin(), out_.begin() + n);
}

std::vector<Packet> OpusEncoder::feed_and_encode(std::span<const float> samples) {
    std::vector<Packet> packets;
    std::size_t offset = 0;
    // Complete a partly filled frame first, then encode whole frames straight
    // from the input; only the tail is kept pending.
    if (!pending_.empty()) {
        // With 960-sample frames, 700 pending and 480 new samples, 260 complete the frame and the
        // other 220 become pending below.
        std::size_t need = frame_size_ - pending_.size();
        std::size_t take = std::min(need, samples.size());
        pending_.insert(pending_.end(), samples.begin(), samples.begin() + take);
        offset = take;
        if (pending_.size() < frame_size_) return packets;
        auto p = encode_frame(pending_);
        pending_.clear();
        if (p) {
            packets.push_back(std::move(*p));
        } else {
            platform::stderr_line(platform::format("Opus encode error: {}", p.error()));
        }
    }
    while (samples.size() - offset >= frame_size_) {
        auto p = encode_frame(samples.subspan(offset, frame_size_));
        offset += frame_size_;
        if (p) {
            packets.push_back(std::move(*p));
        } else {
            platform::stderr_line(platform::format("Opus encode error: {}", p.error()));
        }
    }
    // Fewer than frame_size_ samples are left and pending_ is empty here, so pending_ stays
    // shorter than one frame between calls.
    pending_.insert(pending_.end(), samples.begin() + offset, samples.end());
    return packets;
}

std::optional<Packet> OpusEncoder::flush() {
    if (pending_.empty()) return std::nullopt;
    pending_.resize(frame_size_, 0.0f);
    auto p = encode_frame(pending_);
    // Cleared even when encoding failed, so a second flush() yields nothing.
    pending_.clear();
    if (!p) {
        platform::stderr_line(platform::format("Opus flush encode error: {}", p.error()));
        return std::nullopt;
    }
    return std::move(*p);
}

std::expected<std::uint32_t, std::string> OpusEncoder::lookahead() {
    opus_int32 value = 0;
    int rc = opus_encoder_ctl(encoder_.get(), OPUS_GET_LOOKAHEAD(&value));
    if (rc != OPUS_OK || value < 0) return std::unexpected(std::string(opus_strerror(rc)));
    return static_cast<std::uint32_t>(value);
}

}  // namespace tv::encoder
