/*
 * Plain value records carry the results of starting, stopping and cancelling a capture. In each of
 * the start, disposition and cancel records, a kind tag says which other fields have meaning, and
 * the fields beside it stay at their defaults. Static builders set the tag together with its
 * fields, either from a lifecycle result or directly for a fixed case, and to_json turns the
 * finished record into output. The records hold their own strings and numbers and share no state.
 */
#pragma once
// The records that the microphone commands answer to the front-end, and the
// conversions from lifecycle outcomes. Keys are written in their fixed order;
// an absent optional value is written as null.
#include <cstdint>
#include <optional>
#include <string>

#include "encoder/types.hpp"
#include "mic/lifecycle_session.hpp"
#include "platform/json_util.hpp"

namespace tv::mic::dto {

enum class RefusalDto : std::uint8_t { ConstructionBusy, RecorderRestartRequired };
enum class RetentionDto : std::uint8_t { InFlightTask, MetadataOnly };
const char* refusal_text(RefusalDto r);
const char* retention_text(RetentionDto r);

// A reader must look at kind first: reason holds ConstructionBusy even when nothing was refused.
// The default kind is Superseded, so a record nobody filled in does not claim a running recording.
struct StartCaptureDto {
    enum class Kind : std::uint8_t { Recording, Refused, Superseded, StoppedBeforeStart, FailedUnverified };
    Kind kind = Kind::Superseded;
    std::string session_id;                            // Recording
    std::uint64_t epoch = 0;                           // Recording
    RefusalDto reason = RefusalDto::ConstructionBusy;  // Refused
    std::string detail;                                // FailedUnverified

    static StartCaptureDto from_outcome(const std::string& session_id, const lifecycle::ConstructOutcome& outcome);
    // The braces fill the fields by position, so reordering or inserting a field above means
    // changing each of these builders as well.
    static StartCaptureDto refused(RefusalDto r) { return {Kind::Refused, {}, 0, r, {}}; }
    static StartCaptureDto failed_unverified(std::string d) {
        return {Kind::FailedUnverified, {}, 0, {}, std::move(d)};
    }
    static StartCaptureDto superseded() { return {Kind::Superseded, {}, 0, {}, {}}; }
    platform::ordered_json to_json() const;
};

struct IntegrityDto {
    bool breached = false;
    bool producer_abandoned = false;
    std::uint64_t dropped_messages = 0;
    std::uint64_t dropped_samples = 0;
    // Optional because index 0 is a possible position of a drop and could not double as "no drop".
    std::optional<std::uint64_t> first_drop_sample_ix;
    std::uint64_t forwarded_samples = 0;
    platform::ordered_json to_json() const;
};

// Nested in StopCaptureDto. The default Provisional makes no claim that a file was kept or
// deleted.
struct StopDisposition {
    enum class Kind : std::uint8_t { Kept, Cancelled, FailedUnverified, Provisional, StoppedBeforeStart };
    Kind kind = Kind::Provisional;
    std::string artifact_path;                            // Kept
    std::optional<IntegrityDto> integrity;                // Kept
    std::optional<encoder::SignalStats> ingest_signal;    // Kept
    std::optional<encoder::SignalStats> retained_signal;  // Kept
    // Starts as false, so a deletion counts as verified only when a builder says so.
    bool deletion_verified = false;                       // Cancelled
    std::string detail;                                   // FailedUnverified
    std::optional<RetentionDto> retention;                // FailedUnverified
    platform::ordered_json to_json() const;
};

struct StopCaptureDto {
    std::optional<std::string> path;
    double duration_secs = 0.0;
    std::uint64_t bytes_written = 0;
    std::optional<std::string> error;
    StopDisposition disposition;

    static StopCaptureDto from_resolution(const lifecycle::TerminalResolution& r);
    static StopCaptureDto failed_unverified(const lifecycle::TerminalResolution& r, const std::string& text);
    static StopCaptureDto stopped_before_start();  // "no recording was in progress"
    static StopCaptureDto provisional();           // "recording still resolving"
    platform::ordered_json to_json() const;
};

// The default is the failing kind, so an unfilled record cannot be read as a scheduled deletion.
struct CancelCaptureDto {
    enum class Kind : std::uint8_t { DeletionPending, AlreadyDeleted, TooLateToDelete, FailedToSchedule };
    Kind kind = Kind::FailedToSchedule;
    bool kept = false;   // TooLateToDelete: committed.kept
    std::string detail;  // FailedToSchedule

    static CancelCaptureDto from_ack(const lifecycle::CancelAck& ack);
    static CancelCaptureDto failed_to_schedule(std::string d) { return {Kind::FailedToSchedule, false, std::move(d)}; }
    platform::ordered_json to_json() const;
};

}  // namespace tv::mic::dto
