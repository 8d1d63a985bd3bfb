/*
 * Assembles the context that constructions run in and decides whether it can still accept work.
 * Creation fills each missing option with a default, gives the coordinator, registry and clock to
 * the watchdog, and starts the watchdog on the context's own spawner. Before admitting new work,
 * the construct functions ask the context whether the hardware is wedged or the watchdog has
 * stopped responding. Destroying the context stops the watchdog.
 */
#include "mic/lifecycle_context.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/thread_starter.hpp"

namespace tv::mic::lifecycle {

std::optional<JoinHandle> ThreadSpawner::spawn(std::string name, Job job) {
    auto thread = platform::start_named_thread(std::move(name), std::move(job));
    // An empty result means no thread was started, so the caller has to run or give up the job
    // itself.
    if (!thread) return std::nullopt;
    return JoinHandle(std::move(*thread));
}

// Moves the parts out of the caller's options, so whatever create still needs from them must be
// read beforehand, as it does with start_watchdog.
Ctx::Ctx(CtxOptions& o, std::shared_ptr<Clock> clk, std::shared_ptr<HardwareCoordinator> coord,
         std::shared_ptr<Registry> reg, std::shared_ptr<WatchdogMonitor> wd)
    : coordinator(std::move(coord)),
      registry(std::move(reg)),
      watchdog(std::move(wd)),
      clock(std::move(clk)),
      store(std::move(o.store)),
      spawner(o.spawner ? std::move(o.spawner) : std::make_shared<ThreadSpawner>()),
      timings(o.timings),
      finalizer_factory(o.finalizer_factory ? std::move(o.finalizer_factory) : default_finalizer_factory()),
      bridge_factory(o.bridge_factory ? std::move(o.bridge_factory) : default_bridge_factory()),
      step_hook(std::move(o.step_hook)) {}

std::shared_ptr<Ctx> Ctx::create(CtxOptions o) {
    auto clk = o.clock ? o.clock : std::shared_ptr<Clock>(std::make_shared<platform::SteadyClock>());
    auto coord = o.coordinator ? o.coordinator : std::make_shared<HardwareCoordinator>(clk);
    auto reg = std::make_shared<Registry>(o.timings.registry_capacity);
    auto wd = std::make_shared<WatchdogMonitor>(coord, reg, clk, o.timings);
    const bool start = o.start_watchdog;
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<Ctx> ctx(new Ctx(o, clk, coord, reg, wd));
    if (start && !ctx->watchdog->start(*ctx->spawner)) throw std::runtime_error("spawn watchdog");
    return ctx;
}

Ctx::~Ctx() { watchdog->stop(); }

bool Ctx::wedged_or_dead() {
    if (coordinator->is_wedged()) return true;
    if (!watchdog->running()) {
        watchdog->fire_past_due();
        return true;
    }
    const std::uint64_t now = platform::now_millis(*clock);
    const std::uint64_t hb = watchdog->heartbeat();
    // Clamped at zero because the heartbeat may be newer than the time just read: now 5,000 and
    // heartbeat 5,010 give age 0, not a huge unsigned number.
    const std::uint64_t age = now > hb ? now - hb : 0;
    if (age <= timings.heartbeat_max_age_ms) return false;
    const std::uint64_t ticks = watchdog->ticks();
    watchdog->wake();
    // The probe is timed on the real steady clock, so an injected clock that stands still cannot
    // make the loop endless.
    const auto probe_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.liveness_probe_ms);
    for (;;) {
        // Checked before the time limit, so a tick that lands during the last sleep still counts
        // as alive.
        if (watchdog->ticks() > ticks) return false;
        if (!watchdog->running() || std::chrono::steady_clock::now() >= probe_deadline) {
            // With the watchdog unresponsive, the overdue deadlines are fired from the calling
            // thread.
            watchdog->fire_past_due();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::shared_ptr<Ctx> process_ctx(std::shared_ptr<ArtifactStore> store) {
    // Initialisation of a local static is thread-safe. If create throws, the static stays
    // uninitialised and the next call tries again with its own store.
    static const std::shared_ptr<Ctx> ctx = [&] {
        CtxOptions o;
        o.store = std::move(store);
        o.coordinator = hardware_coordinator();
        return Ctx::create(std::move(o));
    }();
    return ctx;
}

}  // namespace tv::mic::lifecycle
