#pragma once
// Waiting without holding a thread.
//
// An operation that must wait (a pause between two reads, a result that another
// thread publishes, a deadline) is written once as steps, and a Waiter decides how
// the wait happens between two steps:
//
//   timer_waiter(runtime)   the runtime's timers: no thread waits; the next step
//                           runs on the task pool. What an asynchronous command uses.
//   blocking_waiter()       the calling thread waits; for callers that own their
//                           thread (a supervisor thread of their own, a test).
//
// A step that is never run (the runtime shut down, or refused the timer) is
// destroyed: the one-shot answers it owns are released, which cancels them.
//
// Header-only, so that subsystems that only reach the runtime through its
// interface do not link the window toolkit.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "framework/api.hpp"
#include "framework/main_thread.hpp"

namespace tv::framework {

using SteadyClock = std::chrono::steady_clock;

// Runs `step` once on the task pool; false (and `step` destroyed unrun) when refused.
inline bool spawn_step(Runtime& rt, Step step) {
    auto box = std::make_shared<Step>(std::move(step));
    return rt.spawn([box] {
        Step s = std::move(*box);
        if (s) s();
    });
}

// Posts `job` to the main thread once `delay` has passed; no thread waits
// meanwhile. Refused (runtime shut down, or the event loop gone when the timer
// fires): `job` is destroyed unrun.
inline TimerPtr after_on_main(Runtime& rt, MainThread& main, SteadyClock::duration delay, MainThread::Job job) {
    return rt.after(delay, [&main, job = std::move(job)]() mutable { (void)main.post(std::move(job)); });
}

// Something that happens once (a result published, a thread ended). Waiters
// either block on it or subscribe to be told. Thread-safe.
class OnceEvent {
public:
    // Marks the event as happened (later calls do nothing), wakes blocked waiters,
    // then runs every subscriber once, on this thread, outside the lock.
    void raise() {
        std::vector<std::function<void()>> wakers;
        {
            std::lock_guard lk(mu_);
            if (raised_) return;
            raised_ = true;
            wakers.swap(wakers_);
        }
        cv_.notify_all();
        for (auto& w : wakers)
            if (w) w();
    }
    bool raised() const {
        std::lock_guard lk(mu_);
        return raised_;
    }
    // Blocks the calling thread until the event happens or `deadline` passes;
    // true when it happened.
    bool wait_until(SteadyClock::time_point deadline) {
        std::unique_lock lk(mu_);
        return cv_.wait_until(lk, deadline, [&] { return raised_; });
    }
    // `wake` runs once when the event happens: at once, on this thread, when it
    // already has; otherwise on the raising thread. A subscriber of an event that
    // never happens stays until the event is destroyed.
    void subscribe(std::function<void()> wake) {
        {
            std::lock_guard lk(mu_);
            if (!raised_) {
                wakers_.push_back(std::move(wake));
                return;
            }
        }
        if (wake) wake();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool raised_ = false;
    std::vector<std::function<void()>> wakers_;
};

// How an operation waits between two of its steps.
class Waiter {
public:
    virtual ~Waiter() = default;
    // `next` runs once `pause` has passed.
    virtual void pause(SteadyClock::duration pause, Step next) const = 0;
    // `next` runs once `event` has happened or `deadline` has passed, whichever
    // comes first; it then looks at what the event guards itself.
    virtual void until(OnceEvent& event, SteadyClock::time_point deadline, Step next) const = 0;
};
using WaiterPtr = std::shared_ptr<const Waiter>;

namespace detail {

class BlockingWaiter final : public Waiter {
public:
    explicit BlockingWaiter(std::function<void(std::chrono::milliseconds)> sleep = {}) : sleep_(std::move(sleep)) {}
    void pause(SteadyClock::duration pause, Step next) const override {
        if (sleep_) sleep_(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
        else std::this_thread::sleep_for(pause);
        next();
    }
    void until(OnceEvent& event, SteadyClock::time_point deadline, Step next) const override {
        (void)event.wait_until(deadline);
        next();
    }

private:
    std::function<void(std::chrono::milliseconds)> sleep_;
};

class TimerWaiter final : public Waiter {
public:
    explicit TimerWaiter(Runtime& rt) : rt_(&rt) {}
    void pause(SteadyClock::duration pause, Step next) const override { (void)rt_->after(pause, std::move(next)); }

    // A race between the event and a timer: whichever comes first takes the step.
    // The timer owns the race; the event's subscriber only looks at it, so a race
    // whose timer went (fired, or destroyed by a shutdown) is gone with its step.
    void until(OnceEvent& event, SteadyClock::time_point deadline, Step next) const override {
        struct Race {
            std::mutex mu;
            Step step;
            std::weak_ptr<TimerHandle> timer;
            Step take() {
                std::lock_guard lk(mu);
                Step s = std::move(step);
                step = nullptr;
                return s;
            }
        };
        auto race = std::make_shared<Race>();
        race->step = std::move(next);
        const auto now = SteadyClock::now();
        TimerPtr timer = rt_->after(deadline > now ? deadline - now : SteadyClock::duration::zero(), [race] {
            if (auto s = race->take()) s();
        });
        if (!timer) return;  // refused: the race and its step go now
        {
            std::lock_guard lk(race->mu);
            race->timer = timer;
        }
        std::weak_ptr<Race> weak = race;
        race.reset();
        Runtime* rt = rt_;
        event.subscribe([weak, rt] {
            auto r = weak.lock();
            if (!r) return;
            auto s = r->take();
            if (!s) return;
            TimerPtr t;
            {
                std::lock_guard lk(r->mu);
                t = r->timer.lock();
            }
            if (t) t->cancel();
            // Never on the raising thread: it may hold locks, or be the very
            // thread the step is about to join.
            (void)spawn_step(*rt, std::move(s));
        });
    }

private:
    Runtime* rt_;
};

}  // namespace detail

// Blocking; with `sleep`, each pause is handed to it instead of sleeping (a test
// that acts during the pauses, or a fake clock).
inline WaiterPtr blocking_waiter(std::function<void(std::chrono::milliseconds)> sleep = {}) {
    return std::make_shared<detail::BlockingWaiter>(std::move(sleep));
}
inline WaiterPtr timer_waiter(Runtime& rt) { return std::make_shared<detail::TimerWaiter>(rt); }

// One-shot continuation of an operation that answers later.
template <class T>
using Done = std::move_only_function<void(T)>;

}  // namespace tv::framework
