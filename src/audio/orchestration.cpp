#include "audio/orchestration.hpp"

#include <cmath>

namespace tv::audio {

namespace {

SystemAudioStopResult settle_failure(const CaptureContext& c) {
    SystemAudioStopResult r;
    r.capture_request_id = c.capture_request_id;
    r.terminal_id = SystemAudioStopResult::terminal_id_for(c.capture_request_id, c.epoch);
    r.epoch = c.epoch;
    r.platform = c.platform;
    r.disposition = Disposition::FailedUnverified;
    r.compatibility = Compatibility::None;
    r.first_packet_observed = c.first_packet_observed;
    r.loss_reason = (c.platform == CapturePlatform::Desktop && c.loss_reason == LossReason::Unknown)
                        ? LossReason::Unknown
                        : LossReason::ShutdownTimeout;
    r.encoder = {false, std::string("native cleanup exceeded the absolute shutdown deadline")};
    r.probe = ProbeEvidence::missing("cleanup remains owned by the bounded quarantine reaper");
    return r;
}

}  // namespace

namespace {

// Commits what the task gave (or the failure when it gave nothing in time).
SettleAnswer commit_settled(AudioState& state, CaptureContext context, std::unique_ptr<CleanupTask> task,
                            std::optional<SystemAudioStopResult> result) {
    if (!result) {
        auto failure = settle_failure(context);
        auto copy = failure;
        if (state.commit_terminal_with_cleanup(std::move(context), std::move(failure), std::move(task))) return copy;
        return std::unexpected(std::string(kCommitLost));
    }
    auto copy = *result;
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
    if (!result && !s->task->requires_quarantine() && s->first_deadline < s->final_deadline) {
        const auto phase = s->task->phase();
        if (phase == CleanupPhaseValue::Complete) {
            result = s->task->try_result();
        } else if (phase == CleanupPhaseValue::Validating) {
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
    settle_cleanup_task_with_artifact_validation(state, std::move(context), std::move(task), first_deadline,
                                                 final_deadline, framework::blocking_waiter(),
                                                 [&out](SettleAnswer a) { out = std::move(a); });
    return out;
}

// ---- builders ----

namespace {

SystemAudioStopResult base(const CaptureContext& c) {
    SystemAudioStopResult r;
    r.capture_request_id = c.capture_request_id;
    r.terminal_id = SystemAudioStopResult::terminal_id_for(c.capture_request_id, c.epoch);
    r.epoch = c.epoch;
    r.platform = c.platform;
    return r;
}

bool finite_positive_capped(double d) { return std::isfinite(d) && d > 0.0 && d <= kMaxDurationSecs; }

}  // namespace

std::optional<SystemAudioStopResult> valid_result(const CaptureContext& c, ProbeEvidence probe,
                                                  encoder::StopResult report) {
    if (!report.path || report.error) return std::nullopt;
    if (!finite_positive_capped(report.duration_secs)) return std::nullopt;
    if (report.bytes < 1 || report.bytes > kMaxArtifactBytes) return std::nullopt;
    if (probe.kind != ProbeKind::Valid || probe.container != "webm" || probe.codec != "opus") return std::nullopt;
    if (probe.frames < 1 || probe.frames > kMaxProbeFrames || probe.bytes != report.bytes) return std::nullopt;
    if (!finite_positive_capped(probe.duration_secs)) return std::nullopt;
    if (!(std::fabs(probe.duration_secs - report.duration_secs) <= kMaxDurationDifference)) return std::nullopt;
    auto r = base(c);
    r.compatibility = c.compatibility;
    r.first_packet_observed = c.first_packet_observed;
    r.loss_reason = c.loss_reason;
    r.disposition = Disposition::LegacyUnverified;
    r.encoder = {true, std::nullopt};
    r.probe = std::move(probe);
    r.path = std::move(report.path);
    r.duration_secs = report.duration_secs;
    r.bytes_written = report.bytes;
    r.retained_signal = report.stats;
    return r;
}

SystemAudioStopResult stop_before_start(const CaptureContext& c) {
    auto r = base(c);
    if (c.platform == CapturePlatform::Desktop) {
        r.compatibility = Compatibility::Legacy;
    } else {
        r.compatibility = Compatibility::None;
        r.first_packet_observed = false;
    }
    r.disposition = Disposition::StoppedBeforeStart;
    r.loss_reason = LossReason::StopBeforeStart;
    r.encoder = {true, std::nullopt};
    r.probe = ProbeEvidence::failure(ProbeKind::Empty, "stopped before capture admission for " + c.session_id);
    r.detail = "no system audio was captured";
    return r;
}

SystemAudioStopResult failed_result(const CaptureContext& c, LossReason loss, std::string message,
                                    encoder::StopResult report, ProbeEvidence probe) {
    LossReason adjusted = loss;
    if (c.platform == CapturePlatform::Desktop && c.loss_reason == LossReason::Unknown) {
        adjusted = LossReason::Unknown;
    } else {
        switch (loss) {
            case LossReason::DataDiscontinuity:
            case LossReason::WorkerExited:
            case LossReason::WorkerPanic:
            case LossReason::EncoderConsumerClosed: adjusted = LossReason::EncoderFinalizeFailed; break;
            case LossReason::EndpointChanged:
                if (c.first_packet_observed == true) adjusted = LossReason::EncoderFinalizeFailed;
                break;
            default: break;
        }
    }
    auto r = base(c);
    r.encoder.finalized = adjusted == LossReason::ProbeFailed;
    if (adjusted != LossReason::ProbeFailed) r.encoder.error = report.error ? *report.error : message;
    r.probe = std::move(probe);
    r.detail = std::move(message);
    r.first_packet_observed = c.first_packet_observed;
    r.compatibility = Compatibility::None;
    r.disposition = Disposition::FailedUnverified;
    r.loss_reason = adjusted;
    return r;
}

}  // namespace tv::audio
