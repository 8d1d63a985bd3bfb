// The running stream's side of a system-audio capture: its audio output, its
// delegate, and the channel that carries the delegate's stop report to the
// supervisor.
#include <cstring>

#include "audio/system_capture.hpp"

namespace tv::audio {

namespace sc = platform::screen_capture;

// ---- TextChannel ----

TextChannel::Sender::Sender(std::shared_ptr<TextChannel> ch) : ch_(std::move(ch)) {
    std::lock_guard lk(ch_->mu_);
    ++ch_->senders_;
}
TextChannel::Sender::Sender(const Sender& o) : ch_(o.ch_) {
    std::lock_guard lk(ch_->mu_);
    ++ch_->senders_;
}
TextChannel::Sender::~Sender() {
    std::lock_guard lk(ch_->mu_);
    --ch_->senders_;
    ch_->cv_.notify_all();
}
bool TextChannel::Sender::send(std::string text) const {
    std::lock_guard lk(ch_->mu_);
    if (ch_->receiver_gone_) return false;
    ch_->queue_.push_back(std::move(text));
    ch_->cv_.notify_all();
    return true;
}

std::optional<std::string> TextChannel::recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    auto t = std::move(queue_.front());
    queue_.pop_front();
    return t;
}

void TextChannel::close_receiver() {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    queue_.clear();
}

std::pair<TextChannel::Sender, std::shared_ptr<TextChannel>> TextChannel::create() {
    auto ch = std::make_shared<TextChannel>();
    return {Sender(ch), ch};
}

// ---- AudioHandler ----

AudioHandler::AudioHandler(std::string capture_request_id, std::shared_ptr<EncoderGate> bridge,
                           framework::ChannelPtr on_level, framework::ChannelPtr on_truth, uint64_t epoch)
    : capture_request_id_(std::move(capture_request_id)),
      bridge_(std::move(bridge)),
      on_truth_(std::move(on_truth)),
      on_level_(std::move(on_level)),
      epoch_(epoch) {}

void AudioHandler::did_output_sample_buffer(const sc::SampleBuffer& buffer, sc::OutputType type) {
    if (type != sc::OutputType::Audio) return;
    auto list = buffer.audio_buffer_list();
    if (!list) return;
    for (size_t i = 0; i < list->size(); ++i) {
        const auto& b = (*list)[i];
        if (!b.data || b.byte_size == 0) continue;
        size_t n = b.byte_size / 4;
        if (n == 0) continue;
        // The block's storage: the one a refused send left here, else one the
        // encoder has finished with (no allocation once the stream runs).
        std::vector<float> samples = spare_.capacity() >= n ? std::move(spare_) : bridge_->block(n);
        samples.resize(n);
        std::memcpy(samples.data(), b.data, n * sizeof(float));
        bool silent = true;
        for (float s : samples) {
            if (!(s == 0.0f)) {
                silent = false;
                break;
            }
        }
        if (on_level_) pcm::maybe_send_level(last_level_, samples, "system", *on_level_);
        auto outcome = bridge_->admit_and_send(std::move(samples));
        // admit_and_send takes the block only when it sends it: a refused block
        // stays here with its storage.
        // NOLINTNEXTLINE(bugprone-use-after-move): a refused block is not moved from
        if (samples.capacity()) spare_ = std::move(samples);  // not sent: kept for the next block
        if (outcome && *outcome == EncoderGate::Outcome::Sent) {
            bool expected = false;
            if (first_packet_.compare_exchange_strong(expected, true) && on_truth_)
                on_truth_->send(to_json_text(SystemAudioTruthEvent{
                    TruthFirstPacket{capture_request_id_, epoch_, CapturePlatform::Desktop, silent}}));
        }
    }
}

// ---- StreamDelegate ----

void StreamDelegate::forward(std::string text) {
    bool expected = false;
    if (!forwarded_.compare_exchange_strong(expected, true)) return;
    sender_.send(std::move(text));
}

void StreamDelegate::stream_did_stop(std::optional<std::string> error) {
    forward("stream_did_stop: " + (error ? *error : std::string("no native detail")));
}

void StreamDelegate::did_stop_with_error(const sc::Error& error) {
    forward("did_stop_with_error: " + error.description);
}

}  // namespace tv::audio
