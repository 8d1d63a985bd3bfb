/*
 * Turns the facts of a capture epoch into terminal results and gives the shared enumerations their
 * text. Each result builder starts from epoch_result, which copies the epoch's identity and leaves
 * the rest at the defaults of a failure with no artifact, then fills in one outcome. valid_result
 * compares the encoder's and the probe's account of an artifact and yields nothing when they
 * disagree or go out of range. Nothing is stored or locked here, but the fields chosen must fit
 * what validate_shape accepts, since the commit refuses any other combination.
 */
#include "audio/terminal_record.hpp"

#include "session/protocol.hpp"

#include <cmath>

namespace tv::audio {

namespace protocol = session::protocol;

std::string_view to_string(CapturePlatform v) {
    return v == CapturePlatform::Windows ? "windows" : protocol::kPlatform;
}
std::string_view to_string(Compatibility v) {
    return v == Compatibility::None ? protocol::kCompatibilityNone : protocol::kCompatibilityLegacy;
}

std::string_view to_string(Disposition v) {
    switch (v) {
        case Disposition::Clean: return protocol::kDispositionClean;
        case Disposition::Degraded: return protocol::kDispositionDegraded;
        case Disposition::StoppedBeforeStart: return protocol::kDispositionStoppedBeforeStart;
        case Disposition::FailedUnverified: return protocol::kDispositionFailedUnverified;
        case Disposition::LegacyUnverified: return protocol::kDispositionLegacyUnverified;
    }
    // Reached only by a value outside the enumeration, which reads as a failure and not as a
    // success.
    return protocol::kDispositionFailedUnverified;
}

std::string_view to_string(LossReason v) {
    switch (v) {
        case LossReason::InitFailed: return "initFailed";
        case LossReason::FirstPacketTimeout: return "firstPacketTimeout";
        case LossReason::StopBeforeStart: return "stopBeforeStart";
        case LossReason::DataDiscontinuity: return "dataDiscontinuity";
        case LossReason::WorkerExited: return "workerExited";
        case LossReason::WorkerPanic: return "workerPanic";
        case LossReason::EndpointChanged: return "endpointChanged";
        case LossReason::EncoderConsumerClosed: return "encoderConsumerClosed";
        case LossReason::ShutdownTimeout: return "shutdownTimeout";
        case LossReason::EncoderFinalizeFailed: return "encoderFinalizeFailed";
        case LossReason::ProbeFailed: return "probeFailed";
        case LossReason::Unknown: return "unknown";
    }
    return "unknown";
}

std::string_view to_string(StaleReason v) {
    switch (v) {
        case StaleReason::Retired: return "retired";
        case StaleReason::RestartRequired: return "restartRequired";
        case StaleReason::NoMatch: return "noMatch";
    }
    return "noMatch";
}

std::string_view to_string(StartRejectReason v) {
    switch (v) {
        case StartRejectReason::Busy: return "busy";
        case StartRejectReason::InvalidState: return "invalidState";
        case StartRejectReason::QuarantineExhausted: return "quarantineExhausted";
        case StartRejectReason::ProcessLockUnavailable: return "processLockUnavailable";
    }
    return "invalidState";
}

std::string_view to_string(ProbeKind v) {
    switch (v) {
        case ProbeKind::Valid: return "valid";
        case ProbeKind::Missing: return "missing";
        case ProbeKind::Empty: return "empty";
        case ProbeKind::Malformed: return "malformed";
        case ProbeKind::ParserError: return "parserError";
    }
    return "missing";
}

ProbeEvidence ProbeEvidence::valid(std::string container, std::string codec, uint64_t frames, uint64_t bytes,
                                   double duration_secs) {
    ProbeEvidence p;
    p.kind = ProbeKind::Valid;
    p.container = std::move(container);
    p.codec = std::move(codec);
    p.frames = frames;
    p.bytes = bytes;
    p.duration_secs = duration_secs;
    return p;
}

ProbeEvidence ProbeEvidence::failure(ProbeKind kind, std::string detail) {
    ProbeEvidence p;
    p.kind = kind;
    p.detail = std::move(detail);
    return p;
}

// The text depends on the capture and epoch alone, so validate_shape can rebuild and compare it:
// id "abc" at epoch 7 gives "terminal:abc:7".
std::string SystemAudioStopResult::terminal_id_for(std::string_view capture_request_id, uint64_t epoch) {
    return "terminal:" + std::string(capture_request_id) + ":" + std::to_string(epoch);
}

// ---- builders ----

SystemAudioStopResult epoch_result(const CaptureEpoch& c) {
    SystemAudioStopResult r;
    r.capture_request_id = c.capture_request_id;
    r.terminal_id = SystemAudioStopResult::terminal_id_for(c.capture_request_id, c.epoch);
    r.epoch = c.epoch;
    r.platform = c.platform;
    return r;
}

namespace {

// NaN and infinity are refused, and so is zero; the cap itself passes, so 10800.0 is accepted.
bool finite_positive_capped(double d) { return std::isfinite(d) && d > 0.0 && d <= kMaxDurationSecs; }

}  // namespace

// Checks the encoder's report, then the probe, then the two durations against each other. The
// first broken rule returns nothing, and the caller has to choose the failure to report.
std::optional<SystemAudioStopResult> valid_result(const CaptureEpoch& c, ProbeEvidence probe,
                                                  encoder::StopResult report) {
    if (!report.path || report.error) return std::nullopt;
    if (!finite_positive_capped(report.duration_secs)) return std::nullopt;
    if (report.bytes < 1 || report.bytes > kMaxArtifactBytes) return std::nullopt;
    if (probe.kind != ProbeKind::Valid || probe.container != "webm" || probe.codec != "opus") return std::nullopt;
    // The probe must have counted exactly the bytes that the encoder reported, so a file cut short
    // or still growing does not pass.
    if (probe.frames < 1 || probe.frames > kMaxProbeFrames || probe.bytes != report.bytes) return std::nullopt;
    if (!finite_positive_capped(probe.duration_secs)) return std::nullopt;
    // Durations of 12.00 and 12.015 seconds pass; 12.00 and 12.03 do not.
    if (!(std::fabs(probe.duration_secs - report.duration_secs) <= kMaxDurationDifference)) return std::nullopt;
    auto r = epoch_result(c);
    // These three come from the epoch unchecked. validate_shape accepts LegacyUnverified only for
    // Desktop with Legacy compatibility and with neither a first-packet value nor a loss reason.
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

SystemAudioStopResult stop_before_start(const CaptureEpoch& c) {
    auto r = epoch_result(c);
    // On Desktop the first-packet field has to stay without a value, while elsewhere it has to be
    // false; validate_shape refuses each form on the other platform.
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

SystemAudioStopResult failed_result(const CaptureEpoch& c, LossReason loss, std::string message,
                                    encoder::StopResult report, ProbeEvidence probe) {
    LossReason adjusted = loss;
    // On Desktop an Unknown loss already recorded for the epoch wins over the reason passed in.
    if (c.platform == CapturePlatform::Desktop && c.loss_reason == LossReason::Unknown) {
        adjusted = LossReason::Unknown;
    } else {
        // The first four reasons fit a Degraded result but not a failed one, so they become
        // EncoderFinalizeFailed. EndpointChanged is rewritten only when first_packet_observed is
        // true; with false it is kept.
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
    auto r = epoch_result(c);
    // A failed probe means that the encoder did finish, so only that reason is reported as
    // finalized and without an error. The others get the encoder's own error, or else the message,
    // which is copied here before it moves into detail below.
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
