/*
 * Times at most one armed session on a worker thread and sends its warning and then its limit
 * event. arm and disarm change the shared Inner under its mutex and wake the worker, which sleeps
 * until the next deadline, advances the phase and calls the emitter unlocked. Each new arming gets
 * a higher generation, so callers can tell it from an earlier one of the same session id.
 */
#include "session_limit/supervisor.hpp"

#include <exception>
#include <limits>

#include "platform/caught_failure.hpp"
#include "platform/log.hpp"
#include "platform/thread_starter.hpp"

namespace tv::session_limit {

std::string_view phase_json(SessionLimitPhase p) {
    switch (p) {
        case SessionLimitPhase::Armed: return "armed";
        case SessionLimitPhase::Warned: return "warned";
        case SessionLimitPhase::LimitReached: return "limitReached";
    }
    return "armed";
}

platform::ordered_json SessionLimitSnapshot::to_json() const {
    platform::ordered_json j = platform::ordered_json::object();
    j["sessionId"] = session_id;
    j["generation"] = generation;
    j["phase"] = phase_json(phase);
    return j;
}

// The emitter keeps a pointer to app, so app must outlive every copy of it, including one the
// worker is still calling after a disarm.
Emitter make_emitter(framework::AppHandle& app) {
    framework::AppHandle* handle = &app;
    return [handle](std::string_view event, const SessionLimitSnapshot& snap) -> std::expected<void, std::string> {
        if (handle->emit(event, platform::dump_compact(snap.to_json()))) return {};
        return std::unexpected(std::string("the event could not be queued for the page"));
    };
}

struct SessionLimitSupervisor::Inner {
    struct Active {
        std::string session_id;
        // Both deadlines count from the arming: with 60 s and 90 s the limit comes 30 s after the
        // warning.
        Clock::time_point warning_at;
        Clock::time_point limit_at;
        // Shared so that the worker can call it unlocked while disarm or a new arm drops this
        // record.
        std::shared_ptr<const Emitter> emitter;
        uint64_t generation = 0;
        SessionLimitPhase phase = SessionLimitPhase::Armed;

        SessionLimitSnapshot snapshot() const { return {session_id, generation, phase}; }
    };

    mutable std::mutex mu;
    std::condition_variable wake;
    const Clock::duration warning_after;
    const Clock::duration limit_after;

    // Guarded by mu.
    std::optional<Active> active;
    // Set when the thread could not start; arm then fails with this text, since nothing would
    // watch the deadlines.
    std::optional<std::string> unavailable;
    uint64_t last_generation = 0;
    bool shutdown = false;

    Inner(Clock::duration w, Clock::duration l, uint64_t last)
        : warning_after(w), limit_after(l), last_generation(last) {}

    void run_worker();
};

// Every pass reads the state afresh under the lock, so a spurious wake-up, a disarm or a new arm
// during a wait needs no special handling.
void SessionLimitSupervisor::Inner::run_worker() {
    std::unique_lock lk(mu);
    for (;;) {
        if (shutdown) return;
        if (!active) {
            wake.wait(lk);
            continue;
        }
        Clock::time_point deadline{};
        std::string_view event;
        SessionLimitPhase next = SessionLimitPhase::LimitReached;
        switch (active->phase) {
            case SessionLimitPhase::Armed:
                deadline = active->warning_at;
                event = kWarningEvent;
                next = SessionLimitPhase::Warned;
                break;
            case SessionLimitPhase::Warned:
                deadline = active->limit_at;
                event = kReachedEvent;
                next = SessionLimitPhase::LimitReached;
                break;
            // Nothing is left to time, but the record stays so that state and a repeated arm can
            // still report it.
            case SessionLimitPhase::LimitReached: wake.wait(lk); continue;
        }
        // A worker that wakes after both deadlines still sends both events in order, one per pass.
        if (Clock::now() < deadline) {
            wake.wait_until(lk, deadline);
            continue;
        }
        // The phase moves before the emit, so a failed emit is logged and not repeated, and state
        // already shows the new phase when the event arrives.
        active->phase = next;
        SessionLimitSnapshot snap = active->snapshot();
        std::shared_ptr<const Emitter> emitter = active->emitter;
        // Unlocked so that an emitter may call arm, disarm or state without deadlock. A disarm can
        // therefore return while its session's event is still being sent.
        lk.unlock();
        std::expected<void, std::string> sent =
            (emitter && *emitter) ? (*emitter)(event, snap)
                                  : std::expected<void, std::string>(std::unexpected(std::string("no emitter")));
        if (!sent) {
            platform::stderr_line("[session-limit] " + std::string(event) + " emit failed: " + sent.error());
        }
        lk.lock();
    }
}

SessionLimitSupervisor::SessionLimitSupervisor() : SessionLimitSupervisor(Options{}) {}

// A null test_limit gives the defaults and leaves refusal untouched; "60,90" under automation
// warns after 60 s and ends at 90 s. A rejected value also gives the defaults, with the reason in
// refusal if that is not null.
SessionLimitSupervisor::Options launch_options(bool automation, const char* test_limit, std::string* refusal) {
    SessionLimitSupervisor::Options o;
    if (!test_limit) return o;
    auto refuse = [&](const std::string& why) {
        if (refusal) *refusal = std::string(kTestLimitVariable) + " ignored: " + why;
        return o;
    };
    if (!automation) return refuse("it applies only under --automation");
    std::string_view v(test_limit);
    auto comma = v.find(',');
    auto whole = [](std::string_view t, uint64_t& out) {
        // At most nine digits, so the sum below cannot overflow.
        if (t.empty() || t.size() > 9) return false;
        out = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return false;
            out = out * 10 + uint64_t(c - '0');
        }
        return true;
    };
    uint64_t warn = 0, limit = 0;
    // A second comma fails the digit test, so "5,6,7" is refused; so is "5,5", as the warning must
    // come strictly first.
    if (comma == std::string_view::npos || !whole(v.substr(0, comma), warn) || !whole(v.substr(comma + 1), limit) ||
        warn == 0 || warn >= limit)
        return refuse("expected \"<warning seconds>,<limit seconds>\" with 0 < warning < limit");
    o.warning_after = std::chrono::seconds(warn);
    o.limit_after = std::chrono::seconds(limit);
    return o;
}

SessionLimitSupervisor::SessionLimitSupervisor(const Options& options)
    : inner_(std::make_shared<Inner>(options.warning_after, options.limit_after, options.last_generation)) {
    // The body catches everything because an exception leaving a std::thread would end the
    // process.
    platform::ThreadBody body = [inner = inner_] {
        try {
            inner->run_worker();
        } catch (const std::exception& e) {
            platform::stderr_line(std::string("[session-limit] supervisor thread failed: ") + e.what());
            platform::report_caught_failure("session-limit-supervisor");
        } catch (...) {
            platform::stderr_line("[session-limit] supervisor thread failed");
            platform::report_caught_failure("session-limit-supervisor");
        }
    };
    auto started = platform::start_named_thread("session-limit-supervisor", std::move(body), options.start_thread);
    if (started) {
        worker_ = std::move(*started);
    } else {
        std::lock_guard lk(inner_->mu);
        inner_->unavailable = "session-limit supervisor unavailable: " + started.error();
    }
}

// The flag is set under mu so the worker cannot miss the wake-up between its check and its wait.
// The join comes after mu is released, as the worker needs it to see the flag, and it waits out an
// emit in progress.
SessionLimitSupervisor::~SessionLimitSupervisor() {
    {
        std::lock_guard lk(inner_->mu);
        inner_->shutdown = true;
        inner_->active.reset();
    }
    inner_->wake.notify_all();
    std::optional<std::thread> worker;
    {
        std::lock_guard lk(worker_mu_);
        worker.swap(worker_);
    }
    if (worker && worker->joinable()) worker->join();
}

// Arming the session already active changes nothing: its deadlines, generation and first emitter
// stay. Another session id replaces the active one.
std::expected<SessionLimitSnapshot, std::string> SessionLimitSupervisor::arm(std::string_view session_id,
                                                                             Emitter emitter) {
    if (session_id.empty()) return std::unexpected(std::string("session-limit session id is required"));
    auto shared_emitter = std::make_shared<const Emitter>(std::move(emitter));
    SessionLimitSnapshot snap;
    {
        std::lock_guard lk(inner_->mu);
        if (inner_->unavailable) return std::unexpected(*inner_->unavailable);
        if (inner_->active && inner_->active->session_id == session_id) return inner_->active->snapshot();
        // Wrapping to 0 would reuse old generations and let a stale disarm match.
        if (inner_->last_generation == std::numeric_limits<uint64_t>::max()) {
            return std::unexpected(std::string("session-limit generation exhausted"));
        }
        const uint64_t generation = inner_->last_generation + 1;
        const Clock::time_point now = Clock::now();
        inner_->last_generation = generation;
        inner_->active = Inner::Active{std::string(session_id),
                                       now + inner_->warning_after,
                                       now + inner_->limit_after,
                                       std::move(shared_emitter),
                                       generation,
                                       SessionLimitPhase::Armed};
        snap = inner_->active->snapshot();
    }
    // The worker may be waiting without a timeout or for a replaced session's deadline.
    inner_->wake.notify_all();
    return snap;
}

// A late disarm for generation 4 leaves generation 5 of the same session running and returns
// false.
bool SessionLimitSupervisor::disarm(std::string_view session_id, uint64_t generation) {
    bool removed = false;
    {
        std::lock_guard lk(inner_->mu);
        if (inner_->active && inner_->active->session_id == session_id && inner_->active->generation == generation) {
            inner_->active.reset();
            removed = true;
        }
    }
    if (removed) inner_->wake.notify_all();
    return removed;
}

// Still answers after the limit was reached, until the session is disarmed or replaced.
std::optional<SessionLimitSnapshot> SessionLimitSupervisor::state(std::string_view session_id,
                                                                  uint64_t generation) const {
    std::lock_guard lk(inner_->mu);
    if (inner_->active && inner_->active->session_id == session_id && inner_->active->generation == generation) {
        return inner_->active->snapshot();
    }
    return std::nullopt;
}

std::expected<SessionLimitSnapshot, std::string> arm_session_limit(framework::AppHandle& app,
                                                                   SessionLimitSupervisor& supervisor,
                                                                   std::string_view session_id) {
    if (session_id.empty()) return std::unexpected(std::string("session-limit session id is required"));
    return supervisor.arm(session_id, make_emitter(app));
}

bool disarm_session_limit(SessionLimitSupervisor& supervisor, std::string_view session_id, uint64_t generation) {
    return supervisor.disarm(session_id, generation);
}

std::optional<SessionLimitSnapshot> get_session_limit_state(SessionLimitSupervisor& supervisor,
                                                            std::string_view session_id, uint64_t generation) {
    return supervisor.state(session_id, generation);
}

}  // namespace tv::session_limit
