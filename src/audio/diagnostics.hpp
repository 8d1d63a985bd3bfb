#pragma once
// What system audio leaves behind for diagnosis: single "TV_SYSTEM_AUDIO_CAPTURE"
// lines on standard error, the sanitiser every value from outside passes through,
// and the front-end's own diagnostic events.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json_util.hpp"

namespace tv::audio {

inline constexpr std::string_view kDiagnosticTag = "TV_SYSTEM_AUDIO_CAPTURE";

// Safe to place after "=" in a diagnostic line: any value holding "/" or "\" is
// "redacted"; control characters are dropped; at most 96 bytes, never cut inside a
// character; an empty result is "none".
std::string sanitize_system_audio_log_value(std::string_view value);

// One diagnostic line: the tag, "event=<name>" and the pairs, written in one go.
// Values are written as given (callers sanitise what comes from outside).
std::string format_diagnostic_line(std::string_view event,
                                   const std::vector<std::pair<std::string_view, std::string>>& pairs);
void write_diagnostic_line(std::string_view event, const std::vector<std::pair<std::string_view, std::string>>& pairs);

// ---- the front-end's diagnostic events ----

namespace frontend_diag {
struct CleanupRecordLoaded {
    std::string status;
};
struct SuccessorReconcileRequested {
    uint64_t sequence = 0;
    std::string capture_request_id;
    std::optional<uint64_t> epoch;
};
struct SuccessorReconcileResult {
    uint64_t sequence = 0;
    std::string capture_request_id;
    std::string outcome;
};
struct CleanupRecordClearResult {
    std::string capture_request_id;
    std::string outcome;
};
struct StartBlockedFrontend {
    std::string capture_request_id;
    std::string reason;
};
struct StartInvokeDecode {
    std::string capture_request_id;
    std::string outcome;
};
struct StartInvokeError {
    std::string capture_request_id;
};
}  // namespace frontend_diag

// Enumeration fields hold their written form (already checked by the reader).
using FrontendSystemAudioDiagnosticEvent =
    std::variant<frontend_diag::CleanupRecordLoaded, frontend_diag::SuccessorReconcileRequested,
                 frontend_diag::SuccessorReconcileResult, frontend_diag::CleanupRecordClearResult,
                 frontend_diag::StartBlockedFrontend, frontend_diag::StartInvokeDecode,
                 frontend_diag::StartInvokeError>;

// Reads the value under the argument "event"; the error is the reader's text
// (without the dispatcher's prefix).
std::expected<FrontendSystemAudioDiagnosticEvent, std::string> read_frontend_diagnostic_event(
    const platform::json_read::Value& value);

std::string format_frontend_diagnostic_line(const FrontendSystemAudioDiagnosticEvent& event);
// Writes the event's line to standard error.
void log_system_audio_diagnostic(const FrontendSystemAudioDiagnosticEvent& event);

}  // namespace tv::audio
