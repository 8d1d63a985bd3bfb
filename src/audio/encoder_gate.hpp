#pragma once
// The gate between the capture stream's audio callback and the encoder's channel.
// The callback sends straight into the encoder's unbounded channel; the cleanup
// seals the gate, waits until every admitted send has finished, and then lets the
// encoder finish or queues one abort and cuts the gate off. Unlike the
// microphone's bridge (pcm/bridge.hpp) it has no ring and no forwarding thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "encoder/pipeline.hpp"
#include "platform/breakable_mutex.hpp"

namespace tv::audio {

using platform::BreakableMutex;

namespace testing {
struct Peer;
}

// The answer when a lock a command needs was left broken by a holder that threw.
// The page shows these texts as they are, so their wording stays as the page knows it.
inline constexpr const char* kBrokenLockText = "poisoned lock: another task failed inside";

// What a gate asks of its surroundings; real gates have none.
struct EncoderGatePorts {
    // Runs inside every send, after admission and before the block is handed on
    // (tests hold a send open with it).
    std::function<void()> inside_send;
};

class EncoderGate {
public:
    enum class Outcome { Sent, Sealed, Closed };
    // An outcome, or "PCM bridge gate is poisoned" / "PCM bridge sender is poisoned".
    using SendResult = std::expected<Outcome, std::string>;

    static std::shared_ptr<EncoderGate> create(uint64_t epoch, encoder::PcmSender sender, EncoderGatePorts ports = {});

    // `samples` is moved from only when it is sent; otherwise it stays with the
    // caller (for its next block).
    SendResult admit_and_send(std::vector<float>&& samples);
    // Storage for the next block of `n` samples (see encoder::PcmSender::block).
    std::vector<float> block(size_t n);
    std::expected<void, std::string> seal();
    std::expected<bool, std::string> wait_for_drain(std::chrono::steady_clock::time_point deadline);
    std::expected<void, std::string> wait_for_drain_forever();
    std::expected<bool, std::string> queue_abort_once();
    std::expected<void, std::string> drop_sender();

    uint64_t epoch() const { return epoch_; }
    uint64_t in_flight();
    bool sealed();

    struct Gate {
        uint64_t in_flight = 0;
        bool sealed = false;
    };
    // Reaches the gate's mutex, to break it (tests of the refusal paths).
    friend struct testing::Peer;

private:
    EncoderGate(uint64_t epoch, encoder::PcmSender sender, EncoderGatePorts ports);

    uint64_t epoch_;
    const EncoderGatePorts ports_;
    BreakableMutex<Gate> gate_;
    std::condition_variable drained_;
    BreakableMutex<std::optional<encoder::PcmSender>> sender_;
    BreakableMutex<bool> abort_queued_;
};

}  // namespace tv::audio
