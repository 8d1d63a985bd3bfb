#pragma once
// The monotonic clock that ages, deadlines and retry loops read. Code that
// measures time takes a Clock; tests hand in a manual clock whose time moves
// only when told to (its sleeps only move its time).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace tv::platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
};

// The clock's time as whole milliseconds, for code that keeps deadlines as counts.
// Only differences between two readings mean anything.
inline uint64_t now_millis(const Clock& clock) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
}

class SteadyClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
};

inline std::shared_ptr<const Clock> steady_clock_source() {
    static const auto c = std::make_shared<SteadyClock>();
    return c;
}

class ManualClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lk(mu_);
        return now_;
    }
    void sleep_for(std::chrono::nanoseconds d) const override { advance(d); }
    void advance(std::chrono::nanoseconds d) const {
        std::lock_guard lk(mu_);
        now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }

private:
    mutable std::mutex mu_;
    mutable std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

// Whole milliseconds from `then` to `now`; an instant in the future is age 0.
inline uint64_t age_ms(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now) {
    if (now <= then) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

}  // namespace tv::platform
