#include "pcm/bridge.hpp"

#include <boost/lockfree/spsc_queue.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/caught_failure.hpp"
#include "platform/log.hpp"
#include "platform/thread_starter.hpp"

namespace tv::pcm {

namespace detail {

struct Buffer {
    float* data = nullptr;  // a stretch of the rings' sample block
    size_t capacity = 0;
    size_t len = 0;
    Buffer* next_free = nullptr;
};

// The free buffers, last given back first out: the capture keeps reusing the
// few buffers that were just forwarded, so only their pages of the sample
// block take memory, not those of every buffer in turn. One thread gives back
// (the forwarding thread), one takes (the producer); the taker is the only one
// that removes, so a buffer it reads as the top cannot be taken and given back
// meanwhile. Lock-free on both sides, no allocation.
class FreeStack {
public:
    void give_back(Buffer* b) noexcept {
        Buffer* top = top_.load(std::memory_order_relaxed);
        do {
            b->next_free = top;
        } while (!top_.compare_exchange_weak(top, b, std::memory_order_release, std::memory_order_relaxed));
    }
    Buffer* take() noexcept {
        Buffer* top = top_.load(std::memory_order_acquire);
        while (top &&
               !top_.compare_exchange_weak(top, top->next_free, std::memory_order_acquire, std::memory_order_acquire)) {
        }
        return top;
    }

private:
    std::atomic<Buffer*> top_{nullptr};
};

// The ring of filled buffers, the free buffers, and the buffers themselves.
// The buffers are owned here; the ring and the stack carry pointers. Their
// samples lie in one block, left unwritten: a page of it takes memory only once
// a chunk is copied into it.
struct Rings {
    explicit Rings(size_t count) : filled(count) {}
    std::unique_ptr<float[]> samples;
    std::vector<std::unique_ptr<Buffer>> storage;
    boost::lockfree::spsc_queue<Buffer*> filled;  // producer -> forwarding thread
    FreeStack free;                               // forwarding thread -> producer
    std::atomic<bool> producer_present{true};
};

// Wakes the forwarding thread out of its park.
struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    void wake() {
        {
            std::lock_guard lk(mu);
            woken = true;
        }
        cv.notify_all();
    }
    template <class Pred>
    void park(std::chrono::nanoseconds interval, Pred still_idle) {
        std::unique_lock lk(mu);
        if (!woken && still_idle()) cv.wait_for(lk, interval, [&] { return woken || !still_idle(); });
        woken = false;
    }
};

}  // namespace detail

using detail::Buffer;

bool BridgeIntegrity::operator==(const BridgeIntegrity& o) const noexcept {
    return breached == o.breached && producer_abandoned == o.producer_abandoned &&
           dropped_messages == o.dropped_messages && dropped_samples == o.dropped_samples &&
           ring_full_drops == o.ring_full_drops && over_cap_drops == o.over_cap_drops &&
           short_buffer_drops == o.short_buffer_drops && forwarded_samples == o.forwarded_samples &&
           offered_samples == o.offered_samples && first_drop_sample_ix == o.first_drop_sample_ix &&
           ingest_samples == o.ingest_samples && nonzero_samples == o.nonzero_samples &&
           std::bit_cast<uint32_t>(peak) == std::bit_cast<uint32_t>(o.peak);
}

void BridgeShared::signal_finished() {
    {
        std::lock_guard lk(finished_mu);
        finished = true;
    }
    finished_cv.notify_all();
}

BridgeIntegrity BridgeShared::integrity() const {
    BridgeIntegrity i;
    const bool over = overflowed.load();
    i.producer_abandoned = producer_abandoned.load();
    i.breached = over || i.producer_abandoned;
    i.dropped_messages = dropped_messages.load();
    i.dropped_samples = dropped_samples.load();
    i.ring_full_drops = ring_full_drops.load();
    i.over_cap_drops = over_cap_drops.load();
    i.short_buffer_drops = short_buffer_drops.load();
    i.forwarded_samples = forwarded_samples.load();
    i.offered_samples = offered_samples.load();
    const uint64_t first = first_drop_sample_ix.load();
    if (first != kNoDrop) i.first_drop_sample_ix = first;
    i.ingest_samples = i.offered_samples;
    i.nonzero_samples = nonzero_samples.load();
    i.peak = std::bit_cast<float>(peak_bits.load());
    return i;
}

// ---------------------------------------------------------------------------
// Chunk statistics: how many samples are not 0.0 (a NaN is not) and the largest
// finite magnitude, computed in the same pass that copies the chunk into its
// buffer (dst may be null for a chunk that is dropped).

namespace {

// Counters with a single writer: no locked instruction needed.
inline void bump(std::atomic<uint64_t>& a, uint64_t n) noexcept {
    a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

struct ChunkStats {
    uint64_t nonzero = 0;
    float peak = 0.0f;
};

ChunkStats scan_scalar(const float* p, size_t n, float* dst) {
    ChunkStats st;
    for (size_t i = 0; i < n; ++i) {
        const float v = p[i];
        if (dst) dst[i] = v;
        if (v != 0.0f) ++st.nonzero;
        if (std::isfinite(v)) st.peak = std::max(st.peak, std::fabs(v));
    }
    return st;
}

#if defined(__x86_64__)
// One vector pass for every lane count, in the compiler's vector types: the
// caller's target decides the instructions (SSE2 for 4 lanes, AVX2 for 8), since
// the pass is inlined into it. The pass takes the maximum of every magnitude; an
// infinity (rare) wins there, and only then is the chunk scanned again for its
// largest finite value. The maximum keeps the running peak when a magnitude is a
// NaN (the comparison is false), so NaNs never count; a NaN is not 0.0.
template <size_t Lanes>
struct LaneTypes {
    typedef float Floats __attribute__((vector_size(Lanes * sizeof(float))));
    typedef int32_t Ints __attribute__((vector_size(Lanes * sizeof(int32_t))));
};

template <size_t Lanes>
[[gnu::always_inline]] inline ChunkStats scan_lanes(const float* p, size_t n, float* dst) {
    using Floats = typename LaneTypes<Lanes>::Floats;
    using Ints = typename LaneTypes<Lanes>::Ints;
    const Floats zero{};
    Ints count{};
    Floats peak{};
    size_t i = 0;
    for (; i + Lanes <= n; i += Lanes) {
        Floats v;
        std::memcpy(&v, p + i, sizeof v);
        if (dst) std::memcpy(dst + i, &v, sizeof v);
        count -= v != zero;
        const Floats mag = reinterpret_cast<Floats>(reinterpret_cast<Ints>(v) & 0x7fffffff);
        peak = mag > peak ? mag : peak;
    }
    ChunkStats st = scan_scalar(p + i, n - i, dst ? dst + i : nullptr);
    for (size_t k = 0; k < Lanes; ++k) {
        st.nonzero += static_cast<uint32_t>(count[k]);
        st.peak = std::max(st.peak, peak[k]);
    }
    return st;
}

ChunkStats scan_sse2(const float* p, size_t n, float* dst) { return scan_lanes<4>(p, n, dst); }

__attribute__((target("avx2"))) ChunkStats scan_avx2(const float* p, size_t n, float* dst) {
    return scan_lanes<8>(p, n, dst);
}

using ScanFn = ChunkStats (*)(const float*, size_t, float*);
const ScanFn kScan = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? scan_avx2 : scan_sse2;
}();
#else
const auto kScan = scan_scalar;
#endif

ChunkStats scan(const float* p, size_t n, float* dst) {
    ChunkStats st = kScan(p, n, dst);
    if (st.peak == std::numeric_limits<float>::infinity()) {
        st.peak = 0.0f;  // an infinity is not a peak: find the largest finite value
        for (size_t i = 0; i < n; ++i)
            if (std::isfinite(p[i])) st.peak = std::max(st.peak, std::fabs(p[i]));
    }
    return st;
}

}  // namespace

// ---------------------------------------------------------------------------
// Producer

PcmProducer::PcmProducer(std::shared_ptr<detail::Rings> rings, std::shared_ptr<BridgeShared> shared)
    : rings_(std::move(rings)), shared_(std::move(shared)) {}

PcmProducer::PcmProducer(PcmProducer&& o) noexcept
    : rings_(std::move(o.rings_)), shared_(std::move(o.shared_)), spare_(std::exchange(o.spare_, nullptr)) {}

PcmProducer& PcmProducer::operator=(PcmProducer&& o) noexcept {
    if (this != &o) {
        release();
        rings_ = std::move(o.rings_);
        shared_ = std::move(o.shared_);
        spare_ = std::exchange(o.spare_, nullptr);
    }
    return *this;
}

PcmProducer::~PcmProducer() { release(); }

void PcmProducer::release() noexcept {
    if (rings_) {
        // The spare buffer stays owned by the rings' storage.
        spare_ = nullptr;
        rings_->producer_present.store(false, std::memory_order_release);
        rings_.reset();
    }
    shared_.reset();
}

void PcmProducer::drop(uint64_t ix, uint64_t n, std::atomic<uint64_t>& reason) noexcept {
    auto& s = *shared_;
    bump(s.dropped_messages, 1);
    bump(s.dropped_samples, n);
    bump(reason, 1);
    uint64_t none = kNoDrop;
    s.first_drop_sample_ix.compare_exchange_strong(none, ix);
    s.overflowed.store(true);
}

void PcmProducer::offer_chunk(std::span<const float> samples) noexcept {
    if (!rings_ || samples.empty()) return;
    auto& s = *shared_;
    const uint64_t n = samples.size();
    const uint64_t ix = s.offered_samples.load(std::memory_order_relaxed);
    s.offered_samples.store(ix + n, std::memory_order_release);

    // The statistics cover dropped chunks too; a chunk that gets a buffer is
    // scanned while it is copied.
    auto note = [&](const ChunkStats& st) {
        if (st.nonzero == 0) return;
        bump(s.nonzero_samples, st.nonzero);
        const uint32_t bits = std::bit_cast<uint32_t>(st.peak);
        if (bits > s.peak_bits.load(std::memory_order_relaxed)) s.peak_bits.store(bits, std::memory_order_relaxed);
    };
    auto drop_scanned = [&](std::atomic<uint64_t>& reason) {
        note(scan(samples.data(), n, nullptr));
        drop(ix, n, reason);
    };

    const uint64_t pending = s.pending_samples.load();
    const uint64_t after = pending > UINT64_MAX - n ? UINT64_MAX : pending + n;
    if (after > s.pending_cap) return drop_scanned(s.over_cap_drops);

    Buffer* b = std::exchange(spare_, nullptr);
    if (!b) b = rings_->free.take();
    if (!b) return drop_scanned(s.ring_full_drops);
    if (n > b->capacity) {
        spare_ = b;
        return drop_scanned(s.short_buffer_drops);
    }
    note(scan(samples.data(), n, b->data));
    b->len = n;
    s.pending_samples.fetch_add(n);
    if (!rings_->filled.push(b)) {
        s.pending_samples.fetch_sub(n);
        b->len = 0;
        spare_ = b;
        return drop(ix, n, s.ring_full_drops);
    }
}

// ---------------------------------------------------------------------------
// Arm and drain

ForwardingArm::ForwardingArm(std::shared_ptr<ArmSlot> slot, std::shared_ptr<detail::Waker> waker)
    : slot_(std::move(slot)), waker_(std::move(waker)) {}

void ForwardingArm::set_sender(encoder::PcmSender sender) {
    if (!slot_) return;  // already fired
    std::optional<encoder::PcmSender> old;
    {
        std::lock_guard lk(slot_->mu);
        old = std::exchange(slot_->sender, std::move(sender));
    }
}

void ForwardingArm::fire() && {
    auto slot = std::move(slot_);
    auto waker = std::move(waker_);
    if (!slot) return;
    slot->fired.store(true, std::memory_order_release);
    waker->wake();
}

BridgeDrain::BridgeDrain(std::shared_ptr<BridgeShared> shared, std::shared_ptr<detail::Waker> waker)
    : shared_(std::move(shared)), waker_(std::move(waker)) {}

void BridgeDrain::seal() {
    shared_->sealed.store(true, std::memory_order_release);
    waker_->wake();
}

bool BridgeDrain::wait_drained(uint64_t timeout_ms) {
    std::unique_lock lk(shared_->finished_mu);
    if (shared_->finished) return true;
    shared_->finished_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return shared_->finished; });
    return shared_->finished;
}

BridgeIntegrity BridgeDrain::integrity() { return shared_->integrity(); }

// ---------------------------------------------------------------------------
// Forwarding thread

namespace {

void drain_into(detail::Rings& rings, BridgeShared& s, const encoder::PcmSender& sender) {
    Buffer* b = nullptr;
    while (rings.filled.pop(b)) {
        const size_t n = b->len;
        s.pending_samples.fetch_sub(n);
        bump(s.forwarded_samples, n);
        encoder::PcmMessage m{encoder::PcmMessage::Samples{std::vector<float>(b->data, b->data + n)}};
        (void)sender.send(std::move(m));  // a gone encoder loses them; they stay counted
        b->len = 0;
        rings.free.give_back(b);
    }
}

bool producer_gone(const detail::Rings& r) { return !r.producer_present.load(std::memory_order_acquire); }

// The worker takes its share of the rings and the shared state over and lets go
// of it when it returns, not when the thread's callable is destroyed.
// NOLINTBEGIN(performance-unnecessary-value-param): ownership is handed over on purpose
void forwarding_worker(std::shared_ptr<detail::Rings> rings, std::shared_ptr<BridgeShared> shared,
                       std::shared_ptr<ArmSlot> slot, std::shared_ptr<detail::Waker> waker,
                       std::chrono::nanoseconds park) {
    // NOLINTEND(performance-unnecessary-value-param)
    auto& r = *rings;
    auto& s = *shared;
    auto sealed = [&] { return s.sealed.load(std::memory_order_acquire); };
    auto fired = [&] { return slot->fired.load(std::memory_order_acquire); };
    auto abandon_unless_expected = [&] {
        if (!s.close_expected.load(std::memory_order_acquire)) s.producer_abandoned.store(true);
    };
    auto discard = [&] {
        Buffer* b = nullptr;
        while (r.filled.pop(b)) b->len = 0;  // never sent, never counted
        s.signal_finished();
    };

    // Waiting to be armed.
    std::optional<encoder::PcmSender> sender;
    for (;;) {
        if (fired()) {
            std::lock_guard lk(slot->mu);
            sender = std::exchange(slot->sender, std::nullopt);
            break;
        }
        if (sealed()) return discard();
        if (producer_gone(r)) {
            abandon_unless_expected();
            return discard();
        }
        waker->park(park, [&] { return !fired() && !sealed() && !producer_gone(r); });
    }
    if (!sender) return discard();

    // Forwarding.
    for (;;) {
        drain_into(r, s, *sender);
        if (sealed()) {
            drain_into(r, s, *sender);
            if (r.filled.read_available() == 0) break;
            continue;
        }
        if (producer_gone(r)) {
            drain_into(r, s, *sender);
            abandon_unless_expected();
            break;
        }
        waker->park(park, [&] { return r.filled.read_available() == 0 && !sealed() && !producer_gone(r); });
    }
    // Finishing.
    sender.reset();
    s.signal_finished();
}

}  // namespace

std::expected<PcmBridge, std::string> PcmBridge::create(const BridgeParams& p) {
    const size_t count = std::max<size_t>(1, p.buffer_count);
    const size_t capacity = std::max<size_t>(1, p.buffer_capacity);
    auto rings = std::make_shared<detail::Rings>(count);
    rings->samples = std::make_unique_for_overwrite<float[]>(count * capacity);
    rings->storage.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        auto b = std::make_unique<Buffer>();
        b->data = rings->samples.get() + i * capacity;
        b->capacity = capacity;
        rings->free.give_back(b.get());
        rings->storage.push_back(std::move(b));
    }
    auto shared = std::make_shared<BridgeShared>();
    shared->pending_cap = p.pending_cap;
    auto slot = std::make_shared<ArmSlot>();
    auto waker = std::make_shared<detail::Waker>();

    PcmBridge bridge;
    auto forwarder =
        platform::start_named_thread("mic-fwd", [rings, shared, slot, waker, park = p.park_interval]() mutable {
            try {
                forwarding_worker(std::move(rings), std::move(shared), std::move(slot), std::move(waker), park);
            } catch (const std::exception& e) {
                platform::stderr_line(std::string("mic-fwd failed: ") + e.what());
                platform::report_caught_failure("mic-fwd");
            } catch (...) {
                platform::stderr_line("mic-fwd failed");
                platform::report_caught_failure("mic-fwd");
            }
        });
    if (!forwarder) return std::unexpected("failed to spawn forwarding worker: " + forwarder.error());
    bridge.forwarder = std::move(*forwarder);
    bridge.producer.emplace(rings, shared);
    bridge.drain = std::make_unique<BridgeDrain>(shared, waker);
    bridge.arm.emplace(slot, waker);
    return bridge;
}

PcmBridge::~PcmBridge() {
    if (forwarder.joinable()) forwarder.detach();
}

}  // namespace tv::pcm
