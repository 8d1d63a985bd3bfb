#pragma once
// The asynchronous runtime behind framework::Runtime: a task pool for the
// asynchronous commands, a separate pool for blocking work, and timers. Tasks
// that throw are caught and reported on standard error; they never end the
// process. Built on Boost.Asio (kept out of this header).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "framework/api.hpp"

namespace tv::framework {

class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    // Stops the timer if it has not fired; true when it was stopped in time.
    virtual bool cancel() = 0;
};
using TimerPtr = std::shared_ptr<TimerHandle>;

class AsioRuntime final : public Runtime {
public:
    AsioRuntime(std::size_t task_threads = 4, std::size_t blocking_threads = 8);
    ~AsioRuntime() override;  // shuts down and joins both pools
    bool spawn(std::function<void()> task) override;
    bool spawn_blocking(std::function<void()> task) override;
    // Runs `task` on the task pool after `delay`; null when shut down.
    TimerPtr after(std::chrono::steady_clock::duration delay, std::function<void()> task);
    // Refuses new work, drops queued work, joins the threads.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tv::framework
