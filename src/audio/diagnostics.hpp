#pragma once
// What system audio leaves behind for diagnosis: single "TV_SYSTEM_AUDIO_CAPTURE"
// lines on standard error, the sanitiser every value from outside passes through,
// the front-end's own diagnostic events, and the process lifetime lock whose every
// attempt is logged.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json_util.hpp"
#include "platform/owned_fd.hpp"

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

// ---- process lifetime lock ----

enum class ProcessLockOutcome { Held, Contended, OpenError, AcquireError, StateUnavailable };
std::string_view to_string(ProcessLockOutcome o);

struct ProcessLockError {
    std::string message;
    std::optional<int32_t> os_code;
    ProcessLockOutcome outcome = ProcessLockOutcome::AcquireError;
    std::optional<std::string> kind;  // I/O error category, CamelCase ("NotFound", ...)
};

// CamelCase category name of an errno value ("NotFound", "PermissionDenied", ...).
std::string io_error_kind_name(int err);

// An exclusive advisory lock held for the life of the process. The descriptor is
// close-on-exec, so no child process ever holds it.
class ProcessLifetimeLock {
public:
    ProcessLifetimeLock() = default;
    ProcessLifetimeLock(ProcessLifetimeLock&& o) noexcept;
    ProcessLifetimeLock& operator=(ProcessLifetimeLock&& o) noexcept;
    ProcessLifetimeLock(const ProcessLifetimeLock&) = delete;
    ProcessLifetimeLock& operator=(const ProcessLifetimeLock&) = delete;
    ~ProcessLifetimeLock();

    static constexpr std::string_view kFileName = "tollivance-recorder-system-audio-successor.lock";

    // Opens (creates) the file and tries the lock once. Never fails: an error is
    // kept as the sticky error.
    static ProcessLifetimeLock open_at(std::string path);
    // A lock whose path could not even be formed: every attempt answers `error`.
    static ProcessLifetimeLock failed(std::string path, ProcessLockError error);

    // Held or Contended, or the error (a sticky error is answered again).
    std::expected<ProcessLockOutcome, ProcessLockError> try_acquire();

    bool held() const { return held_; }
    const std::string& path() const { return path_; }
    const std::optional<ProcessLockError>& sticky_error() const { return sticky_error_; }

private:
    std::string path_;
    std::optional<ProcessLockError> sticky_error_;
    platform::OwnedFd fd_;
    bool held_ = false;
};

// The line of one attempt on the lock ("start_admission" or "successor_reconciliation").
void log_process_lock_outcome(std::string_view context, const std::optional<std::string>& capture_request_id,
                              ProcessLockOutcome outcome, const std::optional<ProcessLockError>& error);
std::string format_process_lock_line(std::string_view context, const std::optional<std::string>& capture_request_id,
                                     ProcessLockOutcome outcome, const std::optional<ProcessLockError>& error);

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
