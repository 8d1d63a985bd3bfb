/*
 * Turns lifecycle outcomes, resolutions and cancel acknowledgements into result records, and those
 * records into JSON. The factory functions choose a kind and fill the fields that belong to it;
 * to_json then writes the kind as a string and only that kind's fields, so a reader must look at
 * the kind first. Missing optional values are written as null instead of being left out. The JSON
 * type keeps insertion order, so the order of the assignments is the order of the keys.
 */
#include "mic/dto.hpp"

namespace tv::mic::dto {

using platform::ordered_json;

const char* refusal_text(RefusalDto r) {
    return r == RefusalDto::ConstructionBusy ? "constructionBusy" : "recorderRestartRequired";
}
const char* retention_text(RetentionDto r) { return r == RetentionDto::InFlightTask ? "inFlightTask" : "metadataOnly"; }

// Must run while the outcome still holds its live handle, because the epoch is read from there.
StartCaptureDto StartCaptureDto::from_outcome(const std::string& session_id, const lifecycle::ConstructOutcome& o) {
    using lifecycle::ConstructKind;
    switch (o.kind) {
        case ConstructKind::Attached:
        // A pending attachment already counts as a recording. Without a live handle the epoch is
        // 0.
        case ConstructKind::AttachPending: return {Kind::Recording, session_id, o.live ? o.live->epoch() : 0, {}, {}};
        case ConstructKind::Superseded: return superseded();
        case ConstructKind::StoppedBeforeStart: return {Kind::StoppedBeforeStart, {}, 0, {}, {}};
        case ConstructKind::DisposedBeforeLive:
            return failed_unverified("recording construction was disposed before it went live");
        case ConstructKind::Refused:
            // Every refusal that does not call for a restart is reported as a busy construction.
            return refused(o.refusal.restart_required() ? RefusalDto::RecorderRestartRequired
                                                        : RefusalDto::ConstructionBusy);
        case ConstructKind::FailedUnverified: return failed_unverified(o.detail);
    }
    // Reached only when the kind matches no case. Leaving out a default lets compilers warn when a
    // new kind is not handled.
    return failed_unverified(o.detail);
}

ordered_json StartCaptureDto::to_json() const {
    ordered_json j = ordered_json::object();
    switch (kind) {
        case Kind::Recording:
            j["kind"] = "recording";
            j["sessionId"] = session_id;
            j["epoch"] = epoch;
            break;
        case Kind::Refused:
            j["kind"] = "refused";
            j["reason"] = refusal_text(reason);
            break;
        case Kind::Superseded: j["kind"] = "superseded"; break;
        case Kind::StoppedBeforeStart: j["kind"] = "stoppedBeforeStart"; break;
        case Kind::FailedUnverified:
            j["kind"] = "failedUnverified";
            j["detail"] = detail;
            break;
    }
    return j;
}

ordered_json IntegrityDto::to_json() const {
    ordered_json j = ordered_json::object();
    j["breached"] = breached;
    j["producerAbandoned"] = producer_abandoned;
    j["droppedMessages"] = dropped_messages;
    j["droppedSamples"] = dropped_samples;
    // Null tells "no first drop recorded" apart from a drop at sample 0.
    j["firstDropSampleIx"] = first_drop_sample_ix ? ordered_json(*first_drop_sample_ix) : ordered_json(nullptr);
    j["forwardedSamples"] = forwarded_samples;
    return j;
}

namespace {
ordered_json stats_or_null(const std::optional<encoder::SignalStats>& s) {
    return s ? encoder::signal_stats_json(*s) : ordered_json(nullptr);
}
ordered_json text_or_null(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }
}  // namespace

ordered_json StopDisposition::to_json() const {
    ordered_json j = ordered_json::object();
    switch (kind) {
        case Kind::Kept: {
            j["kind"] = "kept";
            ordered_json a = ordered_json::object();
            a["path"] = artifact_path;
            j["artifact"] = a;
            // Null both for a recording without a breach and for one without integrity data. The
            // ingest signal tells them apart, as from_resolution fills it whenever integrity data
            // exists.
            j["integrity"] = integrity ? integrity->to_json() : ordered_json(nullptr);
            j["ingestSignal"] = stats_or_null(ingest_signal);
            j["retainedSignal"] = stats_or_null(retained_signal);
            break;
        }
        case Kind::Cancelled:
            j["kind"] = "cancelled";
            // Can be false: the recording was resolved as deleted, but the deletion was not
            // confirmed.
            j["deletionVerified"] = deletion_verified;
            break;
        case Kind::FailedUnverified:
            j["kind"] = "failedUnverified";
            j["detail"] = detail;
            j["retention"] = retention ? ordered_json(retention_text(*retention)) : ordered_json(nullptr);
            break;
        case Kind::Provisional: j["kind"] = "provisional"; break;
        case Kind::StoppedBeforeStart: j["kind"] = "stoppedBeforeStart"; break;
    }
    return j;
}

// The same five keys appear in every answer; only the content of the disposition changes with its
// kind.
ordered_json StopCaptureDto::to_json() const {
    ordered_json j = ordered_json::object();
    j["path"] = text_or_null(path);
    j["duration_secs"] = duration_secs;
    j["bytes_written"] = bytes_written;
    j["error"] = text_or_null(error);
    j["disposition"] = disposition.to_json();
    return j;
}

// The encoder's own error, if it reported one, replaces the general text, in both the top-level
// error and the disposition's detail.
StopCaptureDto StopCaptureDto::failed_unverified(const lifecycle::TerminalResolution& r, const std::string& text) {
    const std::string detail = r.encoder_report && r.encoder_report->error ? *r.encoder_report->error : text;
    StopCaptureDto d;
    d.error = detail;
    d.disposition.kind = StopDisposition::Kind::FailedUnverified;
    d.disposition.detail = detail;
    switch (r.disposal) {
        case lifecycle::Disposal::InFlightTask: d.disposition.retention = RetentionDto::InFlightTask; break;
        case lifecycle::Disposal::MetadataOnly: d.disposition.retention = RetentionDto::MetadataOnly; break;
        // Leaves the retention empty, which becomes null in the JSON.
        case lifecycle::Disposal::Settled: break;
    }
    return d;
}

// Sorts a resolution into kept, deleted or failed, in that order. An error text does not by itself
// mean the recording was lost: a kept one with dropped samples has both a path and an error.
StopCaptureDto StopCaptureDto::from_resolution(const lifecycle::TerminalResolution& r) {
    using lifecycle::ResolutionKind;
    if (r.kind == ResolutionKind::Kept) {
        const auto* p = std::get_if<lifecycle::evidence::Path>(&r.evidence);
        // A kept resolution whose evidence is not a path is reported as a failure, so a kept
        // answer has its path taken from the evidence.
        if (!p) return failed_unverified(r, "recording finalized but its artifact could not be verified present");
        StopCaptureDto d;
        d.path = p->text;
        d.disposition.kind = StopDisposition::Kind::Kept;
        d.disposition.artifact_path = p->text;
        if (r.integrity) {
            const auto& i = *r.integrity;
            // Filled whether or not there was a breach, unlike the integrity record below.
            d.disposition.ingest_signal = encoder::SignalStats{i.ingest_samples, i.nonzero_samples, i.peak};
            if (i.breached) {
                d.disposition.integrity = IntegrityDto{true,
                                                       i.producer_abandoned,
                                                       i.dropped_messages,
                                                       i.dropped_samples,
                                                       i.first_drop_sample_ix,
                                                       i.forwarded_samples};
                // The abandoned input takes precedence when samples were dropped as well.
                // Otherwise 960 samples lost in 2 buffers read as "recording kept but 960
                // sample(s) were dropped across 2 buffer(s)".
                if (i.producer_abandoned)
                    d.error = "recording kept but the audio input ended unexpectedly; " +
                              std::to_string(i.dropped_samples) + " sample(s) may be missing";
                else
                    d.error = "recording kept but " + std::to_string(i.dropped_samples) +
                              " sample(s) were dropped across " + std::to_string(i.dropped_messages) + " buffer(s)";
            }
        }
        if (r.encoder_report) {
            d.disposition.retained_signal = r.encoder_report->stats;
            // The divisor is the fixed 48 kHz rate of the microphone encoder settings and must
            // change with it. A timeline of 72000 samples gives 1.5 seconds.
            d.duration_secs = static_cast<double>(r.encoder_report->timeline_samples) / 48000.0;
            d.bytes_written = r.encoder_report->bytes;
        }
        return d;
    }
    // A deletion that was asked for still sets the error text, since there is no file to hand
    // back. The disposition shows that it was a cancellation.
    if (r.is_deletion_kind()) {
        StopCaptureDto d;
        d.error = "recording was cancelled and deleted";
        d.disposition.kind = StopDisposition::Kind::Cancelled;
        d.disposition.deletion_verified = r.deletion_verified;
        return d;
    }
    return failed_unverified(r, "recording could not be verified and was not kept");
}

// Also the answer for a session the controller no longer holds, such as one whose resolved slot
// was pruned by a later start.
StopCaptureDto StopCaptureDto::stopped_before_start() {
    StopCaptureDto d;
    d.error = "no recording was in progress";
    d.disposition.kind = StopDisposition::Kind::StoppedBeforeStart;
    return d;
}

// Not a final result: the error text only says that the cell was still empty when it was read. A
// later query may return the real resolution.
StopCaptureDto StopCaptureDto::provisional() {
    StopCaptureDto d;
    d.error = "recording still resolving";
    d.disposition.kind = StopDisposition::Kind::Provisional;
    return d;
}

CancelCaptureDto CancelCaptureDto::from_ack(const lifecycle::CancelAck& ack) {
    using namespace lifecycle::cancel_ack;
    if (std::holds_alternative<DeletionPending>(ack)) return {Kind::DeletionPending, false, {}};
    if (std::holds_alternative<AlreadyDeleted>(ack)) return {Kind::AlreadyDeleted, false, {}};
    if (auto* t = std::get_if<TooLateToDelete>(&ack)) return {Kind::TooLateToDelete, t->committed == 0, {}};
    // Takes the one alternative left after the tests above. std::get throws for any other, so a
    // new acknowledgement type needs its own test before this line.
    return failed_to_schedule(std::get<FailedToSchedule>(ack).text);
}

ordered_json CancelCaptureDto::to_json() const {
    ordered_json j = ordered_json::object();
    switch (kind) {
        case Kind::DeletionPending: j["kind"] = "deletionPending"; break;
        case Kind::AlreadyDeleted: j["kind"] = "alreadyDeleted"; break;
        case Kind::TooLateToDelete: {
            j["kind"] = "tooLateToDelete";
            ordered_json c = ordered_json::object();
            // Written only for this kind. The other kinds carry false in the same field as a
            // filler, which never reaches the JSON.
            c["kept"] = kept;
            j["committed"] = c;
            break;
        }
        case Kind::FailedToSchedule:
            j["kind"] = "failedToSchedule";
            j["detail"] = detail;
            break;
    }
    return j;
}

}  // namespace tv::mic::dto
