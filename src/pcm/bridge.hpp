#pragma once
// The PCM bridge of one recording: the capture callback copies each chunk into one
// of a fixed set of preallocated buffers and queues it on a single-producer ring;
// the "mic-fwd" thread sends the samples to the encoder and gives the buffers back
// to a stack of free ones, which the callback takes the last given back from. The
// callback side never allocates and never waits: whatever
// cannot be queued is dropped whole and counted.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "encoder/pipeline.hpp"

namespace tv::pcm {

inline constexpr size_t kBufferCount = 256;
inline constexpr size_t kBufferCapacity = 4800;   // 100 ms at 48 kHz
inline constexpr uint64_t kPendingCap = 192'000;  // 4 s at 48 kHz
inline constexpr std::chrono::nanoseconds kParkInterval = std::chrono::milliseconds(5);
inline constexpr uint64_t kNoDrop = ~uint64_t{0};

// A snapshot of the bridge's counters.
struct BridgeIntegrity {
    bool breached = false;
    bool producer_abandoned = false;
    uint64_t dropped_messages = 0;
    uint64_t dropped_samples = 0;
    uint64_t ring_full_drops = 0;
    uint64_t over_cap_drops = 0;
    uint64_t short_buffer_drops = 0;
    uint64_t forwarded_samples = 0;
    uint64_t offered_samples = 0;
    std::optional<uint64_t> first_drop_sample_ix;
    uint64_t ingest_samples = 0;
    uint64_t nonzero_samples = 0;
    float peak = 0.0f;
    // Equal field by field, the peak by its bit pattern.
    bool operator==(const BridgeIntegrity& o) const noexcept;
};

namespace detail {
struct Buffer;
struct Rings;
struct Waker;
}  // namespace detail

// Counters and flags shared by the producer, the forwarding thread and the drain.
struct BridgeShared {
    std::mutex finished_mu;
    bool finished = false;
    std::condition_variable finished_cv;

    // Written by the producer alone (single writer: plain load and store).
    alignas(64) std::atomic<uint64_t> offered_samples{0};  // also the index of the next sample
    std::atomic<uint64_t> nonzero_samples{0};
    std::atomic<uint32_t> peak_bits{0};
    std::atomic<uint64_t> dropped_messages{0};
    std::atomic<uint64_t> dropped_samples{0};
    std::atomic<uint64_t> ring_full_drops{0};
    std::atomic<uint64_t> over_cap_drops{0};
    std::atomic<uint64_t> short_buffer_drops{0};
    std::atomic<uint64_t> first_drop_sample_ix{kNoDrop};
    uint64_t pending_cap = kPendingCap;
    // Added to by the producer, taken from by the forwarding thread.
    alignas(64) std::atomic<uint64_t> pending_samples{0};
    // Written by the forwarding thread alone.
    alignas(64) std::atomic<uint64_t> forwarded_samples{0};
    alignas(64) std::atomic<bool> sealed{false};
    std::atomic<bool> close_expected{false};
    std::atomic<bool> overflowed{false};
    std::atomic<bool> producer_abandoned{false};

    // Sets finished and wakes every waiter.
    void signal_finished();
    BridgeIntegrity integrity() const;
    // Set by the lifecycle before it lets the producer go in an orderly way: the
    // producer's disappearance then does not count as abandonment.
    void set_close_expected() { close_expected.store(true, std::memory_order_release); }
};

// The callback's end of the bridge. Used by one thread at a time; releasing it
// (destruction) tells the forwarding thread that no more samples will come.
class PcmProducer {
public:
    PcmProducer(std::shared_ptr<detail::Rings> rings, std::shared_ptr<BridgeShared> shared);
    PcmProducer(PcmProducer&& o) noexcept;
    PcmProducer& operator=(PcmProducer&& o) noexcept;
    PcmProducer(const PcmProducer&) = delete;
    PcmProducer& operator=(const PcmProducer&) = delete;
    ~PcmProducer();

    // Queues one chunk (1 to 4800 samples) or drops and counts it. Never allocates,
    // never waits.
    void offer_chunk(std::span<const float> samples) noexcept;

    const std::shared_ptr<BridgeShared>& shared() const { return shared_; }

private:
    void drop(uint64_t ix, uint64_t n, std::atomic<uint64_t>& reason) noexcept;
    void release() noexcept;
    std::shared_ptr<detail::Rings> rings_;
    std::shared_ptr<BridgeShared> shared_;
    detail::Buffer* spare_ = nullptr;
};

struct ArmSlot {
    std::mutex mu;
    std::optional<encoder::PcmSender> sender;
    std::atomic<bool> fired{false};
};

// Gives the forwarding thread its encoder sender and lets it start.
class ForwardingArm {
public:
    ForwardingArm(std::shared_ptr<ArmSlot> slot, std::shared_ptr<detail::Waker> waker);
    ForwardingArm(ForwardingArm&&) noexcept = default;
    ForwardingArm& operator=(ForwardingArm&&) noexcept = default;
    // Stores the sender, releasing one stored before.
    void set_sender(encoder::PcmSender sender);
    // Lets the thread start (with the stored sender, or discarding without one).
    // Consumes the arm.
    void fire() &&;

private:
    std::shared_ptr<ArmSlot> slot_;
    std::shared_ptr<detail::Waker> waker_;
};

// What the end of a recording needs of its bridge (tests stand in for it).
class DrainSource {
public:
    virtual ~DrainSource() = default;
    virtual void seal() = 0;
    virtual bool wait_drained(std::uint64_t timeout_ms) = 0;
    virtual BridgeIntegrity integrity() = 0;
};

// The bridge's drain at the end of a recording.
class BridgeDrain final : public DrainSource {
public:
    BridgeDrain(std::shared_ptr<BridgeShared> shared, std::shared_ptr<detail::Waker> waker);
    // The forwarding thread forwards what is queued and ends the first time it
    // finds the ring empty.
    void seal() override;
    // True when the forwarding thread has finished, at once or within timeout_ms.
    bool wait_drained(uint64_t timeout_ms) override;
    BridgeIntegrity integrity() override;
    const std::shared_ptr<BridgeShared>& shared() const { return shared_; }

private:
    std::shared_ptr<BridgeShared> shared_;
    std::shared_ptr<detail::Waker> waker_;
};

struct BridgeParams {
    size_t buffer_count = kBufferCount;
    size_t buffer_capacity = kBufferCapacity;
    uint64_t pending_cap = kPendingCap;
    std::chrono::nanoseconds park_interval = kParkInterval;
};

// One bridge per recording; its parts go separate ways (producer to the capture
// feed, drain to the terminal work, arm to the attach, thread to the plane).
class PcmBridge {
public:
    // Starts the "mic-fwd" thread. Error: "failed to spawn forwarding worker: {}".
    static std::expected<PcmBridge, std::string> create(const BridgeParams& params = {});

    PcmBridge(PcmBridge&&) noexcept = default;
    PcmBridge& operator=(PcmBridge&&) noexcept = default;
    // A thread never taken out is detached: it ends by itself once the producer is
    // gone (or the drain seals it).
    ~PcmBridge();

    std::optional<PcmProducer> producer;
    std::unique_ptr<BridgeDrain> drain;
    std::thread forwarder;
    std::optional<ForwardingArm> arm;

private:
    PcmBridge() = default;
};

}  // namespace tv::pcm
