// The cleanup thread of a stopped capture: what it releases, in which order, and
// the verdict it reaches on what is left.
#include <cmath>

#include "audio/system_capture.hpp"
#include "encoder/probe.hpp"

namespace tv::audio {

namespace sc = platform::screen_capture;

namespace {

ProbeEvidence evidence_of(const encoder::ProbeResult& probe) {
    if (probe)
        return ProbeEvidence::valid(probe->container, probe->codec, probe->packets, probe->file_len,
                                    probe->duration_secs);
    // Also the answer for a failure kind the switch does not list.
    ProbeKind kind = ProbeKind::ParserError;
    switch (probe.error().kind) {
        case encoder::ProbeFailure::Kind::Missing: kind = ProbeKind::Missing; break;
        case encoder::ProbeFailure::Kind::Empty: kind = ProbeKind::Empty; break;
        case encoder::ProbeFailure::Kind::Malformed: kind = ProbeKind::Malformed; break;
        case encoder::ProbeFailure::Kind::Parser: kind = ProbeKind::ParserError; break;
    }
    return ProbeEvidence::failure(kind, probe.error().message);
}

// Everything the cleanup thread needs, filled in completely before that thread starts. The thread
// then owns the stream and pipeline, while the latch and transfer stay shared with a start that
// may still be running.
struct CleanupInputs {
    std::unique_ptr<sc::Stream> stream;
    std::optional<encoder::EncoderPipeline> pipeline;
    // Kept apart from the pipeline because the file is probed after the pipeline has been finished
    // and destroyed.
    std::shared_ptr<encoder::ArtifactHandle> artifact;
    std::shared_ptr<EncoderGate> bridge;
    std::shared_ptr<InitializationLatch> latch;
    std::shared_ptr<CleanupTransfer> transfer;
    CaptureEpoch capture;  // what the result is built from
    bool stopped_before_start = false;
    SteadyTime first_deadline;
    SteadyTime final_deadline;
};

// Runs the teardown in a fixed order: input first, then the start's leftovers, the stream, the
// encoder and last the verdict. Missed deadlines do not skip a step. They are remembered in
// drained and init_done and decide the verdict, while the phase shows watchers how far the work
// has come.
SystemAudioStopResult run_cleanup(CleanupInputs& in, CleanupPhase& phase) {
    using P = CleanupPhaseValue;
    // 1. Close the bridge and let what was admitted reach the encoder.
    bool drained = true;
    if (in.bridge) {
        // Starts as false so that a seal that failed counts as not drained.
        std::expected<bool, std::string> waited = false;
        auto sealed = in.bridge->seal();
        if (sealed) waited = in.bridge->wait_for_drain(in.first_deadline);
        drained = sealed && waited && *waited;
        // The deadline is missed, so the result will be a timeout. The thread still waits for
        // admitted audio to leave the bridge before it queues the abort and drops the sender,
        // since callbacks may still be using them.
        if (!drained) {
            (void)in.bridge->wait_for_drain_forever();
            advance_cleanup_phase(phase, P::InputClosed);
            (void)in.bridge->queue_abort_once();
            (void)in.bridge->drop_sender();
        }
    }
    // 2. Wait until the start no longer touches anything.
    bool init_done = in.latch ? in.latch->wait_zero(in.first_deadline) : true;
    // The late wait does not turn init_done true. It only ensures that the start has parked its
    // last job before the transfer is closed and drained.
    if (!init_done && in.latch) (void)in.latch->wait_zero_forever();
    // 3. Release what a failed or overtaken start parked.
    if (in.transfer) in.transfer->close_and_drain();
    // 4. The stream.
    std::optional<std::string> stop_error;
    if (in.stream) {
        // A failed stop is kept for the verdict, and the stream is released all the same.
        if (auto stopped = in.stream->stop_capture(); !stopped)
            stop_error = "failed to stop capture: " + stopped.error().description;
        in.stream->release();
        in.stream.reset();
    }
    // 5. Abandon or go on.
    if (!init_done || in.stopped_before_start) {
        // The recording is being abandoned, so the encoder gets an abort in place of a normal end
        // of input.
        advance_cleanup_phase(phase, P::InputClosed);
        bool input_closed = false;
        {
            // The phase is read back because it is shared: the abort is queued only if it really
            // stands at InputClosed. The guard is released before the bridge is called.
            auto g = phase.lock();
            input_closed = !g.broken() && *g == P::InputClosed;
        }
        if (input_closed && in.bridge) {
            (void)in.bridge->queue_abort_once();
            (void)in.bridge->drop_sender();
        }
    } else if (drained) {
        advance_cleanup_phase(phase, P::InputClosed);
    }
    // 6. The encoder.
    encoder::StopResult report;
    if (!in.pipeline) {
        report = encoder::StopResult::error_only("encoder context missing");
    } else if (drained && !in.stopped_before_start) {
        // Finishing is reserved for a drained capture that had gone live, as only then can the
        // file be a complete recording.
        report = std::move(*in.pipeline).finish();
        in.pipeline.reset();
    } else {
        // Nothing is finalized here; the call waits for the worker to end and takes its report.
        report = in.pipeline->join_worker();
        in.pipeline.reset();
    }
    // 7. The result context.
    const CaptureEpoch& ctx = in.capture;
    advance_cleanup_phase(phase, P::EncoderSettled);

    // 8. The verdict.
    if (!drained || !init_done)
        return failed_result(ctx, LossReason::ShutdownTimeout,
                             "PCM bridge did not drain before the absolute shutdown deadline", std::move(report),
                             ProbeEvidence::missing("artifact was aborted after shutdown timeout"));
    // The checks run from the broadest cause to the narrowest, and the first match wins. A timeout
    // therefore outranks an early stop, and an early stop outranks whatever the stream or encoder
    // reported.
    if (in.stopped_before_start) return stop_before_start(ctx);
    if (stop_error)
        return failed_result(ctx, LossReason::EncoderFinalizeFailed, *stop_error, std::move(report),
                             ProbeEvidence::missing("SCStream stop failed"));
    if (!report.path)
        return failed_result(ctx, LossReason::EncoderFinalizeFailed,
                             "macOS compatibility capture produced no artifact path", std::move(report),
                             ProbeEvidence::missing("no finalized artifact"));
    if (report.error) {
        // Copied first, because the report that holds the text is moved away in the same call.
        auto msg = *report.error;
        return failed_result(ctx, LossReason::EncoderFinalizeFailed, msg, std::move(report),
                             ProbeEvidence::missing("finalize error"));
    }
    // A capture that was lost while running fails with its own reason, even if the encoder
    // produced a good file.
    if (ctx.loss_reason)
        return failed_result(ctx, *ctx.loss_reason, "SCStream shutdown did not complete cleanly", std::move(report),
                             ProbeEvidence::missing("capture stream shutdown failed"));

    // Validation of the finished artifact.
    advance_cleanup_phase(phase, P::Validating);
    // Two levels of absence: an empty optional means no probe was made, a filled one may still
    // hold the probe's failure.
    std::optional<encoder::ProbeResult> probe;
    ProbeEvidence evidence = ProbeEvidence::missing("encoder artifact handle unavailable");
    if (in.artifact) {
        // The handle's mutex is held for the whole probe, so the descriptor cannot change hands
        // under that lock while it is being read.
        std::lock_guard lk(in.artifact->mutex);
        if (in.artifact->fd.valid()) {
            probe =
                encoder::probe_webm_opus_handle(in.artifact->fd.get(), in.final_deadline, in.artifact->verified.get());
            evidence = evidence_of(*probe);
        }
    }
    auto finite_positive = [](double d) { return std::isfinite(d) && d > 0.0 && d <= kMaxDurationSecs; };
    // The probe's reading of the file has to agree with the encoder's report. Sizes must be equal:
    // 5000 bytes reported and 4999 probed fails. Durations may differ by up to
    // kMaxDurationDifference. The probe is tested first, so evidence left from a failed one cannot
    // pass.
    bool contract = probe && *probe && finite_positive(report.duration_secs) && report.bytes != 0 &&
                    evidence.container == "webm" && evidence.codec == "opus" && evidence.frames >= 1 &&
                    evidence.frames <= kMaxProbeFrames && evidence.bytes >= 1 && evidence.bytes <= kMaxArtifactBytes &&
                    evidence.bytes == report.bytes && evidence.duration_secs > 0.0 &&
                    evidence.duration_secs <= kMaxDurationSecs &&
                    std::fabs(evidence.duration_secs - report.duration_secs) <= kMaxDurationDifference;
    if (!contract) {
        // The probe's own failure, or metrics that did not agree.
        ProbeEvidence failed =
            (probe && *probe) ? ProbeEvidence::failure(ProbeKind::Malformed,
                                                       "finalized artifact metrics were not positive or did not agree")
                              : evidence;
        return failed_result(ctx, LossReason::ProbeFailed,
                             "finalized artifact did not satisfy the WebM/Opus probe contract", std::move(report),
                             std::move(failed));
    }
    // The builder can still refuse, and then the capture ends as a finalize failure instead of
    // without a result.
    if (auto valid = valid_result(ctx, evidence, report)) return std::move(*valid);
    return failed_result(ctx, LossReason::EncoderFinalizeFailed, "legacy terminal builder rejected finalized artifact",
                         encoder::StopResult::error_only("legacy cleanup failed"),
                         ProbeEvidence::missing("cleanup failed"));
}

}  // namespace

std::unique_ptr<CleanupTask> spawn_legacy_cleanup(CaptureContext context, bool stopped_before_start,
                                                  SteadyTime first_deadline, SteadyTime final_deadline,
                                                  std::function<void()> release_memory,
                                                  const CleanupTask::ThreadStarter& starter) {
    // Shared so that the task's callable can be copied although the inputs hold move-only
    // resources.
    auto in = std::make_shared<CleanupInputs>();
    // The result is built from the epoch as a desktop one was admitted, with its
    // first loss.
    in->capture =
        admitted_epoch(context.capture_request_id, context.session_id, context.epoch, CapturePlatform::Desktop);
    // Carried over by hand, because admitted_epoch starts a fresh epoch record without a loss.
    in->capture.loss_reason = context.loss_reason;
    // The latch and transfer are copied, not moved, since the start may still be using them. The
    // stream and bridge below change owner.
    in->latch = context.initialization_latch;
    in->transfer = context.cleanup_transfer;
    in->stream = std::move(context.stream);
    in->bridge = std::move(context.bridge);
    if (context.pipeline) {
        // The handle must be fetched before the pipeline is moved out. The reset then empties the
        // optional, which would otherwise still hold a moved-from pipeline.
        in->artifact = context.pipeline->artifact_handle();
        in->pipeline.emplace(std::move(*context.pipeline));
        context.pipeline.reset();
    }
    in->stopped_before_start = stopped_before_start;
    in->first_deadline = first_deadline;
    in->final_deadline = final_deadline;
    return CleanupTask::spawn_with([in](CleanupPhase& phase) { return run_cleanup(*in, phase); }, starter,
                                   std::move(release_memory));
}

}  // namespace tv::audio
