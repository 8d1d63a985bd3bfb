#include "platform/pulse/paced_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/thread_starter.hpp"

namespace tv::platform::pulse {

namespace {
using Clock = std::chrono::steady_clock;

void drain(int fd) {
    std::uint64_t n = 0;
    while (::read(fd, &n, sizeof n) > 0) {
    }
}
}  // namespace

PacedLoop::PacedLoop() : ml_(pa_mainloop_new()), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (ml_) pa_mainloop_set_poll_func(ml_, &PacedLoop::poll_func, this);
}

PacedLoop::~PacedLoop() {
    stop();
    if (ml_) pa_mainloop_free(ml_);
}

pa_mainloop_api* PacedLoop::api() const { return pa_mainloop_get_api(ml_); }

bool PacedLoop::start(const std::string& thread_name) {
    if (!valid() || thread_.joinable()) return false;
    stopping_ = false;
    auto started = platform::start_named_thread(thread_name, [this] { run(); });
    if (!started) return false;
    thread_ = std::move(*started);
    return true;
}

void PacedLoop::run() {
    std::lock_guard lk(mu_);
    int ret = 0;
    (void)pa_mainloop_run(ml_, &ret);
}

void PacedLoop::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    {
        std::lock_guard lk(mu_);
        pa_mainloop_quit(ml_, 0);
    }
    poke();
    thread_.join();
}

void PacedLoop::lock() { mu_.lock(); }
void PacedLoop::unlock() { mu_.unlock(); }

void PacedLoop::wait() {
    ++waiters_;
    poke();  // the answer waited for must not wait for the pace
    cv_.wait(mu_);
    --waiters_;
}

bool PacedLoop::wait_until(Clock::time_point deadline) {
    ++waiters_;
    poke();
    const bool signalled = cv_.wait_until(mu_, deadline) == std::cv_status::no_timeout;
    --waiters_;
    return signalled;
}

void PacedLoop::signal() { cv_.notify_all(); }

void PacedLoop::set_pace(std::chrono::microseconds pace) {
    pace_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(pace).count();
    poke();
}

void PacedLoop::poke() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
}

// On the loop thread, which holds the lock once: releases it while sleeping.
//
// The pace only ever replaces a sleep: whatever is ready is taken at once, and a
// zero timeout (the loop has work now) never waits. When the loop would sleep,
// it sleeps until one pace after its last wake-up, then takes what arrived. A
// server that itself sends no more often than the pace (one that honours the
// fragment size) finds the loop still waiting at that point; the loop then
// waits for it unpaced until the server sends more often again, so such a
// server's fragments are taken as they come, not held for another pace.
// Neither a loop that another thread waits on nor a stopping one is paced.
int PacedLoop::poll_func(struct pollfd* fds, unsigned long nfds, int timeout_ms, void* self) {
    auto* me = static_cast<PacedLoop*>(self);
    const auto n = static_cast<nfds_t>(nfds);
    me->mu_.unlock();
    const auto pace = std::chrono::nanoseconds(me->pace_ns_.load());
    const bool may_pace = pace.count() > 0 && me->waiters_.load() == 0 && !me->stopping_.load();
    int r = timeout_ms == 0 ? ::poll(fds, n, 0) : (may_pace ? ::poll(fds, n, 0) : -2);
    if (r == 0 && timeout_ms != 0) {
        // Nothing ready: this would be a sleep.
        const auto prev = me->last_wake_;
        auto now = Clock::now();
        if (me->paced_) {
            auto pause = prev + pace - now;
            if (timeout_ms > 0) pause = std::min<Clock::duration>(pause, std::chrono::milliseconds(timeout_ms));
            if (pause.count() > 0) {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
                const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
                pollfd wake{me->wake_fd_.get(), POLLIN, 0};
                (void)::ppoll(&wake, 1, &ts, nullptr);
                if (timeout_ms > 0) {
                    const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - now);
                    timeout_ms = std::max<int>(0, timeout_ms - static_cast<int>(slept.count()));
                }
                me->last_wake_ = Clock::now();
            }
            r = ::poll(fds, n, 0);
            // Still nothing after a whole pace: the server is the slower one.
            if (r == 0 && timeout_ms != 0) me->paced_ = false;
        }
        if (r == 0 && timeout_ms != 0) {
            drain(me->wake_fd_.get());
            r = ::poll(fds, n, timeout_ms);
            const auto woke = Clock::now();
            // Woken sooner than a pace after the last wake-up: pace the next sleep.
            if (woke - prev < pace) me->paced_ = true;
            me->last_wake_ = woke;
        }
    } else if (r == -2) {
        drain(me->wake_fd_.get());
        r = ::poll(fds, n, timeout_ms);
        me->last_wake_ = Clock::now();
    }
    const int saved = errno;
    me->mu_.lock();
    errno = saved;
    return r;
}

}  // namespace tv::platform::pulse
