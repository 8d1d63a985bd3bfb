#pragma once
// The asynchronous runtime behind framework::Runtime: a task pool for the
// asynchronous commands, a separate pool for blocking work, and timers. Tasks
// that throw are caught and reported on standard error; they never end the
// process. Built on Boost.Asio (kept out of this header).
//
// Timers wait in the task pool's reactor: a thousand pending timers hold no
// thread. Shutdown refuses new work, lets running work end, and destroys every
// queued task and pending timer step unrun (their one-shot answers are then
// cancelled); no step starts once shutdown has begun.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "framework/api.hpp"

namespace tv::framework {

class AsioRuntime final : public Runtime {
public:
    AsioRuntime(std::size_t task_threads = 4, std::size_t blocking_threads = 8);
    ~AsioRuntime() override;  // shuts down and joins both pools
    bool spawn(std::function<void()> task) override;
    bool spawn_blocking(std::function<void()> task) override;
    TimerPtr after(std::chrono::steady_clock::duration delay, Step step) override;
    // Refuses new work, joins the threads, destroys queued work and pending
    // timer steps unrun.
    void shutdown();
    // Timers whose step has neither run nor been cancelled or destroyed.
    std::size_t pending_timers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tv::framework
