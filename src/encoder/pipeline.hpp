#pragma once
// One encoder per recording: a thread named "mic-encoder" (the microphone's
// and the system audio's alike) fed through an unbounded channel of
// PcmMessage. Senders never wait; the thread encodes 20 ms Opus packets, writes
// them into the recording's WebM file, keeps the statistics, caps the
// recording at three hours and answers a StopResult at the end.
#include "encoder/types.hpp"
#include "platform/owned_fd.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tv::encoder {

// A message to the encoder thread.
struct PcmMessage {
    // The next block of mono samples at the configured rate.
    struct Samples {
        std::vector<float> samples;
    };
    // That many samples are missing from the timeline.
    struct Gap {
        std::uint64_t count = 0;
    };
    // That many samples of digital silence follow.
    struct Silence {
        std::uint64_t count = 0;
    };
    // End of the recording: flush and finalise the file.
    struct Finish {};
    // End of the recording: leave the file unfinalised.
    struct Abort {};

    std::variant<Samples, Gap, Silence, Finish, Abort> value;
};

namespace detail {
struct PcmChannel;
}

// A sending end of an encoder channel. Copies are further senders; the channel
// closes when the last sender is gone. Usable from any thread; send never waits.
class PcmSender {
public:
    PcmSender(const PcmSender& other) noexcept;
    PcmSender& operator=(const PcmSender& other) noexcept;
    PcmSender(PcmSender&& other) noexcept;
    PcmSender& operator=(PcmSender&& other) noexcept;
    ~PcmSender();

    // Queues the message. False (and the message dropped) when the encoder
    // thread has ended.
    bool send(PcmMessage message) const;

    // A block of `n` samples (values unspecified) for a later send, reusing the
    // storage of a block the encoder thread has finished with when one is there:
    // a steady stream of equal blocks allocates nothing.
    std::vector<float> block(std::size_t n) const;

    explicit PcmSender(std::shared_ptr<detail::PcmChannel> channel) noexcept;

private:
    void release() noexcept;
    std::shared_ptr<detail::PcmChannel> channel_;
};

class VerifiedLedger;

// The artifact's open file, shared between the pipeline and readers of the
// finished artifact. Lock `mutex` while using `fd`; the descriptor is closed
// when the last reference goes. `verified` holds what a follower checked while
// the recording ran (null when the recording was not followed); it is complete
// once the encoder thread has ended.
struct ArtifactHandle {
    std::mutex mutex;
    platform::OwnedFd fd;
    std::shared_ptr<VerifiedLedger> verified;
};

// Whether the clusters are read back and checked while the recording runs,
// so that validating the finished file costs only what was not checked yet.
enum class Following { Off, On };

namespace detail {
struct WorkerOutcome;
}

class EncoderPipeline {
public:
    // Starts the encoder thread for an already created artifact.
    // `fd` is owned from the call on (closed on every failure). Answers the
    // pipeline or an error text.
    static std::expected<EncoderPipeline, std::string> new_with_file(const EncoderConfig& config, int fd,
                                                                     std::string path,
                                                                     Following following = Following::Off);

    EncoderPipeline(EncoderPipeline&&) noexcept;
    EncoderPipeline& operator=(EncoderPipeline&&) noexcept;
    EncoderPipeline(const EncoderPipeline&) = delete;
    EncoderPipeline& operator=(const EncoderPipeline&) = delete;
    // Dropping a running pipeline closes its sender; the thread finalises the
    // file once every other sender is gone, and its report is discarded.
    ~EncoderPipeline();

    // Another sender, or none once the pipeline is stopped.
    std::optional<PcmSender> clone_sender() const;

    // Sends Finish (a failed send is ignored) and waits for the thread.
    StopResult finish() &&;
    // Sends Abort (a failed send is ignored) and waits for the thread.
    StopResult abort() &&;
    // Drops the pipeline's own sender and waits for the thread.
    // "Pipeline already stopped" once joined; "Encoder thread panicked" when the
    // thread body failed unexpectedly.
    StopResult join_worker();

    // The shared handle of the artifact's open file (a duplicate of the
    // descriptor made at creation).
    std::shared_ptr<ArtifactHandle> artifact_handle() const { return artifact_; }

private:
    EncoderPipeline() = default;

    std::optional<PcmSender> sender_;
    std::thread worker_;
    std::shared_ptr<detail::WorkerOutcome> outcome_;
    std::shared_ptr<ArtifactHandle> artifact_;
};

}  // namespace tv::encoder
