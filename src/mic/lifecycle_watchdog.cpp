/*
 * Holds a list of deadlines and, on a thread of its own, carries out the action of those that have
 * passed: wedge a generation at the coordinator, latch the registry, or run a callback.
 * Registering appends an entry under mu_, and disarming takes it out again by id or by generation.
 * Firing also takes entries out under mu_, so whichever comes first owns the entry and its action
 * runs at most once. The loop alternates a tick with a wait on cv_, and the two guards disarm
 * their own entry when destroyed.
 */
#include "mic/lifecycle_watchdog.hpp"

#include <chrono>

#include "platform/caught_failure.hpp"

namespace tv::mic::lifecycle {

const char* watchdog_kind_name(WatchdogKind kind) {
    switch (kind) {
        case WatchdogKind::Build: return "Build";
        case WatchdogKind::Join: return "Join";
        case WatchdogKind::Finalizer: return "Finalizer";
        case WatchdogKind::Attach: return "Attach";
    }
    return "Unknown";
}

std::string watchdog_fired_reason(WatchdogKind kind) {
    return std::string(watchdog_kind_name(kind)) + " watchdog fired";
}

// A moved-from guard has a null monitor_ and does nothing. Disarming does not wait for a callback
// that has already been taken out to fire, so that callback may still be running when this
// returns.
AttachDeadlineGuard::~AttachDeadlineGuard() {
    if (monitor_) monitor_->disarm_id(id_);
}

LongRunningGuard::~LongRunningGuard() {
    if (!monitor_) return;
    // The disarm succeeds only if the entry has not fired yet. With due 5000 and a drop at 5003
    // before the next tick, the overrun would go unnoticed, so the guard latches here itself. If
    // the tick came first, the disarm fails and the latch is not repeated.
    if (monitor_->disarm_long_running(id_) && platform::now_millis(*monitor_->clock()) >= due_)
        monitor_->registry()->latch_long_running();
}

// The heartbeat starts at the construction time, not at 0, so it does not look stale before the
// first tick. It reads clock_ because the parameter has been moved from by then.
WatchdogMonitor::WatchdogMonitor(std::shared_ptr<HardwareCoordinator> coordinator, std::shared_ptr<Registry> registry,
                                 std::shared_ptr<Clock> clock, Timings timings)
    : coordinator_(std::move(coordinator)),
      registry_(std::move(registry)),
      clock_(std::move(clock)),
      timings_(timings),
      heartbeat_(platform::now_millis(*clock_)) {}

bool WatchdogMonitor::start(Spawn& spawner) {
    auto self = shared_from_this();
    // The closure's shared_ptr keeps the monitor alive while the loop runs, and it is given up as
    // soon as the loop returns.
    auto handle = spawner.spawn("mic-watchdog", [self]() mutable {
        self->run_loop();
        self.reset();
    });
    if (!handle) return false;
    std::lock_guard lk(join_mu_);
    join_ = std::move(*handle);
    return true;
}

void WatchdogMonitor::stop() {
    {
        std::lock_guard lk(mu_);
        // Changed under mu_ so that the loop cannot miss it between testing running_ and going to
        // sleep.
        running_ = false;
    }
    cv_.notify_all();
    std::optional<JoinHandle> handle;
    {
        std::lock_guard lk(join_mu_);
        // The handle is moved out so the join happens without join_mu_ held; a second stop finds
        // no handle and skips the join.
        handle = std::move(join_);
        join_.reset();
    }
    if (handle) handle->join();
}

std::uint64_t WatchdogMonitor::append(DeadlineAction act, std::uint64_t generation, std::uint64_t due,
                                      WatchdogKind kind, bool wake) {
    const std::uint64_t id = next_id_.fetch_add(1);
    bool first = false;
    {
        std::lock_guard lk(mu_);
        first = deadlines_.empty();
        deadlines_.push_back(Deadline{std::move(act), id, generation, due, kind});
    }
    // With no deadline the thread sleeps until one comes: the first one wakes it.
    if (wake || first) cv_.notify_all();
    return id;
}

void WatchdogMonitor::register_deadline(std::uint64_t generation, WatchdogKind kind, std::uint64_t due) {
    append(action::WedgeHardware{}, generation, due, kind, false);
}

AttachDeadlineGuard WatchdogMonitor::register_attach(std::uint64_t generation, std::uint64_t due,
                                                     std::move_only_function<void()> callback) {
    const auto id = append(action::Callback{std::move(callback)}, generation, due, WatchdogKind::Attach, true);
    return AttachDeadlineGuard(shared_from_this(), id);
}

LongRunningGuard WatchdogMonitor::register_finalizer() {
    const std::uint64_t due = saturating_add(platform::now_millis(*clock_), timings_.finalizer_deadline_ms);
    const auto id = append(action::LatchLongRunning{}, 0, due, WatchdogKind::Finalizer, true);
    return LongRunningGuard(shared_from_this(), id, due);
}

void WatchdogMonitor::disarm(std::uint64_t generation) {
    // Declared outside the locked block so that removed entries, with whatever their callbacks
    // captured, are destroyed after mu_ is released. Finalizer entries carry generation 0, so
    // disarm(0) would take them too.
    std::vector<Deadline> removed;
    {
        std::lock_guard lk(mu_);
        std::vector<Deadline> kept;
        for (auto& d : deadlines_) (d.generation == generation ? removed : kept).push_back(std::move(d));
        deadlines_ = std::move(kept);
    }
}

// Returns true only if the entry was still waiting; false means it was fired, disarmed before or
// never existed.
bool WatchdogMonitor::remove_id(std::uint64_t id) {
    std::optional<Deadline> removed;
    {
        std::lock_guard lk(mu_);
        for (auto it = deadlines_.begin(); it != deadlines_.end(); ++it) {
            if (it->id == id) {
                removed.emplace(std::move(*it));
                deadlines_.erase(it);
                break;
            }
        }
    }
    return removed.has_value();
}

bool WatchdogMonitor::disarm_id(std::uint64_t id) { return remove_id(id); }
bool WatchdogMonitor::disarm_long_running(std::uint64_t id) { return remove_id(id); }

void WatchdogMonitor::fire_past_due() {
    const std::uint64_t now = platform::now_millis(*clock_);
    std::vector<Deadline> due;
    {
        std::lock_guard lk(mu_);
        std::vector<Deadline> kept;
        // A deadline equal to the current time counts as passed. Both lists keep the order of
        // registration.
        for (auto& d : deadlines_) (now >= d.due ? due : kept).push_back(std::move(d));
        deadlines_ = std::move(kept);
    }
    // The actions run without mu_, which is not recursive, so a callback may register or disarm
    // deadlines.
    for (auto& d : due) {
        if (std::holds_alternative<action::WedgeHardware>(d.action)) {
            coordinator_->wedge(d.generation, watchdog_fired_reason(d.kind));
        } else if (std::holds_alternative<action::LatchLongRunning>(d.action)) {
            registry_->latch_long_running();
        } else {
            auto& cb = std::get<action::Callback>(d.action);
            try {
                if (cb.run) cb.run();
            } catch (...) {
                // An exception must not leave the loop, or it would end the thread and skip the
                // remaining due entries.
                platform::report_caught_failure("mic-watchdog callback");
            }
        }
    }
}

void WatchdogMonitor::tick_once() {
    ticks_.fetch_add(1);
    // Stored before the actions run, so an action that hangs leaves the heartbeat standing at the
    // start of its tick.
    heartbeat_.store(platform::now_millis(*clock_));
    fire_past_due();
}

void WatchdogMonitor::run_loop() {
    // A period of 0 would make the timed wait return at once and the loop spin, so it becomes 1
    // ms.
    const std::uint64_t period = timings_.watchdog_tick_ms == 0 ? 1 : timings_.watchdog_tick_ms;
    for (;;) {
        tick_once();
        std::unique_lock lk(mu_);
        if (!running_) return;
        // Nothing to watch: no periodic wake-up. A new deadline, a caller's
        // liveness probe (wake) or stop ends the wait.
        if (deadlines_.empty()) cv_.wait(lk, [&] { return !running_ || woken_ || !deadlines_.empty(); });
        else if (!woken_) cv_.wait_for(lk, std::chrono::milliseconds(period));
        woken_ = false;
        if (!running_) return;
    }
}

bool WatchdogMonitor::running() {
    std::lock_guard lk(mu_);
    return running_;
}

std::size_t WatchdogMonitor::deadline_count() {
    std::lock_guard lk(mu_);
    return deadlines_.size();
}

}  // namespace tv::mic::lifecycle
