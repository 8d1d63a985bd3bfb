#pragma once
// A mutex that remembers a holder that failed. When an exception leaves a critical
// section, the guard marks the mutex broken; the mark is never cleared. Callers
// still get the lock (and the data) after that, but they look at `broken()` first
// and take their refusal path instead of trusting what a failed holder left behind.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace tv::platform {

template <class T>
class BreakableMutex {
public:
    class Guard {
    public:
        explicit Guard(BreakableMutex& m) : owner_(&m), lock_(m.mu_), uncaught_(std::uncaught_exceptions()) {}
        Guard(Guard&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), uncaught_(o.uncaught_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_)
                owner_->broken_.store(true, std::memory_order_release);
        }
        // True when an earlier holder failed inside (or did while this guard waited).
        bool broken() const { return owner_->broken_.load(std::memory_order_acquire); }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        std::unique_lock<std::mutex>& native() { return lock_; }
        void unlock() {
            if (lock_.owns_lock()) lock_.unlock();
        }

    private:
        BreakableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_;
    };

    BreakableMutex() = default;
    template <class... A>
    explicit BreakableMutex(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}

    Guard lock() { return Guard(*this); }
    bool is_broken() const { return broken_.load(std::memory_order_acquire); }

    // Breaks the mutex the way a failing holder does: an exception leaves a
    // critical section. (The refusal paths' tests start from here.)
    void mark_broken() {
        try {
            auto g = lock();
            throw std::runtime_error("holder failed inside");
        } catch (const std::runtime_error&) {
        }
    }

private:
    std::mutex mu_;
    std::atomic<bool> broken_{false};
    T value_{};
};

}  // namespace tv::platform
