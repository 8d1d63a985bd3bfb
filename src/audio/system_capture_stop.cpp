// The stop command, and the settling of a cleanup task into one committed
// terminal result that the stop and the runtime-loss supervisor share.
#include "audio/system_capture.hpp"

namespace tv::audio {

using Clk = std::chrono::steady_clock;

// ---- settling ----

namespace {

// The failure committed when the cleanup gave no result by its final deadline:
// the task itself goes to the quarantine.
SystemAudioStopResult cleanup_overdue_result(const CaptureEpoch& c) {
    auto r = epoch_result(c);
    r.disposition = Disposition::FailedUnverified;
    r.compatibility = Compatibility::None;
    r.first_packet_observed = c.first_packet_observed;
    // An Unknown loss on Desktop is kept, as failed_result does for the same case; any other
    // context, one with no loss reason included, reports ShutdownTimeout.
    r.loss_reason = (c.platform == CapturePlatform::Desktop && c.loss_reason == LossReason::Unknown)
                        ? LossReason::Unknown
                        : LossReason::ShutdownTimeout;
    // validate_shape accepts either of these loss reasons only with an encoder that is not
    // finalized and carries an error.
    r.encoder = {false, std::string("native cleanup exceeded the absolute shutdown deadline")};
    r.probe = ProbeEvidence::missing("cleanup remains owned by the bounded quarantine reaper");
    return r;
}

// Commits what the task gave (or the failure when it gave nothing in time).
// A task that gave its result is dropped, not joined: its thread still gives the
// allocator's free pages back, and the answer does not wait for that.
SettleAnswer commit_settled(AudioState& state, CaptureContext context, std::unique_ptr<CleanupTask> task,
                            std::optional<SystemAudioStopResult> result) {
    if (!result) {
        auto failure = cleanup_overdue_result(context);
        // The commit consumes the result, so the caller's answer is copied first and handed out
        // only if the commit succeeds.
        auto copy = failure;
        if (state.commit_terminal_with_cleanup(std::move(context), std::move(failure), std::move(task))) return copy;
        return std::unexpected(std::string(kCommitLost));
    }
    auto copy = *result;
    // With its result in hand the task takes no quarantine place: the commit gets nullptr and the
    // store entry keeps its cleanup marked as complete.
    task.reset();
    if (state.commit_terminal_with_cleanup(std::move(context), std::move(*result), nullptr)) return copy;
    return std::unexpected(std::string(kCommitLost));
}

// What one settlement needs between callbacks. A single unique_ptr to it moves from callback to
// callback, so the task stays owned until finish hands it on.
struct Settling {
    AudioState state;
    CaptureContext context;
    std::unique_ptr<CleanupTask> task;
    SteadyTime first_deadline;
    SteadyTime final_deadline;
    framework::WaiterPtr waiter;
    framework::Done<SettleAnswer> done;

    // Moves the context and the task out, so it may run only once per settlement; an empty result
    // selects the overdue failure.
    void finish(std::optional<SystemAudioStopResult> result) {
        done(commit_settled(state, std::move(context), std::move(task), std::move(result)));
    }
};

// After the first deadline (or the task's end): a task still validating its
// artifact gets until the final deadline.
void after_first_deadline(std::unique_ptr<Settling> s) {
    auto result = s->task->try_result();
    if (!result && !s->task->requires_quarantine() && s->first_deadline < s->final_deadline) {
        const auto phase = s->task->phase();
        // The task may have completed between the first try_result and the reading of its phase,
        // so the result is asked for once more before it counts as missing.
        if (phase == CleanupPhaseValue::Complete) {
            result = s->task->try_result();
        } else if (phase == CleanupPhaseValue::Validating) {
            // Read out before s moves into the lambda, because s is null afterwards. The reference
            // to ended stays good: the task keeps its place on the heap and only its owner moves.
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
    // An empty result here means that the task gets no further time, and commit_settled sends it
    // to the quarantine.
    s->finish(std::move(result));
}

}  // namespace

void settle_cleanup_task_with_artifact_validation(AudioState state, CaptureContext context,
                                                  std::unique_ptr<CleanupTask> task, SteadyTime first_deadline,
                                                  SteadyTime final_deadline, framework::WaiterPtr waiter,
                                                  framework::Done<SettleAnswer> done) {
    auto s = std::make_unique<Settling>(Settling{std::move(state), std::move(context), std::move(task), first_deadline,
                                                 final_deadline, std::move(waiter), std::move(done)});
    // A task already marked for quarantine is not waited for; the overdue failure is committed at
    // once.
    if (s->task->requires_quarantine()) return s->finish(std::nullopt);
    auto w = s->waiter;
    auto& ended = s->task->ended();
    w->until(ended, first_deadline, [s = std::move(s)]() mutable { after_first_deadline(std::move(s)); });
}

// Blocking form. The lambda writes to a local by reference, so the blocking waiter has to call it
// before the inner call returns.
std::expected<SystemAudioStopResult, std::string> settle_cleanup_task_with_artifact_validation(
    AudioState& state, CaptureContext context, std::unique_ptr<CleanupTask> task, SteadyTime first_deadline,
    SteadyTime final_deadline) {
    SettleAnswer out = std::unexpected(std::string(kCommitLost));
    settle_cleanup_task_with_artifact_validation(state, std::move(context), std::move(task), first_deadline,
                                                 final_deadline, framework::blocking_waiter(),
                                                 [&out](SettleAnswer a) { out = std::move(a); });
    return out;
}

// ---- the stop command ----

void stop_capture(AudioState state, const StopCaptureArgs& args, framework::WaiterPtr waiter,
                  framework::Done<StopAnswer> done) {
    auto action = state.begin_stop(StopRequest{args.capture_request_id, args.epoch});
    if (auto* init = std::get_if<stop_action::Initiated>(&action)) {
        // Both deadlines are absolute: with first at 3 s and final_extra at 2 s they fall 3 s and
        // 5 s from now. With no extra time, after_first_deadline grants no second wait.
        auto first = Clk::now() + state.timings().first;
        auto final_deadline = first + state.timings().final_extra;
        // The marker and the flag below are taken before the context moves into the cleanup; the
        // marker is what the commit later matches against the slot.
        auto marker = init->context.marker();
        bool stopped_before_start = !init->context.first_packet_observed && !init->context.stream;
        auto task = spawn_legacy_cleanup(std::move(init->context), stopped_before_start, first, final_deadline,
                                         state.release_memory());
        settle_cleanup_task_with_artifact_validation(
            state, std::move(marker), std::move(task), first, final_deadline, std::move(waiter),
            [id = args.capture_request_id, done = std::move(done)](SettleAnswer result) mutable {
                if (!result) return done(std::unexpected(result.error()));
                done(StopCaptureDto{StopTerminal{id, std::move(*result)}});
            });
        return;
    }
    if (auto* r = std::get_if<stop_action::Replayed>(&action))
        return done(StopCaptureDto{StopTerminal{args.capture_request_id, std::move(r->result)}});
    // A stop that finds another one running starts no second cleanup. It waits on the latch, and
    // if the wait ends with nothing published it answers RestartRequired.
    if (auto* a = std::get_if<stop_action::AlreadyStopping>(&action)) {
        auto latch = a->latch;
        auto& published = latch->published();
        // The lambda keeps its own copies of the latch and args, since the caller's args may be
        // gone when it runs.
        waiter->until(
            published, Clk::now() + state.timings().latch_wait, [latch, args, done = std::move(done)]() mutable {
                if (auto r = latch->peek())
                    return done(StopCaptureDto{StopTerminal{args.capture_request_id, std::move(*r)}});
                done(StopCaptureDto{StopStale{args.capture_request_id, args.epoch, StaleReason::RestartRequired}});
            });
        return;
    }
    const auto& s = std::get<stop_action::Stale>(action);
    done(StopCaptureDto{StopStale{s.capture_request_id, s.epoch, s.reason}});
}

StopAnswer stop_capture(AudioState& state, const StopCaptureArgs& args) {
    StopAnswer out = std::unexpected(std::string(kCommitLost));
    stop_capture(state, args, framework::blocking_waiter(), [&out](StopAnswer a) { out = std::move(a); });
    return out;
}

}  // namespace tv::audio
