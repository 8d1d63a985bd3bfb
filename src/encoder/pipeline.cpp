/*
 * Encodes one recording to a WebM file on a thread of its own. Senders push messages into a shared
 * channel under its mutex; the worker takes the whole queue at a time and handles the messages in
 * order, turning samples and silence into Opus packets and long gaps into skipped timestamps. A
 * Finish message or the loss of the last sender finalises the file, while Abort leaves it
 * unfinalised. The result goes into a shared outcome, which the pipeline reads after joining the
 * thread.
 */
#include "encoder/pipeline.hpp"

#include "encoder/opus_encoder.hpp"
#include "encoder/verifier.hpp"
#include "encoder/webm_writer.hpp"
#include "platform/caught_failure.hpp"
#include "platform/log.hpp"
#include "platform/thread_starter.hpp"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include "platform/errno_text.hpp"
#include "platform/text.hpp"

namespace tv::encoder {

namespace {
// Sticks at the maximum instead of wrapping; a wrapped total in used() would make a full recording
// look empty and reopen its cap.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
}  // namespace

namespace detail {

// The encoder thread sleeps until a batch of whole Opus frames is queued (or a
// message that is not samples, or the last sender gone), and then takes
// everything queued at once. Each wake-up costs more in the kernel than
// encoding a frame, so samples wait for a batch of kWakeFrames frames (100 ms
// of 20 ms frames): what reaches the file, and when its clusters are flushed
// relative to the audio, is the same; only the work happens in fewer steps.
struct PcmChannel {
    static constexpr std::uint64_t kWakeFrames = 5;
    // A frame of 0 counts as 1, because a threshold of 0 would make has_work() true on an empty
    // queue, which refill() takes for a closed channel. A frame of 960 gives a threshold of 4800
    // samples.
    explicit PcmChannel(std::uint64_t frame) : wake_samples(std::max<std::uint64_t>(frame, 1) * kWakeFrames) {}

    // The receiver has work: the condition it waits for.
    bool has_work() const { return others > 0 || queued_samples >= wake_samples || senders == 0; }

    // Guards the mutable fields below; wake_samples is const.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<PcmMessage> queue;
    const std::uint64_t wake_samples;
    std::uint64_t queued_samples = 0;  // in the queued Samples messages
    std::size_t others = 0;            // queued messages that are not Samples
    // Storage of consumed sample blocks, handed back to senders by block(). It
    // holds a whole batch of 10 ms blocks (the receiver wakes per kWakeFrames
    // frames) and some, so a capture callback finds storage here rather than
    // allocating while the encoder has not yet woken.
    static constexpr std::size_t kSpareBlocks = 16;
    // Reserved up front, so handing blocks back under the lock does not grow this vector.
    std::vector<std::vector<float>> spare = [] {
        std::vector<std::vector<float>> v;
        v.reserve(kSpareBlocks);
        return v;
    }();
    // PcmSender objects attached to this channel; at zero the channel is closed and the receiver
    // drains what is left.
    std::size_t senders = 0;
    bool receiver_gone = false;
};

// Written by the encoder thread and read after joining it; the join orders the two, so there is no
// lock.
struct WorkerOutcome {
    std::optional<StopResult> result;
    bool threw = false;
};

}  // namespace detail

// ---- channel -------------------------------------------------------------

PcmSender::PcmSender(std::shared_ptr<detail::PcmChannel> channel) noexcept : channel_(std::move(channel)) {
    if (channel_) {
        std::lock_guard lock(channel_->mutex);
        ++channel_->senders;
    }
}

PcmSender::PcmSender(const PcmSender& other) noexcept : PcmSender(other.channel_) {}

// Releasing first cannot close a channel that both objects share, because `other` still counts as
// a sender on it.
PcmSender& PcmSender::operator=(const PcmSender& other) noexcept {
    if (this != &other) {
        release();
        channel_ = other.channel_;
        if (channel_) {
            std::lock_guard lock(channel_->mutex);
            ++channel_->senders;
        }
    }
    return *this;
}

// The sender count moves along with the pointer, so it needs no change; the source is left without
// a channel and its sends return false.
PcmSender::PcmSender(PcmSender&& other) noexcept : channel_(std::move(other.channel_)) {}

PcmSender& PcmSender::operator=(PcmSender&& other) noexcept {
    if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

PcmSender::~PcmSender() { release(); }

void PcmSender::release() noexcept {
    if (!channel_) return;
    bool closed = false;
    {
        std::lock_guard lock(channel_->mutex);
        closed = --channel_->senders == 0;
    }
    // The last sender must wake the receiver, which may be asleep on less than a full batch.
    // channel_ is dropped only afterwards, as the notification still needs it.
    if (closed) channel_->ready.notify_all();
    channel_.reset();
}

// Returns false when this sender has no channel or the receiver is gone; the message is then
// dropped.
bool PcmSender::send(PcmMessage message) const {
    if (!channel_) return false;
    bool wake = false;
    {
        std::lock_guard lock(channel_->mutex);
        if (channel_->receiver_gone) return false;
        const bool had_work = channel_->has_work();
        if (auto* s = std::get_if<PcmMessage::Samples>(&message.value)) {
            channel_->queued_samples = sat_add(channel_->queued_samples, s->samples.size());
        } else {
            ++channel_->others;
        }
        channel_->queue.push_back(std::move(message));
        // Notifies only on the step from no work to work. With a threshold of 4800, blocks of 480
        // samples wake the receiver at the tenth block, and later ones add no further wake-ups
        // until the queue has been taken.
        wake = !had_work && channel_->has_work();
    }
    if (wake) channel_->ready.notify_one();
    return true;
}

// Recycled storage may still hold old samples, so the caller has to overwrite all n values. The
// resize comes after the lock is released, so an allocation does not hold up other threads.
std::vector<float> PcmSender::block(std::size_t n) const {
    std::vector<float> v;
    if (channel_) {
        std::lock_guard lock(channel_->mutex);
        if (!channel_->spare.empty()) {
            v = std::move(channel_->spare.back());
            channel_->spare.pop_back();
        }
    }
    v.resize(n);
    return v;
}

namespace {

// The single consumer of a channel. batch_ and done_ belong to the encoder thread and are used
// without the lock, so the mutex is taken once per batch rather than once per message.
class PcmReceiver {
public:
    explicit PcmReceiver(std::shared_ptr<detail::PcmChannel> channel) : channel_(std::move(channel)) {
        done_.reserve(detail::PcmChannel::kSpareBlocks);
    }
    PcmReceiver(const PcmReceiver&) = delete;
    PcmReceiver& operator=(const PcmReceiver&) = delete;
    // Later sends fail, and whatever is still queued is discarded.
    ~PcmReceiver() {
        // Declared before the lock and so destroyed after it: the discarded messages are freed
        // with the mutex already released.
        std::deque<PcmMessage> discarded;
        std::lock_guard lock(channel_->mutex);
        channel_->receiver_gone = true;
        discarded.swap(channel_->queue);
    }

    // Moves the next message into `out`, in the order sent; false once the
    // channel is closed and empty.
    bool recv(PcmMessage& out) {
        // The block just encoded goes back for reuse instead of being freed.
        if (auto* done = std::get_if<PcmMessage::Samples>(&out.value);
            done && done->samples.capacity() && done_.size() < detail::PcmChannel::kSpareBlocks)
            done_.push_back(std::move(done->samples));
        // The batch in hand is used up before the channel is looked at again, so messages sent
        // before the close are still delivered.
        if (batch_.empty() && !refill()) return false;
        out = std::move(batch_.front());
        batch_.pop_front();
        return true;
    }

private:
    // Waits for work and takes the whole queue; hands the finished blocks back.
    bool refill() {
        std::unique_lock lock(channel_->mutex);
        auto& ch = *channel_;
        // Done before waiting, so that senders find the storage while this thread sleeps. Blocks
        // beyond the spare limit are freed.
        while (!done_.empty() && ch.spare.size() < detail::PcmChannel::kSpareBlocks) {
            ch.spare.push_back(std::move(done_.back()));
            done_.pop_back();
        }
        done_.clear();
        ch.ready.wait(lock, [&] { return ch.has_work(); });
        // Work without a queued message means that the last sender has gone. A short batch left by
        // that sender is still taken below.
        if (ch.queue.empty()) return false;
        // recv() calls this with batch_ empty, so the swap empties the queue. Both counters
        // describe the queue and must be reset under the same lock.
        batch_.swap(ch.queue);
        ch.queued_samples = 0;
        ch.others = 0;
        return true;
    }

    std::shared_ptr<detail::PcmChannel> channel_;
    std::deque<PcmMessage> batch_;          // taken from the queue, not yet handled
    std::vector<std::vector<float>> done_;  // storage of handled blocks, for the senders
};

// The cap covers gaps as well as samples: at 48000 Hz it is 518,400,000 samples, or three hours.
constexpr std::uint64_t kCapSeconds = 10800;
constexpr std::uint64_t kOutputWarnBytes = 500'000'000;
// Used when the encoder's lookahead cannot be read or does not fit in 16 bits.
constexpr std::uint16_t kFallbackPreSkip = 312;

// Samples not equal to 0.0 (NaN counts) and the largest finite magnitude.
// Eight independent lanes, so the compiler can keep them in vector registers.
std::pair<std::uint64_t, float> block_stats(const float* v, std::uint64_t n) {
    constexpr float kMaxFinite = std::numeric_limits<float>::max();
    constexpr int kLanes = 8;
    std::uint64_t nonzero[kLanes] = {};
    float peak[kLanes] = {};
    std::uint64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (int l = 0; l < kLanes; ++l) {
            float x = v[i + l];
            nonzero[l] += x != 0.0f;
            float a = std::fabs(x);
            float c = a <= kMaxFinite ? a : 0.0f;  // NaN and infinities left out
            peak[l] = peak[l] > c ? peak[l] : c;
        }
    }
    // The last n % 8 values go into lane 0: of 19 values, 16 pass through the lanes above and 3
    // come here.
    for (; i < n; ++i) {
        float x = v[i];
        nonzero[0] += x != 0.0f;
        float a = std::fabs(x);
        float c = a <= kMaxFinite ? a : 0.0f;
        peak[0] = peak[0] > c ? peak[0] : c;
    }
    std::uint64_t count = 0;
    float best = 0.0f;
    for (int l = 0; l < kLanes; ++l) {
        count += nonzero[l];
        best = std::max(best, peak[l]);
    }
    return {count, best};
}

// The state of one recording on its encoder thread.
class Worker {
public:
    Worker(const EncoderConfig& config, std::string path, std::shared_ptr<VerifiedLedger> ledger)
        : config_(config),
          path_(std::move(path)),
          cap_(static_cast<std::uint64_t>(config.sample_rate) * kCapSeconds),
          frame_(config.frame_size),
          zeros_(config.frame_size, 0.0f),
          ledger_(std::move(ledger)) {}

    // Takes over fd and handles messages until the recording ends. The encoder is set up first
    // because the writer needs its lookahead as the pre-skip.
    StopResult run(PcmReceiver& rx, platform::OwnedFd fd) {
        auto enc = OpusEncoder::create(config_);
        if (!enc) {
            fd.reset();
            return StopResult::error_only(platform::format("Opus encoder setup: {}", enc.error()));
        }
        encoder_.emplace(std::move(*enc));
        std::uint16_t pre_skip = kFallbackPreSkip;
        if (auto la = encoder_->lookahead(); la && *la <= UINT16_MAX) {
            pre_skip = static_cast<std::uint16_t>(*la);
        }
        // Duplicated before release() gives the descriptor to the writer. If the duplicate or the
        // follower cannot be had, the recording goes on without following.
        platform::OwnedFd follow_fd = ledger_ ? fd.duplicate() : platform::OwnedFd();
        auto writer = WebmWriter::from_file(fd.release(), path_, config_.sample_rate, config_.channels, pre_skip);
        if (!writer) return StopResult::error_only(platform::format("WebM writer setup: {}", writer.error()));
        writer_ = std::move(*writer);
        if (follow_fd.valid()) {
            follower_ = ArtifactFollower::start(std::move(follow_fd), ledger_);
            if (follower_) writer_->on_cluster_flushed([f = follower_.get()](std::uint64_t end) { f->flushed(end); });
        }

        // recv() recycles the block of the previous message, so the first call needs one that
        // holds no samples.
        PcmMessage m{PcmMessage::Finish{}};
        while (true) {
            // A closed channel ends the recording just as Finish does, so dropping the pipeline
            // still gives a finalised file.
            if (!rx.recv(m)) return finish();
            if (auto* s = std::get_if<PcmMessage::Samples>(&m.value)) {
                on_samples(s->samples);
            } else if (auto* g = std::get_if<PcmMessage::Gap>(&m.value)) {
                on_gap(g->count);
            } else if (auto* z = std::get_if<PcmMessage::Silence>(&m.value)) {
                on_silence(z->count);
            } else if (std::holds_alternative<PcmMessage::Finish>(m.value)) {
                return finish();
            } else {
                return abort();
            }
        }
    }

private:
    // Samples, silence and gaps accepted so far: the position on the recording's timeline,
    // measured against cap_.
    std::uint64_t used() const { return sat_add(timeline_, gap_); }
    std::uint64_t room() const { return used() >= cap_ ? 0 : cap_ - used(); }
    // Start time of a slot, a slot being one frame long: slot 3 of 960 samples at 48000 Hz starts
    // at 60,000,000 ns. Multiplying first keeps the precision, and the cap keeps the product
    // within 64 bits (about 5.2e17 at that rate).
    std::uint64_t timestamp_ns(std::uint64_t slot) const {
        return slot * frame_ * 1'000'000'000ULL / config_.sample_rate;
    }

    void on_samples(const std::vector<float>& block) {
        std::uint64_t n = block.size();
        std::uint64_t r = room();
        // A block that crosses the cap is cut, not refused: with 100 samples of room, a block of
        // 480 gives its first 100. The statistics cover that part alone.
        std::uint64_t accepted = std::min(r, n);
        if (r < n) truncated_ = true;
        if (accepted == 0) return;
        auto [nonzero, peak] = block_stats(block.data(), accepted);
        feed_and_write(std::span<const float>(block.data(), accepted));
        timeline_ = sat_add(timeline_, accepted);
        stats_.samples = sat_add(stats_.samples, accepted);
        stats_.nonzero_samples = sat_add(stats_.nonzero_samples, nonzero);
        stats_.peak = std::max(stats_.peak, peak);
    }

    // Moves the timeline on without encoding whole missing frames. With 960-sample frames, 200
    // pending and a gap of 2500, 760 zeros complete the open frame, one slot is skipped, and the
    // remaining 780 zeros wait in the encoder for what follows.
    void on_gap(std::uint64_t n) {
        if (n == 0) return;
        std::uint64_t r = room();
        std::uint64_t accepted = std::min(r, n);
        if (r < n) truncated_ = true;
        if (used() >= cap_) return;
        std::uint64_t remaining = accepted;
        // A recording that opens with a gap gets one silent frame at slot 0, so the file's first
        // block is at time 0. For a gap of 2880 samples that frame covers 960, two slots are
        // skipped, and the audio starts at slot 3.
        if (slot_ == 0 && timeline_ == 0 && accepted >= frame_ && encoder_->pending() == 0) {
            if (emit_anchor_frame(0)) {
                slot_ = 1;
                written_through_ = 1;
                remaining = accepted - frame_;
            } else if (!first_error_) {
                // The first error is kept for the result. `remaining` still holds the whole gap,
                // so the audio after it keeps its place.
                first_error_ = "leading anchor frame failed to mux";
            }
        }
        bool placed = false;
        if (std::uint64_t p = encoder_->pending(); p > 0) {
            // The gap ends inside the open frame, so zeros alone cover it; `placed` keeps them
            // from being fed twice.
            if (remaining < frame_ - p) {
                feed_zeros(remaining);
                placed = true;
            } else {
                feed_zeros(frame_ - p);
                remaining -= frame_ - p;
            }
        }
        if (!placed) {
            // written_through_ stays behind on purpose: the difference tells finish() that the
            // recording ends in skipped slots.
            slot_ += remaining / frame_;  // skipped slots: a hole in the block timestamps
            feed_zeros(remaining % frame_);
        }
        gap_ = sat_add(gap_, accepted);
    }

    // Unlike a gap, silence is encoded in full, as zeros. It lengthens the timeline but is left
    // out of the signal statistics.
    void on_silence(std::uint64_t n) {
        std::uint64_t r = room();
        std::uint64_t accepted = std::min(r, n);
        if (r < n) truncated_ = true;
        feed_zeros(accepted);
        timeline_ = sat_add(timeline_, accepted);
    }

    // zeros_ is one frame long, so longer runs go in pieces: 2500 becomes 960, 960 and 580.
    void feed_zeros(std::uint64_t n) {
        while (n > 0) {
            std::uint64_t take = std::min<std::uint64_t>(n, frame_);
            feed_and_write(std::span<const float>(zeros_.data(), take));
            n -= take;
        }
    }

    // Gives each packet the next slot. A packet the writer refuses still uses up its slot, so
    // later audio does not move earlier.
    void feed_and_write(std::span<const float> samples) {
        for (const Packet& p : encoder_->feed_and_encode(samples)) {
            if (auto r = writer_->add_frame(p, timestamp_ns(slot_)); !r) {
                platform::stderr_line(
                    platform::format("WebM add_frame error: {}", platform::format("WebM add_frame: {}", r.error())));
            }
            output_bytes_ = sat_add(output_bytes_, p.size());
            ++slot_;
            written_through_ = slot_;
            if (!warned_ && output_bytes_ > kOutputWarnBytes) {
                platform::stderr_line(
                    platform::format("Warning: encoder output exceeds 500MB ({} bytes)", output_bytes_));
                warned_ = true;
            }
        }
    }

    // Needs an encoder with nothing pending, so that one frame of zeros comes out as one packet at
    // `slot`. The caller keeps slot_ and written_through_ up to date. Returns false if encoding or
    // writing failed.
    bool emit_anchor_frame(std::uint64_t slot) {
        bool written = false;
        for (const Packet& p : encoder_->feed_and_encode(zeros_)) {
            if (auto r = writer_->add_frame(p, timestamp_ns(slot)); r) {
                written = true;
                output_bytes_ = sat_add(output_bytes_, p.size());
            } else {
                platform::stderr_line(platform::format("WebM add_frame (anchor) error: {}",
                                                       platform::format("WebM add_frame: {}", r.error())));
            }
        }
        return written;
    }

    // Order matters: the last packet goes in first, then the follower stops, then the file is
    // finalised and measured, and the writer is closed last.
    StopResult finish() {
        if (auto p = encoder_->flush()) {
            if (auto r = writer_->add_frame(*p, timestamp_ns(slot_)); !r) {
                platform::stderr_line(platform::format("WebM add_frame (flush) error: {}",
                                                       platform::format("WebM add_frame: {}", r.error())));
            }
            output_bytes_ = sat_add(output_bytes_, p->size());
            ++slot_;
            written_through_ = slot_;
        } else if (written_through_ > 0 && slot_ > written_through_) {
            // Marks the end of a trailing gap with a silent frame in its last slot. After three
            // written frames and a gap of two, slot_ is 5 and the frame goes to slot 4, so the
            // last block reaches the end of the recording.
            if (!emit_anchor_frame(slot_ - 1) && !first_error_) {
                first_error_ = "trailing anchor frame failed to mux";
            }
        }

        // The follower reads only whole clusters; finalising rewrites the head.
        if (follower_) follower_->stop();
        std::optional<std::string> failure;
        if (slot_ == 0) {
            if (!writer_->finalize(0)) failure = "WebM finalize failed (zero-frame)";
        } else {
            // Counted in whole slots, so the padding of the last frame is included: 150 slots of
            // 960 samples at 48000 Hz give 3000 ms. timeline_samples below counts the accepted
            // samples without that padding.
            std::uint64_t ms = slot_ * frame_ * 1000 / config_.sample_rate;
            if (!writer_->finalize(ms)) failure = "WebM finalize failed";
        }
        std::uint64_t file_len = 0;
        if (!failure) {
            // Read after finalising, which rewrites the head, and while the writer still exists.
            auto len = writer_->artifact_len();
            if (len) {
                file_len = *len;
            } else {
                failure = len.error();
            }
        }
        writer_->release_retained();
        writer_.reset();

        StopResult result;
        result.stats = stats_;
        result.path = path_;
        result.timeline_samples = used();
        result.duration_secs = static_cast<double>(result.timeline_samples) / static_cast<double>(config_.sample_rate);
        result.truncated = truncated_;
        if (!failure) {
            // A failed anchor frame does not spoil the file: its error is reported together with
            // the real length.
            result.error = first_error_;
            result.bytes = file_len;
        } else {
            result.error = platform::format("WebM finalize: {}", *failure);
            // No file length was obtained, so the count of encoded packet bytes stands in for it.
            result.bytes = output_bytes_;
        }
        return result;
    }

    // The result carries just the path; statistics and duration keep their defaults.
    StopResult abort() {
        if (follower_) follower_->stop();
        writer_.reset();  // left unfinalised; the descriptor is closed
        StopResult result;
        result.path = path_;
        return result;
    }

    EncoderConfig config_;
    std::string path_;
    std::uint64_t cap_;
    std::uint64_t frame_;
    std::vector<float> zeros_;
    std::optional<OpusEncoder> encoder_;
    std::shared_ptr<VerifiedLedger> ledger_;
    std::unique_ptr<ArtifactFollower> follower_;  // outlives the writer that reports to it
    std::unique_ptr<WebmWriter> writer_;

    // The slot the next packet will take; skipped slots count too.
    std::uint64_t slot_ = 0;
    // One past the last slot given to a packet, or 0 before the first.
    std::uint64_t written_through_ = 0;
    // Accepted samples and silence; gaps are counted separately in gap_.
    std::uint64_t timeline_ = 0;
    std::uint64_t gap_ = 0;
    std::uint64_t output_bytes_ = 0;
    bool warned_ = false;
    bool truncated_ = false;
    SignalStats stats_;
    std::optional<std::string> first_error_;
};

void encoder_worker_loop(const char* thread_name, std::shared_ptr<detail::PcmChannel> channel, EncoderConfig config,
                         std::string path, platform::OwnedFd fd, std::shared_ptr<VerifiedLedger> ledger,
                         const std::shared_ptr<detail::WorkerOutcome>& outcome) noexcept {
    // Nothing may leave this noexcept function, or the process would end. On a throw, rx is
    // destroyed before the handler runs, so senders are already being refused when the failure is
    // reported.
    try {
        PcmReceiver rx(std::move(channel));
        Worker worker(config, std::move(path), std::move(ledger));
        outcome->result = worker.run(rx, std::move(fd));
    } catch (...) {
        platform::report_caught_failure(thread_name);
        outcome->threw = true;
    }
}

}  // namespace

// ---- pipeline ------------------------------------------------------------

std::expected<EncoderPipeline, std::string> EncoderPipeline::new_with_file(const EncoderConfig& config, int fd,
                                                                           std::string path, Following following) {
    // Takes over fd at once, so the early returns below close it.
    platform::OwnedFd owned(fd);
    if (auto ok = config.validate(); !ok) return std::unexpected(ok.error());
    // A second descriptor for the artifact handle, which keeps referring to the same file after
    // the worker has closed its own.
    platform::OwnedFd dup = owned.duplicate();
    if (!dup.valid()) {
        return std::unexpected(platform::format("failed to retain artifact identity: {}", platform::errno_text(errno)));
    }
    auto artifact = std::make_shared<ArtifactHandle>();
    artifact->fd = std::move(dup);
    if (following == Following::On) artifact->verified = std::make_shared<VerifiedLedger>();

    auto channel = std::make_shared<detail::PcmChannel>(config.frame_size);
    auto outcome = std::make_shared<detail::WorkerOutcome>();
    EncoderPipeline pipeline;
    // Attached before the thread starts; with no sender counted, the worker would find the channel
    // closed and finish at once.
    pipeline.sender_.emplace(channel);
    const char* name = "mic-encoder";  // every recording's, the system audio's too
    auto worker = platform::start_named_thread(name, [name, channel, config, path, owned = std::move(owned),
                                                      verified = artifact->verified, outcome]() mutable {
        // Moved, not copied: an allocation failing before the loop runs would
        // escape the loop that reports failures.
        encoder_worker_loop(name, std::move(channel), config, std::move(path), std::move(owned), std::move(verified),
                            outcome);
    });
    // No thread will write to the file, so it is removed by its path.
    if (!worker) {
        ::unlink(path.c_str());
        return std::unexpected(platform::format("failed to spawn encoder worker thread: {}", worker.error()));
    }
    pipeline.worker_ = std::move(*worker);
    pipeline.outcome_ = std::move(outcome);
    pipeline.artifact_ = std::move(artifact);
    return pipeline;
}

// The moved-from object has no channel and no joinable thread, so destroying it does not touch the
// recording.
EncoderPipeline::EncoderPipeline(EncoderPipeline&&) noexcept = default;

EncoderPipeline& EncoderPipeline::operator=(EncoderPipeline&& other) noexcept {
    if (this != &other) {
        // The recording held until now is let go as in the destructor: its thread runs on alone
        // and finalises its file.
        sender_.reset();
        if (worker_.joinable()) worker_.detach();
        sender_ = std::move(other.sender_);
        other.sender_.reset();
        worker_ = std::move(other.worker_);
        outcome_ = std::move(other.outcome_);
        artifact_ = std::move(other.artifact_);
    }
    return *this;
}

EncoderPipeline::~EncoderPipeline() {
    // Clones from clone_sender() keep the channel open, so the recording goes on until the last of
    // them is gone.
    sender_.reset();
    // The thread finalises the file once the channel closes; nobody waits for
    // its report.
    if (worker_.joinable()) worker_.detach();
}

// The copy counts as a further sender. After finish() or abort() there is none to copy, and the
// result is empty.
std::optional<PcmSender> EncoderPipeline::clone_sender() const { return sender_; }

// Finish queues behind earlier messages, so audio already sent is still encoded, and it wakes the
// worker without waiting for a full batch. Clones need not be gone first.
StopResult EncoderPipeline::finish() && {
    if (sender_) sender_->send(PcmMessage{PcmMessage::Finish{}});
    return join_worker();
}

// Abort also waits its turn in the queue: samples sent before it are still handled.
StopResult EncoderPipeline::abort() && {
    if (sender_) sender_->send(PcmMessage{PcmMessage::Abort{}});
    return join_worker();
}

StopResult EncoderPipeline::join_worker() {
    sender_.reset();
    // Also the way out for a moved-from pipeline, whose outcome_ is null and must not be read.
    if (!worker_.joinable()) return StopResult::error_only("Pipeline already stopped");
    worker_.join();
    if (outcome_->threw || !outcome_->result) {
        return StopResult::error_only("Encoder thread panicked");
    }
    return std::move(*outcome_->result);
}

}  // namespace tv::encoder
