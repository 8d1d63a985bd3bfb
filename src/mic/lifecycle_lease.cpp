/*
 * Keeps the microphone's state in one variable under mu_, moving from Idle through Constructing,
 * Committed and Disposing back to Idle, or from Constructing straight back. Transitions compare
 * the caller's generation with the stored one, so a late call for an older capture changes
 * nothing. Constructing and Disposing can become Wedged, and no method leads out of it. Changes
 * that can end a wait notify cv_.
 */
#include "mic/lifecycle_lease.hpp"

#include <chrono>
#include <limits>

namespace tv::mic::lifecycle {

HardwareCoordinator::HardwareCoordinator(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

// The state is checked before the deadline, so a wait of 0 still makes one attempt. A Lease is a
// plain number: dropping it frees nothing, and the holder must go on to commit, dispose_construct
// or wedge.
std::expected<Lease, LeaseError> HardwareCoordinator::acquire_construct(std::uint64_t wait_ms) {
    const std::uint64_t deadline = saturating_add(platform::now_millis(*clock_), wait_ms);
    std::unique_lock lk(mu_);
    for (;;) {
        if (std::holds_alternative<coord::Idle>(state_)) {
            // The maximum value is never handed out: after max - 1 is leased, the next attempt
            // fails, and exhausted_ makes that permanent.
            if (exhausted_ || next_generation_ == std::numeric_limits<std::uint64_t>::max()) {
                exhausted_ = true;
                return std::unexpected(LeaseError::GenerationExhausted);
            }
            const std::uint64_t g = next_generation_++;
            state_ = coord::Constructing{g};
            return Lease{g};
        }
        if (std::holds_alternative<coord::Wedged>(state_)) return std::unexpected(LeaseError::Wedged);
        const std::uint64_t now = platform::now_millis(*clock_);
        if (now >= deadline) return std::unexpected(LeaseError::Timeout);
        // The deadline is on clock_ but wait_for sleeps in real time, so short slices recheck the
        // clock: 120 ms left gives waits of up to 50, 50 and 20.
        const std::uint64_t slice = std::min<std::uint64_t>(deadline - now, 50);
        cv_.wait_for(lk, std::chrono::milliseconds(slice));
    }
}

// A null result means either success or a generation that no longer matches. If g is already
// wedged, the first reason is kept and returned.
std::optional<std::string> HardwareCoordinator::dispose_construct(std::uint64_t g, const ConstructOutcomeText& error) {
    std::lock_guard lk(mu_);
    if (auto* c = std::get_if<coord::Constructing>(&state_); c && c->generation == g) {
        if (!error) {
            state_ = coord::Idle{};
            cv_.notify_all();
            return std::nullopt;
        }
        state_ = coord::Wedged{*error, g};
        cv_.notify_all();
        return error;
    }
    if (auto* w = std::get_if<coord::Wedged>(&state_); w && w->generation == g) return w->reason;
    return std::nullopt;
}

// Idle, Committed and other generations are left alone: wedge(4) during Constructing{5} returns
// nullopt.
std::optional<std::string> HardwareCoordinator::wedge(std::uint64_t g, const std::string& reason) {
    std::lock_guard lk(mu_);
    auto* c = std::get_if<coord::Constructing>(&state_);
    auto* d = std::get_if<coord::Disposing>(&state_);
    if ((c && c->generation == g) || (d && d->generation == g)) {
        state_ = coord::Wedged{reason, g};
        cv_.notify_all();
        return reason;
    }
    if (auto* w = std::get_if<coord::Wedged>(&state_); w && w->generation == g) return w->reason;
    return std::nullopt;
}

// No notification is needed, because neither kind of waiter can proceed on reaching Committed.
bool HardwareCoordinator::commit(std::uint64_t g) {
    std::lock_guard lk(mu_);
    if (auto* c = std::get_if<coord::Constructing>(&state_); c && c->generation == g) {
        state_ = coord::Committed{g};
        return true;
    }
    return false;
}

// Only one caller per generation gets true, so a stream's disposal cannot be started twice.
bool HardwareCoordinator::begin_disposal(std::uint64_t g) {
    std::lock_guard lk(mu_);
    if (auto* c = std::get_if<coord::Committed>(&state_); c && c->generation == g) {
        state_ = coord::Disposing{g};
        return true;
    }
    return false;
}

// A shutdown that succeeds after its generation was wedged does not reopen the hardware; the
// stored reason comes back instead.
std::optional<std::string> HardwareCoordinator::finish_disposal(std::uint64_t g) {
    std::lock_guard lk(mu_);
    if (auto* d = std::get_if<coord::Disposing>(&state_); d && d->generation == g) {
        state_ = coord::Idle{};
        cv_.notify_all();
        return std::nullopt;
    }
    if (auto* w = std::get_if<coord::Wedged>(&state_); w && w->generation == g) return w->reason;
    return std::nullopt;
}

// True also covers Wedged and a generation that was never in disposal, so it does not prove that
// the shutdown succeeded.
bool HardwareCoordinator::wait_disposal_over(std::uint64_t g, std::uint64_t wait_ms) {
    const std::uint64_t deadline = saturating_add(platform::now_millis(*clock_), wait_ms);
    std::unique_lock lk(mu_);
    for (;;) {
        auto* d = std::get_if<coord::Disposing>(&state_);
        if (!d || d->generation != g) return true;
        const std::uint64_t now = platform::now_millis(*clock_);
        if (now >= deadline) return false;
        cv_.wait_for(lk, std::chrono::milliseconds(std::min<std::uint64_t>(deadline - now, 50)));
    }
}

bool HardwareCoordinator::is_wedged() {
    std::lock_guard lk(mu_);
    return std::holds_alternative<coord::Wedged>(state_);
}

CoordState HardwareCoordinator::state() {
    std::lock_guard lk(mu_);
    return state_;
}

void HardwareCoordinator::set_next_generation_for_test(std::uint64_t next) {
    std::lock_guard lk(mu_);
    next_generation_ = next;
}

std::shared_ptr<HardwareCoordinator> hardware_coordinator() {
    static const std::shared_ptr<HardwareCoordinator> coordinator =
        std::make_shared<HardwareCoordinator>(std::make_shared<platform::SteadyClock>());
    return coordinator;
}

}  // namespace tv::mic::lifecycle
