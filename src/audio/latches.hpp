#pragma once
// Small objects through which a system-audio start, its stopper and its cleanup
// thread hand resources and results to each other: the cleanup transfer, the
// initialization latch, the terminal latch, the cleanup phase and the cleanup task.
// Each has its own breakable mutex; none of them stops the program when a holder
// failed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "audio/terminal_record.hpp"
#include "framework/waits.hpp"
#include "platform/breakable_mutex.hpp"
#include "platform/thread_starter.hpp"

namespace tv::audio {

using platform::BreakableMutex;

namespace testing {
struct Peer;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// A one-shot action that owns one resource (a parked pipeline or stream).
using ReleaseJob = std::function<void()>;

class CleanupTransfer {
public:
    // True when parked; false when it ran at once (transfer closed or broken).
    bool register_job(ReleaseJob job);
    // Closes the transfer and runs every parked job once, in order, outside the lock.
    void close_and_drain();
    // Reaches the mutex, to break it (tests of the refusal paths).
    friend struct testing::Peer;

private:
    std::atomic<bool> closed_{false};
    BreakableMutex<std::vector<ReleaseJob>> pending_;
};

class InitializationLatch {
public:
    bool reserve();
    void complete();
    bool wait_zero(SteadyTime deadline);
    bool wait_zero_forever();
    void cancel();  // sets the cancelled flag and wakes all waiters
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    uint64_t count();

private:
    BreakableMutex<uint64_t> count_;
    std::condition_variable cv_;
    std::atomic<bool> cancelled_{false};
};

class TerminalLatch {
public:
    void publish(SystemAudioStopResult result);
    std::optional<SystemAudioStopResult> wait_until(SteadyTime deadline);
    // The result if one was published (none when the mutex is broken); never waits.
    std::optional<SystemAudioStopResult> peek();
    // Happens once a result is published.
    framework::OnceEvent& published() { return published_; }

private:
    BreakableMutex<std::optional<SystemAudioStopResult>> result_;
    framework::OnceEvent published_;
};

enum class CleanupPhaseValue : uint8_t {
    Started = 0,
    InputClosed = 1,
    EncoderSettled = 2,
    Validating = 3,
    Complete = 4
};

using CleanupPhase = BreakableMutex<CleanupPhaseValue>;
using CleanupPhasePtr = std::shared_ptr<CleanupPhase>;

bool advance_cleanup_phase(CleanupPhase& phase, CleanupPhaseValue to);
void complete_cleanup_phase(CleanupPhase& phase);

// The work of one cleanup: takes the shared phase, answers the terminal result.
using CleanupJob = std::function<SystemAudioStopResult(CleanupPhase&)>;

// The handle of one cleanup thread ("system-audio-cleanup").
class CleanupTask {
public:
    using ThreadStarter = platform::ThreadStarter;

    // `after_end` runs on the thread after its end has been raised: whoever
    // waits for the result does not wait for it; join() does.
    static std::unique_ptr<CleanupTask> spawn_with(CleanupJob job, const ThreadStarter& starter = nullptr,
                                                   std::function<void()> after_end = nullptr);
    ~CleanupTask();

    std::optional<SystemAudioStopResult> try_result();
    std::optional<SystemAudioStopResult> wait_until(SteadyTime deadline);
    // Happens once the thread's body has ended, with or without a result.
    framework::OnceEvent& ended() { return shared_->ended; }
    bool requires_quarantine();
    // Waits for the thread (a thread that failed counts as ended), and so for its
    // `after_end`; discards the task.
    static void join(std::unique_ptr<CleanupTask> task);
    CleanupPhaseValue phase();
    CleanupPhase& phase_mutex() { return *phase_; }

private:
    struct ResultSlot {
        std::optional<SystemAudioStopResult> result;
        bool sent = false;
        bool ended = false;  // the thread body ended (with or without a result)
    };
    struct Shared {
        BreakableMutex<ResultSlot> slot;
        framework::OnceEvent ended;
        BreakableMutex<std::optional<CleanupJob>> job;
    };
    CleanupTask() = default;

    CleanupPhasePtr phase_;
    std::shared_ptr<Shared> shared_;
    BreakableMutex<std::optional<std::thread>> thread_;
    BreakableMutex<std::optional<CleanupJob>> unstarted_;
};

}  // namespace tv::audio
