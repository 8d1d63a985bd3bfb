/*
 * Lets a whole capture lifecycle run without a device, an encoder or forwarding threads. The fakes
 * that build something pass a shared script to what they build, so a test can steer the object and
 * read its counters after the lifecycle has taken or destroyed it. The finalizer and drain scripts
 * carry a mutex because their work may run on another thread, and their hooks are called outside
 * it so that they can call back into the lifecycle. The ports struct at the end joins the fakes
 * with figures that let a recording pass as kept.
 */
#pragma once
// Fakes of the construction's ports: hardware, finalizer and its factory, drain
// and bridge.
#include <functional>

#include "fakes.hpp"
#include "mic/lifecycle_session.hpp"

namespace tv::mic::testing {

class FakeHardware final : public Hardware {
public:
    // Shared by every stream built here, so the number of shutdowns and a blocked shutdown stay
    // within the test's reach once the lifecycle owns the stream.
    std::shared_ptr<FakeStream::Script> script = std::make_shared<FakeStream::Script>();
    std::function<void()> on_build;  // runs inside build
    std::optional<BuildError> error;
    bool throws = false;
    int builds = 0;
    std::expected<std::unique_ptr<NativeStream>, BuildError> build(bool) override {
        ++builds;
        // The hook comes first, so that a stop made in it lands while the build is under way. It
        // may also throw, which then counts as the build's failure. After it, throws takes
        // precedence over error.
        if (on_build) on_build();
        if (throws) throw std::runtime_error("device exploded");
        if (error) return std::unexpected(*error);
        return std::make_unique<FakeStream>(script);
    }
};

// What a fake finalizer answers and what happened to it.
struct FinalizerScript {
    std::mutex mu;
    StopSummary summary;
    // One value answers abort, canonical_path and artifact_identity; empty means that there is no
    // file to name.
    std::optional<ArtifactIdentity> identity = ArtifactIdentity{"/tmp/x/S-mic-0.webm", "unix:1:2"};
    bool finish_throws = false;
    bool abort_throws = false;
    bool identity_throws = false;
    // Read without the lock, so set it before the finalizer can be finished on another thread.
    std::function<void()> on_finish;
    int finishes = 0, aborts = 0, destroyed = 0;
};

class FakeFinalizer final : public RecordingFinalizer {
public:
    explicit FakeFinalizer(std::shared_ptr<FinalizerScript> s) : s_(std::move(s)) {}
    // The count tells a finalizer that was dropped from one that is kept in quarantine, which
    // leaves it at 0.
    ~FakeFinalizer() override {
        std::lock_guard lk(s_->mu);
        ++s_->destroyed;
    }
    StopSummary finish() override {
        // Called before the lock is taken, so the hook may request a cancel or touch this script.
        // If it throws, the call is not counted.
        if (s_->on_finish) s_->on_finish();
        std::lock_guard lk(s_->mu);
        // Counted before the scripted failure, so a finish that throws still shows up as one call.
        ++s_->finishes;
        if (s_->finish_throws) throw std::runtime_error("finish");
        return s_->summary;
    }
    std::optional<ArtifactIdentity> abort() override {
        std::lock_guard lk(s_->mu);
        ++s_->aborts;
        if (s_->abort_throws) throw std::runtime_error("abort");
        return s_->identity;
    }
    std::optional<std::string> canonical_path() override {
        std::lock_guard lk(s_->mu);
        if (!s_->identity) return std::nullopt;
        return s_->identity->canonical_path.string();
    }
    std::optional<ArtifactIdentity> artifact_identity() override {
        std::lock_guard lk(s_->mu);
        if (s_->identity_throws) throw std::runtime_error("identity");
        return s_->identity;
    }
    // No samples pass through the fake; what it claims to have recorded comes from the script's
    // summary alone.
    std::optional<encoder::PcmSender> clone_sender() override { return std::nullopt; }

private:
    std::shared_ptr<FinalizerScript> s_;
};

// Evidence of a file that still exists and cannot be reclaimed.
struct RetainedEvidence final : RetainedArtifactEvidence {
    std::filesystem::path path() override { return "/tmp/retained.webm"; }
    std::optional<std::string> fingerprint() override { return "unix:9:9"; }
    bool still_resolves() override { return true; }
    bool reclaim() override { return false; }
};

class FakeFinalizerFactory final : public FinalizerFactoryPort {
public:
    std::shared_ptr<FinalizerScript> script = std::make_shared<FinalizerScript>();
    std::optional<ArtifactSetupError> error;
    bool retain_evidence = false;  // the failed creation left a file in the ledger
    int creates = 0;
    std::optional<SessionConstruction::State> permit_state_seen;
    std::expected<std::unique_ptr<RecordingFinalizer>, ArtifactSetupError> create(
        std::shared_ptr<ArtifactQuarantine> quarantine, std::optional<ArtifactCreationPermit> permit,
        const encoder::EncoderConfig&, const std::string&) override {
        ++creates;
        // On this path the permit is left unused, and its destruction at the end of the call
        // records that no artifact was created.
        if (error) {
            if (retain_evidence) {
                // The slot is used unchecked, so the quarantine passed in must have room for one
                // cleanup.
                auto slot = quarantine->reserve_cleanup();
                slot->quarantine(std::make_unique<RetainedEvidence>());
            }
            return std::unexpected(*error);
        }
        // Has to happen before the return, because a permit destroyed unused would record
        // NeverCreated although a finalizer exists.
        if (permit) permit->into_created();
        return std::make_unique<FakeFinalizer>(script);
    }
};

struct DrainScript {
    std::mutex mu;
    // False plays a bridge whose samples never arrive in full.
    bool drains = true;
    int seals = 0;
    BridgeIntegrity integrity{};
    std::function<void()> on_seal;  // runs in seal(), unlocked
};

class FakeDrain final : public DrainSource {
public:
    explicit FakeDrain(std::shared_ptr<DrainScript> s) : s_(std::move(s)) {}
    void seal() override {
        {
            std::lock_guard lk(s_->mu);
            ++s_->seals;
        }
        // By now the seal is counted and the lock released, so the hook may take the lock itself
        // or look at the coordinator.
        if (s_->on_seal) s_->on_seal();
    }
    // Answers at once whatever the limit, so a drain that never finishes costs a test no time.
    bool wait_drained(std::uint64_t) override {
        std::lock_guard lk(s_->mu);
        return s_->drains;
    }
    BridgeIntegrity integrity() override {
        std::lock_guard lk(s_->mu);
        return s_->integrity;
    }

private:
    std::shared_ptr<DrainScript> s_;
};

class FakeBridgeFactory final : public BridgeFactoryPort {
public:
    std::shared_ptr<DrainScript> script = std::make_shared<DrainScript>();
    std::shared_ptr<BridgeShared> last_shared;
    bool fail = false;
    std::function<void()> on_create;  // runs inside create, after the artifact was made
    std::expected<BridgeParts, std::string> create() override {
        // The hook runs even when the creation is about to fail, which lets a test step in before
        // either result.
        if (on_create) on_create();
        if (fail) return std::unexpected(std::string("failed to spawn forwarding worker: no threads"));
        BridgeParts p;
        // The second reference keeps the shared part within reach after the parts have been handed
        // over.
        p.shared = last_shared = std::make_shared<BridgeShared>();
        p.drain = std::make_unique<FakeDrain>(script);
        return p;
    }
};

// Options of a lifecycle on fakes only: a fresh store, a manual clock, fake
// finalizers and bridges, tasks on `spawner`, and no watchdog thread.
inline CtxOptions fake_ctx_options(std::shared_ptr<ManualSpawner> spawner) {
    CtxOptions o;
    o.store = std::make_shared<FakeStore>();
    o.clock = std::make_shared<ManualClock>();
    o.spawner = std::move(spawner);
    o.finalizer_factory = std::make_shared<FakeFinalizerFactory>();
    o.bridge_factory = std::make_shared<FakeBridgeFactory>();
    // Deadlines then pass only when a test advances the clock and ticks the watchdog by hand.
    o.start_watchdog = false;
    return o;
}

// Every port of a lifecycle on fakes. The finalizer reports a second at 48 kHz
// of which `encoded_samples` were encoded, and the bridge that it forwarded all.
struct LifecyclePorts : ManualPorts {
    std::shared_ptr<FakeHardware> hw = std::make_shared<FakeHardware>();
    std::shared_ptr<FakeFinalizerFactory> factory = std::make_shared<FakeFinalizerFactory>();
    std::shared_ptr<FakeBridgeFactory> bridges = std::make_shared<FakeBridgeFactory>();
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();

    // Options of a lifecycle on these fakes, its first observation at once.
    CtxOptions fake_options(std::uint64_t encoded_samples) {
        // Call this before the context is created: it fills in the scripts and hands these very
        // fakes over, so the members stay the handles through which a test changes them later.
        factory->script->summary = StopSummary{tv::encoder::SignalStats{48000, encoded_samples, 0.5f},
                                               "/tmp/x/S-mic-0.webm",
                                               std::nullopt,
                                               48000,
                                               4000,
                                               false};
        // Equal to the summary's timeline of 48000 samples. A timeline even one sample longer than
        // what was forwarded makes the recording unverified.
        bridges->script->integrity.forwarded_samples = 48000;
        CtxOptions o = manual_options();
        o.store = store;
        o.finalizer_factory = factory;
        o.bridge_factory = bridges;
        o.timings.first_observation_ms = 0;
        return o;
    }
    // Fresh fakes (for tables of cases); the jobs the old spawner holds are dropped.
    void renew_ports() {
        // Must come before the assignment, which gives up only this struct's reference to the
        // spawner: a context that still holds the old one would keep its queued jobs alive.
        spawner->clear();
        *this = LifecyclePorts{};
    }
};

}  // namespace tv::mic::testing
