#pragma once
// The watchdog: keeps the deadlines of the lifecycle's steps that can hang
// (build, shutdown, attach, encoder finish) and carries out the action of each
// one that passes, on its own thread "mic-watchdog". Its heartbeat lets callers
// notice a watchdog that stopped or hangs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mic/lifecycle_core.hpp"
#include "mic/lifecycle_lease.hpp"
#include "mic/lifecycle_registry.hpp"

namespace tv::mic::lifecycle {

enum class WatchdogKind : std::uint8_t { Build = 0, Join = 1, Finalizer = 2, Attach = 3 };
const char* watchdog_kind_name(WatchdogKind kind);
// "{kind} watchdog fired"
std::string watchdog_fired_reason(WatchdogKind kind);

namespace action {
struct WedgeHardware {};
struct LatchLongRunning {};
struct Callback {
    std::move_only_function<void()> run;
};
}  // namespace action
using DeadlineAction = std::variant<action::WedgeHardware, action::LatchLongRunning, action::Callback>;

struct Deadline {
    DeadlineAction action;
    std::uint64_t id;
    std::uint64_t generation;
    std::uint64_t due;
    WatchdogKind kind;
};

class WatchdogMonitor;

class AttachDeadlineGuard {
public:
    AttachDeadlineGuard(std::shared_ptr<WatchdogMonitor> m, std::uint64_t id) : monitor_(std::move(m)), id_(id) {}
    AttachDeadlineGuard(AttachDeadlineGuard&& o) noexcept : monitor_(std::move(o.monitor_)), id_(o.id_) {}
    AttachDeadlineGuard& operator=(AttachDeadlineGuard&&) = delete;
    ~AttachDeadlineGuard();
    std::uint64_t id() const { return id_; }

private:
    std::shared_ptr<WatchdogMonitor> monitor_;
    std::uint64_t id_;
};

class LongRunningGuard {
public:
    LongRunningGuard(std::shared_ptr<WatchdogMonitor> m, std::uint64_t id, std::uint64_t due)
        : monitor_(std::move(m)), id_(id), due_(due) {}
    LongRunningGuard(LongRunningGuard&& o) noexcept : monitor_(std::move(o.monitor_)), id_(o.id_), due_(o.due_) {}
    LongRunningGuard& operator=(LongRunningGuard&&) = delete;
    ~LongRunningGuard();

private:
    std::shared_ptr<WatchdogMonitor> monitor_;
    std::uint64_t id_;
    std::uint64_t due_;
};

class WatchdogMonitor : public std::enable_shared_from_this<WatchdogMonitor> {
public:
    WatchdogMonitor(std::shared_ptr<HardwareCoordinator> coordinator, std::shared_ptr<Registry> registry,
                    std::shared_ptr<Clock> clock, Timings timings);

    // Starts "mic-watchdog" through `spawner`; false when the thread was refused.
    bool start(Spawn& spawner);
    // Clears running, wakes the thread and joins it.
    void stop();

    void register_deadline(std::uint64_t generation, WatchdogKind kind, std::uint64_t due);
    AttachDeadlineGuard register_attach(std::uint64_t generation, std::uint64_t due,
                                        std::move_only_function<void()> callback);
    // Finalizer deadline: latch the registry unless the guard is dropped in time.
    LongRunningGuard register_finalizer();
    void disarm(std::uint64_t generation);
    bool disarm_id(std::uint64_t id);
    bool disarm_long_running(std::uint64_t id);
    void fire_past_due();

    // One round of the thread's loop without the wait (tests drive it with this).
    void tick_once();
    void run_loop();

    bool running();
    void wake() {
        {
            std::lock_guard lk(mu_);
            woken_ = true;
        }
        cv_.notify_all();
    }
    std::uint64_t ticks() const { return ticks_.load(); }
    std::uint64_t heartbeat() const { return heartbeat_.load(); }
    std::size_t deadline_count();
    const Timings& timings() const { return timings_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }
    const std::shared_ptr<Registry>& registry() const { return registry_; }
    const std::shared_ptr<HardwareCoordinator>& coordinator() const { return coordinator_; }

private:
    std::uint64_t append(DeadlineAction action, std::uint64_t generation, std::uint64_t due, WatchdogKind kind,
                         bool wake);
    bool remove_id(std::uint64_t id);

    std::shared_ptr<HardwareCoordinator> coordinator_;
    std::shared_ptr<Registry> registry_;
    std::shared_ptr<Clock> clock_;
    std::mutex mu_;
    std::vector<Deadline> deadlines_;
    bool running_ = true;
    std::condition_variable cv_;
    Timings timings_;
    std::atomic<std::uint64_t> ticks_{0};
    std::atomic<std::uint64_t> heartbeat_;
    bool woken_ = false;  // under mu_: a wake() not yet answered by a tick
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex join_mu_;
    std::optional<JoinHandle> join_;
};

}  // namespace tv::mic::lifecycle
