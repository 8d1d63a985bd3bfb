/*
 * Stands in for channel, app handle and runtime so that tests can observe what a subsystem sends
 * and run its tasks on real threads. The two recorders store messages under a mutex and wake
 * waiters, so a test can block until a count is reached and then read a copy. The runtime starts a
 * thread per task or timer and joins them all in its destructor.
 */
#pragma once
// Recording fakes of the framework surface, for tests of any subsystem.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "framework/api.hpp"

namespace tv::framework::testing {

class RecordingChannel final : public Channel {
public:
    explicit RecordingChannel(uint32_t id = 1) : id_(id) {}
    bool send(std::string json_text) noexcept override {
        std::lock_guard lk(mu_);
        // A failing send records nothing and wakes nobody, so waiters count only accepted
        // messages.
        if (fail_) return false;
        messages_.push_back(std::move(json_text));
        cv_.notify_all();
        return true;
    }
    uint32_t id() const noexcept override { return id_; }
    void set_fail(bool f) {
        std::lock_guard lk(mu_);
        fail_ = f;
    }
    std::vector<std::string> messages() const {
        std::lock_guard lk(mu_);
        return messages_;
    }
    bool wait_for_count(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        // True as soon as at least n messages exist, including ones from before the call; false if
        // the limit passes first.
        return cv_.wait_for(lk, limit, [&] { return messages_.size() >= n; });
    }

private:
    uint32_t id_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool fail_ = false;
    std::vector<std::string> messages_;
};

class RecordingApp final : public AppHandle {
public:
    struct Event {
        std::string name;
        std::string payload;
    };
    bool emit(std::string_view event, std::string payload_json) noexcept override {
        std::lock_guard lk(mu_);
        events_.push_back({std::string(event), std::move(payload_json)});
        cv_.notify_all();
        return true;
    }
    std::vector<Event> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    bool wait_for_count(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return events_.size() >= n; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// Runs every task, and every timer, on a thread of its own (no pool): enough for
// tests. Destroying it wakes the timers early and drops their steps unrun.
class ThreadRuntime final : public Runtime {
public:
    bool spawn(std::function<void()> task) override { return start(std::move(task)); }
    bool spawn_blocking(std::function<void()> task) override { return start(std::move(task)); }
    // The timer thread sleeps until the deadline or the destructor, then takes the step.
    // Cancelling does not wake it: it sleeps on and finds the step gone. Returns null once
    // stopping.
    TimerPtr after(std::chrono::steady_clock::duration delay, Step step) override {
        auto t = std::make_shared<Timer>();
        t->step = std::move(step);
        const auto at = std::chrono::steady_clock::now() + delay;
        const bool started = start([this, t, at] {
            {
                std::unique_lock lk(mu_);
                stop_cv_.wait_until(lk, at, [&] { return stopping_; });
            }
            auto s = t->take();
            // Checked again because the wait also ends on shutdown, when the step must be dropped
            // unrun.
            if (s && !stopping()) s();
        });
        if (!started) return nullptr;
        return t;
    }
    ~ThreadRuntime() override {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        stop_cv_.notify_all();
        // Joined outside the lock, since a waking timer thread needs mu_ to finish. No thread can
        // be added after the swap, as start() refuses once stopping_ is set.
        std::vector<std::thread> threads;
        {
            std::lock_guard lk(mu_);
            threads.swap(threads_);
        }
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

private:
    struct Timer final : TimerHandle {
        std::mutex mu;
        Step step;
        // Expiry and cancel both go through here, so exactly one of them gets the step. Clearing
        // it explicitly matters because a moved-from function has an unspecified state.
        Step take() {
            std::lock_guard lk(mu);
            Step s = std::move(step);
            step = nullptr;
            return s;
        }
        // True only if the step was still there; a second cancel, or one after expiry, returns
        // false.
        bool cancel() override { return static_cast<bool>(take()); }
    };
    bool stopping() {
        std::lock_guard lk(mu_);
        return stopping_;
    }
    bool start(std::function<void()> task) {
        std::lock_guard lk(mu_);
        if (stopping_) return false;
        threads_.emplace_back([t = std::move(task)] {
            // An exception leaving a thread's function would end the process, so it is swallowed
            // here.
            try {
                t();
            } catch (...) {
            }
        });
        return true;
    }
    std::mutex mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tv::framework::testing
