#pragma once
// The process lifetime lock: one exclusive advisory lock on a file in the private
// temporary folder, which a system-audio start and the successor cleanup must
// hold, and the diagnostic line each attempt on it writes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/owned_fd.hpp"

namespace tv::audio {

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

}  // namespace tv::audio
