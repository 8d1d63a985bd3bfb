#pragma once
// The lifecycle context: one per process in production (`process_ctx`), with
// its lease coordinator, registry, watchdog, clock, artifact store, spawner and
// timing table. Tests build their own contexts with injected parts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mic/lifecycle_core.hpp"
#include "mic/lifecycle_lease.hpp"
#include "mic/lifecycle_registry.hpp"
#include "mic/lifecycle_watchdog.hpp"

namespace tv::mic::lifecycle {

class SessionAuthority;
struct FinalizerFactoryPort;
struct BridgeFactoryPort;

using SessionId = std::string;

struct CtxOptions {
    std::shared_ptr<ArtifactStore> store;                     // required
    std::shared_ptr<Clock> clock;                             // default: a new platform::SteadyClock
    std::shared_ptr<Spawn> spawner;                           // default: ThreadSpawner
    std::shared_ptr<HardwareCoordinator> coordinator;         // default: a new coordinator on `clock`
    std::shared_ptr<FinalizerFactoryPort> finalizer_factory;  // default: the encoder's factory
    std::shared_ptr<BridgeFactoryPort> bridge_factory;        // default: the PCM bridge
    Timings timings{};
    // Called at named points of a construction ("before-install"); tests only.
    std::function<void(const char*)> step_hook;
    bool start_watchdog = true;  // false: tests drive the watchdog themselves
};

class Ctx : public std::enable_shared_from_this<Ctx> {
public:
    // Builds a context; throws std::runtime_error("spawn watchdog") when the
    // watchdog thread cannot be started.
    static std::shared_ptr<Ctx> create(CtxOptions options);
    ~Ctx();
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;

    std::shared_ptr<SessionAuthority> session_authority(const SessionId& key);
    OpId next_op_id() { return next_op_.fetch_add(1); }
    // Yes when new work must be refused with "restart required": the hardware
    // is wedged, or the watchdog is stopped or does not tick when probed.
    bool wedged_or_dead();

    const std::shared_ptr<HardwareCoordinator> coordinator;
    const std::shared_ptr<Registry> registry;
    const std::shared_ptr<WatchdogMonitor> watchdog;
    const std::shared_ptr<Clock> clock;
    const std::shared_ptr<ArtifactStore> store;
    const std::shared_ptr<Spawn> spawner;
    const Timings timings;
    const std::shared_ptr<FinalizerFactoryPort> finalizer_factory;
    const std::shared_ptr<BridgeFactoryPort> bridge_factory;
    const std::function<void(const char*)> step_hook;

    // The sessions map (its mutex is also taken by the terminal claim and cancel).
    std::mutex sessions_mu;
    std::map<SessionId, std::shared_ptr<SessionAuthority>> sessions;

private:
    Ctx(CtxOptions& o, std::shared_ptr<Clock> clock, std::shared_ptr<HardwareCoordinator> coordinator,
        std::shared_ptr<Registry> registry, std::shared_ptr<WatchdogMonitor> watchdog);
    std::atomic<OpId> next_op_{1};
};

// The process-wide context, created on the first call (with `store`); later
// calls return the same context and ignore their argument.
std::shared_ptr<Ctx> process_ctx(std::shared_ptr<ArtifactStore> store);

// Defaults when none is injected: the encoder's exclusive-artifact factory and the PCM bridge.
std::shared_ptr<FinalizerFactoryPort> default_finalizer_factory();
std::shared_ptr<BridgeFactoryPort> default_bridge_factory();

}  // namespace tv::mic::lifecycle
