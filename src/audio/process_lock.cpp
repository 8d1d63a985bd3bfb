/*
 * Takes an exclusive flock on a file without blocking and turns each attempt into an outcome or an
 * error that can be logged. Opening makes the first attempt, and later calls to try_acquire either
 * repeat it or answer from what is already known. Success and hard errors are remembered in the
 * object, while contention is not, so a caller can poll until the other holder goes. The
 * formatting functions only read the values passed to them and never touch the lock.
 */
#include "audio/process_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "audio/diagnostics.hpp"
#include "platform/errno_text.hpp"
#include "platform/log.hpp"

namespace tv::audio {

std::string_view to_string(ProcessLockOutcome o) {
    switch (o) {
        case ProcessLockOutcome::Held: return "held";
        case ProcessLockOutcome::Contended: return "contended";
        case ProcessLockOutcome::OpenError: return "open_error";
        case ProcessLockOutcome::AcquireError: return "acquire_error";
        case ProcessLockOutcome::StateUnavailable: return "state_unavailable";
    }
    return "state_unavailable";
}

// Several errno values share a name, so the name alone does not identify the error; the log line
// carries the number beside it.
std::string io_error_kind_name(int err) {
    switch (err) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EEXIST: return "AlreadyExists";
        case EWOULDBLOCK: return "WouldBlock";
        case EROFS: return "ReadOnlyFilesystem";
        case EISDIR: return "IsADirectory";
        case ENOTDIR: return "NotADirectory";
        case EINTR: return "Interrupted";
        case EINVAL: return "InvalidInput";
        case ENOSPC: return "StorageFull";
        case ELOOP: return "FilesystemLoop";
        case ENAMETOOLONG: return "InvalidFilename";
        // flock reports ENOLCK when the kernel has no memory for lock records, hence the shared
        // name.
        case ENOLCK:
        case ENOMEM: return "OutOfMemory";
        case EMFILE:
        case ENFILE: return "Uncategorized";
        case EBUSY: return "ResourceBusy";
        case ETIMEDOUT: return "TimedOut";
        default: return "Uncategorized";
    }
}

// Moving a bool only copies it, so held_ is exchanged for false; otherwise the emptied object
// would still answer Held without owning the descriptor.
ProcessLifetimeLock::ProcessLifetimeLock(ProcessLifetimeLock&& o) noexcept
    : path_(std::move(o.path_)),
      sticky_error_(std::move(o.sticky_error_)),
      fd_(std::move(o.fd_)),
      held_(std::exchange(o.held_, false)) {}

ProcessLifetimeLock& ProcessLifetimeLock::operator=(ProcessLifetimeLock&& o) noexcept {
    // Moving a string onto itself leaves its value unspecified, so self-assignment is skipped.
    if (this != &o) {
        path_ = std::move(o.path_);
        sticky_error_ = std::move(o.sticky_error_);
        fd_ = std::move(o.fd_);
        held_ = std::exchange(o.held_, false);
    }
    return *this;
}

// The lock belongs to the process: the system releases it when the last
// descriptor goes. A lock object that is dropped early lets it go with it.
ProcessLifetimeLock::~ProcessLifetimeLock() = default;

ProcessLifetimeLock ProcessLifetimeLock::open_at(std::string path) {
    ProcessLifetimeLock lock;
    lock.path_ = std::move(path);
    int fd;
    do {
        // There is no O_EXCL, because a file left by an earlier process must be reused for both to
        // meet on the same lock. O_NOFOLLOW makes a symbolic link as the last path component fail
        // with ELOOP.
        fd = ::open(lock.path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved at once, since building the message may change errno.
        int err = errno;
        lock.sticky_error_ = ProcessLockError{
            "could not open process lifetime lock '" + lock.path_ + "': " + platform::os_error_text(err), err,
            ProcessLockOutcome::OpenError, io_error_kind_name(err)};
        return lock;
    }
    lock.fd_.reset(fd);
    // Contention here is an answer and not an error, so no sticky error is set and a later
    // try_acquire can still succeed.
    auto first = lock.try_acquire();
    if (!first) lock.sticky_error_ = first.error();
    return lock;
}

ProcessLifetimeLock ProcessLifetimeLock::failed(std::string path, ProcessLockError error) {
    ProcessLifetimeLock lock;
    lock.path_ = std::move(path);
    lock.sticky_error_ = std::move(error);
    return lock;
}

std::expected<ProcessLockOutcome, ProcessLockError> ProcessLifetimeLock::try_acquire() {
    if (held_) return ProcessLockOutcome::Held;
    if (sticky_error_) return std::unexpected(*sticky_error_);
    // Reached by a default-constructed or moved-from object. This error has no errno and is not
    // made sticky.
    if (!fd_.valid())
        return std::unexpected(ProcessLockError{"could not open process lifetime lock '" + path_ + "'", std::nullopt,
                                                ProcessLockOutcome::StateUnavailable, std::nullopt});
    int rc;
    do {
        rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        held_ = true;
        return ProcessLockOutcome::Held;
    }
    int err = errno;
    // Only this failure may pass with time, so it is returned without being stored and the next
    // call asks the system again.
    if (err == EWOULDBLOCK || err == EAGAIN) return ProcessLockOutcome::Contended;
    ProcessLockError e{
        "could not non-blockingly acquire process lifetime lock '" + path_ + "': " + platform::os_error_text(err), err,
        ProcessLockOutcome::AcquireError, io_error_kind_name(err)};
    // From now on every attempt on this object answers this error without calling flock.
    sticky_error_ = e;
    return std::unexpected(std::move(e));
}

std::string format_process_lock_line(std::string_view context, const std::optional<std::string>& capture_request_id,
                                     ProcessLockOutcome outcome, const std::optional<ProcessLockError>& error) {
    // Absent values are written as "none", so the line keeps the same fields: a contended attempt
    // logs lock_outcome contended with io_error_kind and os_error_code both none.
    std::string kind = "none", code = "none";
    if (error) {
        if (error->kind) kind = *error->kind;
        if (error->os_code) code = std::to_string(*error->os_code);
    }
    return format_diagnostic_line(
        "process_lifetime_lock",
        {{"context", std::string(context)},
         {"capture_request_id",
          capture_request_id ? sanitize_system_audio_log_value(*capture_request_id) : std::string("none")},
         {"lock_outcome", std::string(to_string(outcome))},
         {"io_error_kind", kind},
         {"os_error_code", code}});
}

void log_process_lock_outcome(std::string_view context, const std::optional<std::string>& capture_request_id,
                              ProcessLockOutcome outcome, const std::optional<ProcessLockError>& error) {
    // Building the line allocates and may throw; swallowing that keeps a logging failure from
    // changing the result of the lock attempt.
    try {
        platform::stderr_line(format_process_lock_line(context, capture_request_id, outcome, error));
    } catch (...) {
    }
}

}  // namespace tv::audio
