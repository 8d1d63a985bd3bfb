#pragma once
// The terminal record of a system-audio capture epoch, the builders of each kind of
// result, and the enumerations that the system-audio records share. The record's
// JSON form is with the other forms the page receives, in dto.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "encoder/types.hpp"
#include "session/artifacts.hpp"

namespace tv::audio {

inline constexpr uint64_t kMaxEpoch = session::artifacts::kMaxEpoch;
inline constexpr double kMaxDurationSecs = 10'800.0;
inline constexpr uint64_t kMaxArtifactBytes = 134'217'728ULL;
inline constexpr uint64_t kMaxProbeFrames = 600'000ULL;
inline constexpr double kMaxDurationDifference = 0.02;

enum class CapturePlatform { Windows, Desktop };
enum class Compatibility { None, Legacy };
enum class Disposition { Clean, Degraded, StoppedBeforeStart, FailedUnverified, LegacyUnverified };
enum class LossReason {
    InitFailed,
    FirstPacketTimeout,
    StopBeforeStart,
    DataDiscontinuity,
    WorkerExited,
    WorkerPanic,
    EndpointChanged,
    EncoderConsumerClosed,
    ShutdownTimeout,
    EncoderFinalizeFailed,
    ProbeFailed,
    Unknown,
};
enum class StaleReason { Retired, RestartRequired, NoMatch };
enum class StartRejectReason { Busy, InvalidState, QuarantineExhausted, ProcessLockUnavailable };

std::string_view to_string(CapturePlatform v);
std::string_view to_string(Compatibility v);
std::string_view to_string(Disposition v);
std::string_view to_string(LossReason v);
std::string_view to_string(StaleReason v);
std::string_view to_string(StartRejectReason v);

struct EncoderEvidence {
    bool finalized = false;
    std::optional<std::string> error;
};

enum class ProbeKind { Valid, Missing, Empty, Malformed, ParserError };
std::string_view to_string(ProbeKind v);

struct ProbeEvidence {
    ProbeKind kind = ProbeKind::Missing;
    // kind Valid
    std::string container;
    std::string codec;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    double duration_secs = 0.0;
    // the other kinds
    std::string detail;

    static ProbeEvidence valid(std::string container, std::string codec, uint64_t frames, uint64_t bytes,
                               double duration_secs);
    static ProbeEvidence failure(ProbeKind kind, std::string detail);
    static ProbeEvidence missing(std::string detail) { return failure(ProbeKind::Missing, std::move(detail)); }
};

struct SystemAudioStopResult {
    uint32_t schema_version = 1;
    std::string capture_request_id;
    std::string terminal_id;
    std::optional<uint64_t> epoch;
    CapturePlatform platform = CapturePlatform::Desktop;
    Disposition disposition = Disposition::FailedUnverified;
    Compatibility compatibility = Compatibility::None;
    std::optional<bool> first_packet_observed;
    std::optional<LossReason> loss_reason;
    EncoderEvidence encoder;
    ProbeEvidence probe;
    std::optional<std::string> path;
    double duration_secs = 0.0;
    uint64_t bytes_written = 0;
    std::optional<std::string> detail;
    std::optional<encoder::SignalStats> retained_signal;

    // "terminal:{captureRequestId}:{epoch}".
    static std::string terminal_id_for(std::string_view capture_request_id, uint64_t epoch);
    // "local-fu:v1:{captureRequestId}", the identifier of a result without epoch.
    static std::string local_terminal_id_for(std::string_view capture_request_id);

    // Every committed result obeys these rules (written beside the commit that
    // checks them, in terminal_store.cpp).
    static bool validate_shape(const SystemAudioStopResult& r);
};

// One capture epoch as its terminal result sees it: whose it is and what was
// observed of it. The capture context carries these with its resources.
struct CaptureEpoch {
    std::string capture_request_id;
    std::string session_id;
    uint64_t epoch = 0;
    CapturePlatform platform = CapturePlatform::Desktop;
    Compatibility compatibility = Compatibility::Legacy;
    std::optional<bool> first_packet_observed;
    std::optional<LossReason> loss_reason;
};

// ---- builders of terminal results ----

// What every result of an epoch starts from: its capture, terminal identifier,
// epoch and platform. Each builder fills in the rest.
SystemAudioStopResult epoch_result(const CaptureEpoch& capture);
// A "legacyUnverified" result, or nothing when the artifact does not meet the
// numeric contract.
std::optional<SystemAudioStopResult> valid_result(const CaptureEpoch& capture, ProbeEvidence probe,
                                                  encoder::StopResult report);
SystemAudioStopResult stop_before_start(const CaptureEpoch& capture);
SystemAudioStopResult failed_result(const CaptureEpoch& capture, LossReason loss_reason, std::string message,
                                    encoder::StopResult report, ProbeEvidence probe);

}  // namespace tv::audio
