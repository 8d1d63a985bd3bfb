#pragma once
// Basic pieces of the microphone lifecycle engine: operation ids, the timing
// table, the clock and the thread spawner, and the ports through which the
// engine reaches the audio device, the PCM bridge, the encoder and the disk.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pcm/bridge.hpp"
#include "platform/clock.hpp"

namespace tv::mic::lifecycle {

// Operation identifier; its debug text is "OpId(n)".
using OpId = std::uint64_t;
std::string op_id_debug(OpId op);

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Times in milliseconds, except the registry capacity (a count).
struct Timings {
    std::uint64_t first_observation_ms = 250;
    std::uint64_t lease_wait_ms = 2000;
    std::uint64_t drain_wait_ms = 2000;
    std::uint64_t build_deadline_ms = 30000;
    std::uint64_t join_deadline_ms = 5000;
    std::uint64_t finalizer_deadline_ms = 30000;
    std::uint64_t watchdog_tick_ms = 1000;
    std::uint64_t heartbeat_max_age_ms = 5000;
    std::uint64_t liveness_probe_ms = 250;
    std::uint64_t registry_capacity = 3;
};

// The clock of every deadline and age; the engine reads it in whole
// milliseconds (platform::now_millis).
using platform::Clock;

// A started thread. The engine detaches its workers; only the watchdog's own
// thread is joined (when the context goes away). An empty handle stands for a
// job that was accepted without a thread (test spawners).
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::thread t) : thread_(std::move(t)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& o) noexcept {
        detach();
        thread_ = std::move(o.thread_);
        return *this;
    }
    ~JoinHandle() { detach(); }
    void detach() noexcept {
        if (thread_.joinable()) thread_.detach();
    }
    void join() noexcept {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        else detach();
    }

private:
    std::thread thread_;
};

using Job = std::move_only_function<void()>;

class Spawn {
public:
    virtual ~Spawn() = default;
    // Starts a named thread running `job`; none when the system refuses the
    // thread, in which case the job is dropped without running.
    virtual std::optional<JoinHandle> spawn(std::string name, Job job) = 0;
};

// Named threads of the program's one starter (platform/thread_starter.hpp), with
// the default stack size.
class ThreadSpawner final : public Spawn {
public:
    std::optional<JoinHandle> spawn(std::string name, Job job) override;
};

// Canonical path and fingerprint ("unix:{dev}:{ino}") of an artifact. Without a
// fingerprint the identity is weak: nothing is verified or deleted through it.
struct ArtifactIdentity {
    std::filesystem::path canonical_path;
    std::optional<std::string> fingerprint;
    bool operator==(const ArtifactIdentity&) const = default;
};

using RetainedArtifactId = std::uint64_t;
std::string retained_id_debug(RetainedArtifactId id);

// Error of artifact creation and cleanup.
struct ArtifactSetupError {
    enum class Kind : std::uint8_t { Failed, NoCleanupSlot, Quarantined };
    Kind kind = Kind::Failed;
    std::string message;
    RetainedArtifactId retained_id = 0;
    std::string display() const;
    static ArtifactSetupError failed(std::string m) { return {Kind::Failed, std::move(m), 0}; }
};

// ---- ports ----

class NativeStream {
public:
    virtual ~NativeStream() = default;
    // Stops the running stream and releases the device. Called once, on a
    // disposal thread; the stream is destroyed afterwards.
    virtual std::expected<void, std::string> shutdown() = 0;
};

struct BuildError {
    std::string message;
    bool clean = true;  // nothing of the device was left open
};

class Hardware {
public:
    virtual ~Hardware() = default;
    // Opens and starts an input stream (capture: a recording; else the level monitor).
    virtual std::expected<std::unique_ptr<NativeStream>, BuildError> build(bool capture) = 0;
};

using pcm::DrainSource;

struct StopSummary;

class Finalizer {
public:
    virtual ~Finalizer() = default;
    // finish and abort are called at most once, and the finalizer is dropped after.
    virtual StopSummary finish() = 0;
    virtual std::optional<ArtifactIdentity> abort() = 0;
    virtual std::optional<std::string> canonical_path() = 0;
    virtual std::optional<ArtifactIdentity> artifact_identity() = 0;
};

class ArtifactStore {
public:
    virtual ~ArtifactStore() = default;
    virtual std::expected<void, std::string> delete_and_verify_absent(const ArtifactIdentity& identity) = 0;
    virtual std::expected<void, std::string> verify_present(const ArtifactIdentity& identity) = 0;
};

class RetainedArtifactEvidence {
public:
    virtual ~RetainedArtifactEvidence() = default;
    virtual std::filesystem::path path() = 0;
    virtual std::optional<std::string> fingerprint() = 0;
    virtual bool still_resolves() = 0;
    virtual bool reclaim() = 0;
};

class CleanupSlotBacking {
public:
    virtual ~CleanupSlotBacking() = default;
    // Each consumes the backing (the caller drops it afterwards).
    virtual RetainedArtifactId quarantine(std::unique_ptr<RetainedArtifactEvidence> evidence) = 0;
    virtual void release() = 0;
};

// A reserved place in a quarantine ledger. Dropping it gives the place back.
class ArtifactCleanupSlot {
public:
    ArtifactCleanupSlot() = default;
    explicit ArtifactCleanupSlot(std::unique_ptr<CleanupSlotBacking> b) : backing_(std::move(b)) {}
    ArtifactCleanupSlot(ArtifactCleanupSlot&&) noexcept = default;
    ArtifactCleanupSlot& operator=(ArtifactCleanupSlot&& o) noexcept {
        release();
        backing_ = std::move(o.backing_);
        return *this;
    }
    ~ArtifactCleanupSlot() { release(); }
    bool has_backing() const { return backing_ != nullptr; }
    RetainedArtifactId quarantine(std::unique_ptr<RetainedArtifactEvidence> evidence) {
        auto b = std::move(backing_);
        return b->quarantine(std::move(evidence));
    }
    void release() noexcept {
        if (auto b = std::move(backing_)) b->release();
    }

private:
    std::unique_ptr<CleanupSlotBacking> backing_;
};

class ArtifactQuarantine {
public:
    virtual ~ArtifactQuarantine() = default;
    virtual std::optional<ArtifactCleanupSlot> reserve_cleanup() = 0;
    virtual std::optional<bool> reclaim_retained() = 0;
};

// The one-time record of whether a construction created its artifact file.
class SessionConstruction {
public:
    enum class State : std::uint8_t { Pending, NeverCreated, Created };
    void deposit_never_created();
    void mark_created();
    State state();

private:
    std::mutex mu_;
    State state_ = State::Pending;
};

// The right to report the construction's artifact as created. Dropping a
// permit that still holds its share reports "never created".
class ArtifactCreationPermit {
public:
    ArtifactCreationPermit() = default;
    explicit ArtifactCreationPermit(std::shared_ptr<SessionConstruction> c) : construction_(std::move(c)) {}
    ArtifactCreationPermit(ArtifactCreationPermit&&) noexcept = default;
    ArtifactCreationPermit& operator=(ArtifactCreationPermit&& o) noexcept {
        reset();
        construction_ = std::move(o.construction_);
        return *this;
    }
    ~ArtifactCreationPermit() { reset(); }
    // Pending -> Created; consumes the permit.
    void into_created() {
        if (auto c = std::move(construction_)) c->mark_created();
    }
    void deposit_never_created() { reset(); }

private:
    void reset() noexcept {
        if (auto c = std::move(construction_)) c->deposit_never_created();
    }
    std::shared_ptr<SessionConstruction> construction_;
};

}  // namespace tv::mic::lifecycle
