// Successor cleanup: a new process removes the artifact its predecessor left behind,
// once the predecessor's lifetime lock is free and this process has recorded nothing.
// Also where the system-audio artifact lives and how it is created.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audio/capture_state.hpp"
#include "platform/errno_text.hpp"
#include "platform/owned_fd.hpp"
#include "platform/paths.hpp"
#include "session/artifacts.hpp"
#include "session/session_id.hpp"

namespace tv::audio {

namespace {

using session::artifacts::system_audio_file_name;

// Removes the exact artifact: only a regular file directly in the private folder,
// through a descriptor of that folder, never following a link.
AudioState::RemovalOutcome remove_artifact(std::string_view session_id, uint64_t epoch) {
    const std::string prefix = "exact cleanup artifact could not be removed: ";
    std::filesystem::path dir;
    try {
        dir = platform::private_temp_dir();
    } catch (const std::exception& e) {
        return {false, prefix + e.what()};
    }
    // The checks and the removal below go through this descriptor, so they all act on the same
    // folder even if its path is renamed or replaced meanwhile.
    platform::OwnedFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd.valid()) return {false, prefix + platform::os_error_text(errno)};
    const int dfd = dir_fd.get();
    const std::string name = system_audio_file_name(session_id, epoch);
    AudioState::RemovalOutcome out{true, ""};
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW examines the entry itself, so a link is seen as a link and refused below
    // as not a regular file.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        if (err != ENOENT) out = {false, prefix + platform::os_error_text(err)};
        return out;  // not found counts as removed and absent
    }
    if (S_ISDIR(st.st_mode)) {
        out = {false, prefix + platform::os_error_text(EISDIR)};
    } else if (!S_ISREG(st.st_mode)) {
        out = {false, prefix + "not a regular file"};
    } else if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) {
        out = {false, prefix + platform::os_error_text(errno)};
    }
    if (!out.removed) return out;
    // Success is claimed only after a second look finds the name absent; a file created again in
    // between turns the outcome into a failure.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        out = {false, "exact cleanup artifact remains after removal"};
    } else if (errno != ENOENT) {
        out = {false, "exact cleanup artifact could not be verified absent: " + platform::os_error_text(errno)};
    }
    return out;
}

SuccessorCleanupDto answer(const SuccessorCleanupArgs& a, bool retired, std::string detail, std::string code) {
    return SuccessorCleanupDto{retired, a.capture_request_id, a.session_id,
                               a.epoch, std::move(detail),    std::move(code)};
}

// Maps the outcome stored in a lock error to a reason code. Held does not describe a failure, so
// it falls to the general state_unavailable.
std::string_view code_of(ProcessLockOutcome o) {
    switch (o) {
        case ProcessLockOutcome::OpenError: return "lock_open_error";
        case ProcessLockOutcome::AcquireError: return "lock_acquire_error";
        case ProcessLockOutcome::StateUnavailable: return "lock_state_unavailable";
        case ProcessLockOutcome::Contended: return "lock_contended";
        case ProcessLockOutcome::Held: return "state_unavailable";
    }
    return "state_unavailable";
}

// Logs only the reason code; the detail text, which can contain the lock's path, goes to the
// caller alone.
void log_outcome(const SuccessorCleanupArgs& a, const SuccessorCleanupDto& d) {
    write_diagnostic_line("successor_reconciliation_outcome",
                          {{"capture_request_id", sanitize_system_audio_log_value(a.capture_request_id)},
                           {"epoch", std::to_string(a.epoch)},
                           {"outcome", d.retired ? "retired" : "ambiguous"},
                           {"reason_code", d.reason_code}});
}

}  // namespace

AudioState::RemovalOutcome remove_epoch_artifact(std::string_view session_id, uint64_t epoch) {
    return remove_artifact(session_id, epoch);
}

// Throws when the private folder cannot be determined; create_artifact_exclusive turns that into
// an error text.
std::filesystem::path epoch_artifact_path(std::string_view session_id, uint64_t epoch) {
    return platform::private_temp_dir() / system_audio_file_name(session_id, epoch);
}

std::expected<ExclusiveArtifact, std::string> create_artifact_exclusive(std::string_view session_id, uint64_t epoch) {
    std::filesystem::path path;
    try {
        path = epoch_artifact_path(session_id, epoch);
    } catch (const std::exception& e) {
        return std::unexpected("failed to exclusively create artifact '" + system_audio_file_name(session_id, epoch) +
                               "': " + e.what());
    }
    int fd;
    do {
        // O_CREAT with O_EXCL fails with EEXIST if the name is taken, even by a dangling link, so
        // an artifact that already exists is never opened or overwritten.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected("failed to exclusively create artifact '" + path.string() +
                               "': " + platform::os_error_text(errno));
    return ExclusiveArtifact{fd, path};
}

// Runs in three steps: win the lifetime lock, reserve a reconciliation token while the state is
// fresh, then remove the file and commit under that token. The arguments are checked only after
// the lock is won, so a bad epoch is reported as lock_contended while the predecessor lives.
SuccessorCleanupDto AudioState::reconcile_successor_cleanup(const SuccessorCleanupArgs& args) {
    const auto deadline = clock_->now() + std::chrono::seconds(3);
    write_diagnostic_line("successor_reconciliation_requested",
                          {{"capture_request_id", sanitize_system_audio_log_value(args.capture_request_id)},
                           {"epoch", std::to_string(args.epoch)}});
    // Every return below goes through this, so each requested line is paired with one outcome
    // line.
    auto finish = [&](SuccessorCleanupDto d) {
        log_outcome(args, d);
        return d;
    };
    const std::optional<std::string> id = args.capture_request_id;

    // The predecessor must be gone: its lifetime lock must be ours.
    for (;;) {
        auto g = lock_->lock();
        if (g.broken()) {
            g.unlock();
            log_process_lock_outcome("successor_reconciliation", id, ProcessLockOutcome::StateUnavailable,
                                     std::nullopt);
            return finish(answer(args, false, "process lifetime lock state is unavailable", "lock_state_unavailable"));
        }
        auto r = g->try_acquire();
        // The result is already held in r, so the mutex is released before logging and sleeping
        // and other users of the lock are not kept waiting.
        g.unlock();
        if (!r) {
            log_process_lock_outcome("successor_reconciliation", id, r.error().outcome, r.error());
            return finish(answer(args, false, r.error().message, std::string(code_of(r.error().outcome))));
        }
        if (*r == ProcessLockOutcome::Held) {
            log_process_lock_outcome("successor_reconciliation", id, *r, std::nullopt);
            break;
        }
        // The deadline is checked after an attempt, so at least one is made however late the call
        // runs.
        auto now = clock_->now();
        if (now >= deadline) {
            log_process_lock_outcome("successor_reconciliation", id, *r, std::nullopt);
            return finish(answer(args, false, "predecessor process lifetime lock remains held", "lock_contended"));
        }
        // The last sleep is cut to the time left: with 4 ms remaining it sleeps 4 ms, tries once
        // more and then gives up. Steps of 10 ms over 3 s make roughly 300 attempts at most, each
        // with its own log line.
        clock_->sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(10), deadline - now));
        log_process_lock_outcome("successor_reconciliation", id, *r, std::nullopt);
    }

    if (args.capture_request_id.empty())
        return finish(answer(args, false, "cleanup request id is empty", "invalid_request_id"));
    // Must precede remove_artifact, which builds a file name from this id.
    if (!session::validate_session_id(args.session_id))
        return finish(answer(args, false, "cleanup session id is invalid", "invalid_session_id"));
    if (args.epoch < 1 || args.epoch > kMaxEpoch)
        return finish(answer(args, false, "cleanup epoch is invalid", "invalid_epoch"));

    uint64_t token = 0;
    {
        // Gate, slot, store and quarantine are locked in this order here and in
        // finish_successor_cleanup_phase; another order could deadlock. All four stay locked until
        // the token is set, so the checks describe a single moment.
        auto gate = gate_->lock();
        if (gate.broken())
            return finish(answer(args, false, "cleanup admission state is unavailable", "state_unavailable"));
        // A token already present means another reconciliation is between its reservation and its
        // commit, so a second concurrent call ends here.
        if (gate->exhausted || gate->quarantined != 0 || gate->next_epoch != 1 || gate->reconciliation_token)
            return finish(answer(args, false, "audio state is not a fresh successor process", "fresh_state"));
        auto slot = slot_->lock();
        if (slot.broken())
            return finish(answer(args, false, "cleanup capture state is unavailable", "state_unavailable"));
        if (slot->state != SlotState::Empty)
            return finish(answer(args, false, "a native capture owner is still live", "capture_live"));
        auto store = store_->lock();
        if (store.broken())
            return finish(answer(args, false, "cleanup tombstone state is unavailable", "state_unavailable"));
        if (!store->empty())
            return finish(answer(args, false, "a native cleanup tombstone is still present", "tombstone_present"));
        auto quarantine = quarantine_->lock();
        if (quarantine.broken())
            return finish(answer(args, false, "cleanup quarantine state is unavailable", "state_unavailable"));
        if (!quarantine->empty())
            return finish(answer(args, false, "a native cleanup owner is still quarantined", "quarantine_present"));
        token = gate->next_reconciliation_token;
        // Zero marks a used-up counter: after the largest token, token + 1 wraps to 0. The next
        // call that gets this far sets exhausted, and later calls then fail the freshness check
        // above.
        if (token == 0) {
            gate->exhausted = true;
            return finish(answer(args, false, "cleanup reconciliation token space is exhausted", "token_exhausted"));
        }
        gate->next_reconciliation_token = token + 1;
        // Reserves the phase. The locks are released at the end of this block, so file work runs
        // without them and the token alone stands for the reservation.
        gate->reconciliation_token = token;
    }

    auto removal = remove_artifact(args.session_id, args.epoch);
    return finish(finish_successor_cleanup_phase(args, token, removal));
}

// Commits the removal by taking the same locks again and repeating the freshness checks, since the
// state was unlocked while the file was being removed.
SuccessorCleanupDto AudioState::finish_successor_cleanup_phase(const SuccessorCleanupArgs& args, uint64_t token,
                                                               const RemovalOutcome& removal) {
    auto gate = gate_->lock();
    if (gate.broken())
        return answer(args, false, "cleanup admission state is unavailable at commit", "state_unavailable");
    auto slot = slot_->lock();
    if (slot.broken())
        return answer(args, false, "cleanup capture state is unavailable at commit", "state_unavailable");
    auto store = store_->lock();
    if (store.broken())
        return answer(args, false, "cleanup tombstone state is unavailable at commit", "state_unavailable");
    auto quarantine = quarantine_->lock();
    if (quarantine.broken())
        return answer(args, false, "cleanup quarantine state is unavailable at commit", "state_unavailable");
    // An absent or different token means the reservation is no longer this call's, so it is left
    // untouched.
    if (gate->reconciliation_token != token)
        return answer(args, false, "cleanup reconciliation phase changed before commit", "phase_changed");
    // Cleared before the removal is judged, so a failed one can be retried: token 1 ends with
    // reason artifact, and the next call can reserve token 2.
    gate->reconciliation_token.reset();
    bool fresh = !gate->exhausted && gate->quarantined == 0 && gate->next_epoch == 1 &&
                 slot->state == SlotState::Empty && store->empty() && quarantine->empty();
    // A changed state outranks the removal: the answer is not retired even when the file is gone.
    if (!fresh) return answer(args, false, "audio state changed during cleanup reconciliation", "fresh_state_changed");
    if (removal.removed) return answer(args, true, "", "retired");
    return answer(args, false, removal.failure, "artifact");
}

}  // namespace tv::audio
