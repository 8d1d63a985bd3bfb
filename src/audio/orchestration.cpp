/*
 * Settles a cleanup task in at most two timed waits, followed by a single commit to the audio
 * state. Task, context and callback travel in one heap object, which each continuation owns in
 * turn until finish uses it up. The blocking overload takes the same path with a waiter that
 * blocks.
 */
#include "audio/orchestration.hpp"

#include <cmath>

namespace tv::audio {

namespace {

// Commits what the task gave (or the failure when it gave nothing in time).
SettleAnswer commit_settled(AudioState& state, CaptureContext context, std::unique_ptr<CleanupTask> task,
                            std::optional<SystemAudioStopResult> result) {
    // No result in time: the failure is copied before the commit consumes it, and the unfinished
    // task goes to the state, because joining it here could block past the deadline.
    if (!result) {
        auto failure = cleanup_overdue_result(context);
        auto copy = failure;
        if (state.commit_terminal_with_cleanup(std::move(context), std::move(failure), std::move(task))) return copy;
        return std::unexpected(std::string(kCommitLost));
    }
    auto copy = *result;
    // The commit comes before the join, which also waits for after_end, so slow work there delays
    // the answer but not the commit.
    if (state.commit_terminal_with_cleanup(std::move(context), std::move(*result), nullptr)) {
        CleanupTask::join(std::move(task));
        return copy;
    }
    CleanupTask::join(std::move(task));
    return std::unexpected(std::string(kCommitLost));
}

struct Settling {
    AudioState state;
    CaptureContext context;
    std::unique_ptr<CleanupTask> task;
    SteadyTime first_deadline;
    SteadyTime final_deadline;
    framework::WaiterPtr waiter;
    framework::Done<SettleAnswer> done;

    void finish(std::optional<SystemAudioStopResult> result) {
        done(commit_settled(state, std::move(context), std::move(task), std::move(result)));
    }
};

// After the first deadline (or the task's end): a task still validating its
// artifact gets until the final deadline.
void after_first_deadline(std::unique_ptr<Settling> s) {
    auto result = s->task->try_result();
    // With deadlines at 5 s and 8 s, a task validating at 5 s may run until 8 s, while one in
    // EncoderSettled is committed as overdue at 5 s. Equal deadlines give no second wait.
    if (!result && !s->task->requires_quarantine() && s->first_deadline < s->final_deadline) {
        const auto phase = s->task->phase();
        // The result may have arrived between the first try and the reading of the phase, so it is
        // asked for once more.
        if (phase == CleanupPhaseValue::Complete) {
            result = s->task->try_result();
        } else if (phase == CleanupPhaseValue::Validating) {
            // These are read out first because the lambda takes s, which would leave nothing to
            // reach them through.
            auto waiter = s->waiter;
            auto& ended = s->task->ended();
            const auto deadline = s->final_deadline;
            waiter->until(ended, deadline, [s = std::move(s)]() mutable {
                auto r = s->task->try_result();
                s->finish(std::move(r));
            });
            return;
        }
    }
    s->finish(std::move(result));
}

}  // namespace

void settle_cleanup_task_with_artifact_validation(AudioState state, CaptureContext context,
                                                  std::unique_ptr<CleanupTask> task, SteadyTime first_deadline,
                                                  SteadyTime final_deadline, framework::WaiterPtr waiter,
                                                  framework::Done<SettleAnswer> done) {
    auto s = std::make_unique<Settling>(Settling{std::move(state), std::move(context), std::move(task), first_deadline,
                                                 final_deadline, std::move(waiter), std::move(done)});
    if (s->task->requires_quarantine()) return s->finish(std::nullopt);
    auto w = s->waiter;
    auto& ended = s->task->ended();
    w->until(ended, first_deadline, [s = std::move(s)]() mutable { after_first_deadline(std::move(s)); });
}

std::expected<SystemAudioStopResult, std::string> settle_cleanup_task_with_artifact_validation(
    AudioState& state, CaptureContext context, std::unique_ptr<CleanupTask> task, SteadyTime first_deadline,
    SteadyTime final_deadline) {
    SettleAnswer out = std::unexpected(std::string(kCommitLost));
    // The lambda writes to a local by reference, so the callback must run before this call
    // returns.
    settle_cleanup_task_with_artifact_validation(state, std::move(context), std::move(task), first_deadline,
                                                 final_deadline, framework::blocking_waiter(),
                                                 [&out](SettleAnswer a) { out = std::move(a); });
    return out;
}

}  // namespace tv::audio
