#pragma once
// The JSON that crosses to the front-end for the system-audio commands: the
// terminal record, command answers, truth messages on "onTruth", and the readers
// of the "args" arguments. Every form keeps a fixed key order.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio/terminal_record.hpp"
#include "platform/json_util.hpp"

namespace tv::audio {

// ---- start_capture ----
struct StartLive {
    enum class Kind { Waiting, Recording, LegacyLive } kind = Kind::LegacyLive;
    std::string capture_request_id;
    std::string session_id;
    uint64_t epoch = 0;
    CapturePlatform platform = CapturePlatform::Desktop;
    Compatibility compatibility = Compatibility::Legacy;
};
struct StartTerminal {
    std::string capture_request_id;
    SystemAudioStopResult result;
};
struct StartRejected {
    std::string capture_request_id;
    StartRejectReason reason = StartRejectReason::InvalidState;
    bool restart_required = false;
};
using StartCaptureDto = std::variant<StartLive, StartTerminal, StartRejected>;

// ---- stop_capture ----
struct StopStale {
    std::string capture_request_id;
    std::optional<uint64_t> epoch;
    StaleReason reason = StaleReason::NoMatch;
};
struct StopTerminal {
    std::string capture_request_id;
    SystemAudioStopResult result;
};
using StopCaptureDto = std::variant<StopStale, StopTerminal>;

// ---- onTruth ----
struct TruthFirstPacket {
    std::string capture_request_id;
    uint64_t epoch = 0;
    CapturePlatform platform = CapturePlatform::Desktop;
    bool silent = false;
};
struct TruthLost {
    std::string capture_request_id;
    uint64_t epoch = 0;
    CapturePlatform platform = CapturePlatform::Desktop;
    LossReason reason = LossReason::Unknown;
};
struct TruthTerminal {
    std::string capture_request_id;
    SystemAudioStopResult result;
};
using SystemAudioTruthEvent = std::variant<TruthFirstPacket, TruthLost, TruthTerminal>;

// ---- check_permission ----
struct PermissionStatus {
    bool screen_recording = false;
    bool was_previously_granted = false;
};

// ---- reconcile_successor_cleanup ----
struct SuccessorCleanupDto {
    bool retired = false;  // "retired", else "ambiguous"
    std::string capture_request_id;
    std::string session_id;
    uint64_t epoch = 0;
    std::string detail;  // "ambiguous" only
    // Written only to the diagnostic line: the reason code's text.
    std::string reason_code;
};

platform::ordered_json to_json(const ProbeEvidence& p);
platform::ordered_json to_json(const SystemAudioStopResult& r);
platform::ordered_json to_json(const StartCaptureDto& d);
platform::ordered_json to_json(const StopCaptureDto& d);
platform::ordered_json to_json(const SystemAudioTruthEvent& d);
platform::ordered_json to_json(const PermissionStatus& d);
platform::ordered_json to_json(const SuccessorCleanupDto& d);

template <class T>
std::string to_json_text(const T& d) {
    return platform::dump_compact(to_json(d));
}

// ---- argument readers ----
struct StopCaptureArgs {
    std::string capture_request_id;
    std::optional<uint64_t> epoch;
};
struct SuccessorCleanupArgs {
    std::string capture_request_id;
    std::string session_id;
    uint64_t epoch = 0;
};

// Read the value under "args"; the error is the reader's text.
std::expected<StopCaptureArgs, std::string> read_stop_capture_args(const platform::json_read::Value& v);
std::expected<SuccessorCleanupArgs, std::string> read_successor_cleanup_args(const platform::json_read::Value& v);

}  // namespace tv::audio
