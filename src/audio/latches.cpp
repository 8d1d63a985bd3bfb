/*
 * Holds the synchronised pieces of a capture's teardown: release jobs run once at closing, a count
 * of unfinished initialisations, a result that is set once, a phase that only moves forward, and a
 * thread that runs the cleanup job. The task ties the last two together: its thread passes the
 * phase to the job, stores the result, completes the phase and then raises the end that waiters
 * block on. Methods that meet a broken lock mostly give up quietly with false or an empty result.
 */
#include "audio/latches.hpp"

#include "platform/caught_failure.hpp"

namespace tv::audio {

// ---- CleanupTransfer ----

bool CleanupTransfer::register_job(ReleaseJob job) {
    {
        // True means the job is kept for close_and_drain; false means it was not kept and, unless
        // empty, has already run on the caller's thread.
        auto g = pending_.lock();
        if (!g.broken() && !closed_.load(std::memory_order_acquire)) {
            g->push_back(std::move(job));
            return true;
        }
    }
    // The job was not moved from on this path, so it is still whole. It runs with the lock
    // released and may itself register another.
    if (job) {
        try {
            job();
        } catch (...) {
            platform::report_caught_failure("system-audio cleanup release");
        }
    }
    return false;
}

void CleanupTransfer::close_and_drain() {
    // Raised before the list is taken: a registration that gets the lock earlier is swept up by
    // the swap, and one that gets it later sees the flag and runs its own job.
    closed_.store(true, std::memory_order_release);
    std::vector<ReleaseJob> jobs;
    {
        auto g = pending_.lock();
        if (g.broken()) return;
        // Swapping lets the jobs run without the lock, and leaves an empty list for a second call.
        jobs.swap(*g);
    }
    for (auto& j : jobs) {
        if (!j) continue;
        // Caught per job, so one that throws does not keep the rest from running.
        try {
            j();
        } catch (...) {
            platform::report_caught_failure("system-audio cleanup release");
        }
    }
}

// ---- InitializationLatch ----

bool InitializationLatch::reserve() {
    auto g = count_.lock();
    // Cancellation is tested under the lock that cancel() holds while setting it, so no
    // reservation slips in after cancel() has returned.
    if (g.broken() || cancelled()) return false;
    ++*g;
    return true;
}

void InitializationLatch::complete() {
    auto g = count_.lock();
    if (g.broken()) return;
    // A surplus call at zero leaves the count there instead of going below it.
    if (*g > 0) --*g;
    cv_.notify_all();
}

// Stops new reservations only. The count is untouched, so waiters still wait for each earlier
// reservation to complete.
void InitializationLatch::cancel() {
    auto g = count_.lock();
    cancelled_.store(true, std::memory_order_release);
    cv_.notify_all();
}

uint64_t InitializationLatch::count() {
    auto g = count_.lock();
    return *g;
}

bool InitializationLatch::wait_zero(SteadyTime deadline) {
    // True only when the count reached zero. The wait's own result is ignored because each round
    // tests the count before the clock, which also covers spurious wake-ups.
    auto g = count_.lock();
    for (;;) {
        if (g.broken()) return false;
        if (*g == 0) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        cv_.wait_until(g.native(), deadline);
    }
}

bool InitializationLatch::wait_zero_forever() {
    auto g = count_.lock();
    for (;;) {
        if (g.broken()) return false;
        if (*g == 0) return true;
        cv_.wait(g.native());
    }
}

// ---- TerminalLatch ----

void TerminalLatch::publish(SystemAudioStopResult result) {
    {
        auto g = result_.lock();
        if (g.broken()) return;
        // The first result stays; a later one is discarded, though the signal is raised again.
        if (!*g) *g = std::move(result);
    }
    // Raised after the result is stored, so a woken waiter finds it.
    published_.raise();
}

std::optional<SystemAudioStopResult> TerminalLatch::peek() {
    auto g = result_.lock();
    if (g.broken() || !*g) return std::nullopt;
    // Returns a copy, so any number of readers can have the result.
    return *g;
}

std::optional<SystemAudioStopResult> TerminalLatch::wait_until(SteadyTime deadline) {
    {
        auto g = result_.lock();
        if (g.broken()) return std::nullopt;
        if (*g) return *g;
    }
    (void)published_.wait_until(deadline);
    // The stored result decides, not the wait's outcome, so one published right at the deadline is
    // still returned.
    return peek();
}

// ---- CleanupPhase ----

bool advance_cleanup_phase(CleanupPhase& phase, CleanupPhaseValue to) {
    auto g = phase.lock();
    if (g.broken()) return false;
    auto from = static_cast<int>(*g);
    auto target = static_cast<int>(to);
    // Steps go 0 to 1 to 2 to 3 to 4, with 2 to 4 as the one shortcut. Repeating a phase, such as
    // 2 to 2, or going back is refused.
    bool allowed = (from == 0 && target == 1) || (from == 1 && target == 2) || (from == 2 && target == 3) ||
                   (from == 2 && target == 4) || (from == 3 && target == 4);
    if (!allowed) return false;
    *g = to;
    return true;
}

void complete_cleanup_phase(CleanupPhase& phase) {
    for (;;) {
        CleanupPhaseValue now;
        {
            auto g = phase.lock();
            if (g.broken()) return;
            now = *g;
        }
        // Walks one permitted step at a time: from Started it takes InputClosed, EncoderSettled
        // and then Complete, passing over Validating. If another thread moves the phase in
        // between, the step is refused and the next round reads it afresh.
        switch (now) {
            case CleanupPhaseValue::Started: advance_cleanup_phase(phase, CleanupPhaseValue::InputClosed); break;
            case CleanupPhaseValue::InputClosed: advance_cleanup_phase(phase, CleanupPhaseValue::EncoderSettled); break;
            case CleanupPhaseValue::EncoderSettled:
            case CleanupPhaseValue::Validating: advance_cleanup_phase(phase, CleanupPhaseValue::Complete); break;
            case CleanupPhaseValue::Complete: return;
        }
    }
}

// ---- CleanupTask ----

std::unique_ptr<CleanupTask> CleanupTask::spawn_with(CleanupJob job, const ThreadStarter& starter,
                                                     std::function<void()> after_end) {
    std::unique_ptr<CleanupTask> task(new CleanupTask());
    task->phase_ = std::make_shared<CleanupPhase>();
    task->shared_ = std::make_shared<Shared>();
    {
        // The job sits in shared state rather than in the thread's closure, so it can be recovered
        // if the thread does not start.
        auto g = task->shared_->job.lock();
        *g = std::move(job);
    }
    // The body owns shares of these and never touches the task, which may be destroyed while the
    // thread runs on.
    auto phase = task->phase_;
    auto shared = task->shared_;
    platform::ThreadBody body = [phase, shared, after_end = std::move(after_end)] {
        std::optional<CleanupJob> taken;
        {
            auto g = shared->job.lock();
            if (g.broken()) {
                shared->slot.lock()->ended = true;
                shared->ended.raise();
                return;
            }
            taken = std::move(*g);
            g->reset();
        }
        if (taken && *taken) {
            std::optional<SystemAudioStopResult> result;
            try {
                result = (*taken)(*phase);
            } catch (...) {
                // A job that failed sends nothing; its waiters see the thread end.
                platform::report_caught_failure("system-audio-cleanup");
            }
            // Destroys the job and what it holds before the result can be seen or waiters are
            // released.
            taken.reset();
            {
                auto s = shared->slot.lock();
                if (!s.broken() && result) {
                    s->result = std::move(result);
                    s->sent = true;
                }
                s->ended = true;
            }
            // Completed before the end is raised, so a woken waiter does not find an earlier
            // phase.
            complete_cleanup_phase(*phase);
            shared->ended.raise();
            // Waiters are already released here, so a returned wait does not mean this has run;
            // join does wait for it.
            if (after_end) after_end();
        } else {
            shared->slot.lock()->ended = true;
            shared->ended.raise();
        }
    };
    if (auto started = platform::start_named_thread("system-audio-cleanup", std::move(body), starter)) {
        auto g = task->thread_.lock();
        *g = std::move(*started);
    } else {
        // Take the job back: it stays, unrun, with everything it holds.
        auto g = task->shared_->job.lock();
        // Filling this slot is what makes requires_quarantine() answer true.
        auto u = task->unstarted_.lock();
        *u = std::move(*g);
        g->reset();
    }
    return task;
}

CleanupTask::~CleanupTask() {
    // A task dropped without join leaves its thread to finish on its own.
    auto g = thread_.lock();
    // Destroying a std::thread that is still joinable would terminate the process.
    if (*g && (*g)->joinable()) (*g)->detach();
}

std::optional<SystemAudioStopResult> CleanupTask::try_result() {
    auto s = shared_->slot.lock();
    if (s.broken() || !s->result) return std::nullopt;
    // The result is handed over once; a second call gets nothing.
    auto r = std::move(s->result);
    s->result.reset();
    return r;
}

std::optional<SystemAudioStopResult> CleanupTask::wait_until(SteadyTime deadline) {
    // A task whose thread never started has nothing to raise the end, so this would last until the
    // deadline; requires_quarantine() tells that case apart.
    if (shared_->slot.lock().broken()) return std::nullopt;
    (void)shared_->ended.wait_until(deadline);
    return try_result();
}

bool CleanupTask::requires_quarantine() {
    auto u = unstarted_.lock();
    return u.broken() || u->has_value();
}

// Waits without a limit and then destroys the task, so a result still wanted must be taken first.
void CleanupTask::join(std::unique_ptr<CleanupTask> task) {
    if (!task) return;
    std::optional<std::thread> t;
    {
        auto g = task->thread_.lock();
        if (g.broken()) return;  // discarded without waiting (the destructor detaches)
        t = std::move(*g);
        g->reset();
    }
    if (t && t->joinable()) t->join();
}

CleanupPhaseValue CleanupTask::phase() {
    auto g = phase_->lock();
    if (g.broken()) return CleanupPhaseValue::EncoderSettled;
    return *g;
}

}  // namespace tv::audio
