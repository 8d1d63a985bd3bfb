/*
 * Removes a session's audio files from the temporary folder and the recordings folder inside it,
 * and checks that they are gone. Files are found by listing a folder and matching names against
 * the session, then removed one at a time through an opened folder. delete_session_files drives
 * this: it discards the capture first, cleans up all but a recording that the controller retained,
 * waits for the verdict on that one and lists both folders again. The asynchronous form answers
 * through a callback, while the other two block for the result.
 */
#include "upload/session_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/errno_text.hpp"
#include "platform/owned_fd.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "session/artifacts.hpp"
#include "session/session_id.hpp"

namespace tv::upload {

namespace fs = std::filesystem;

namespace {

using session::artifacts::kRecordingsFolder;
constexpr std::string_view kSystemSuffix = session::artifacts::kSystemAudioSuffix;
constexpr std::string_view kMicSuffix = session::artifacts::kRecordingExtension;

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Decimal digits as an epoch: 1 .. 2^64-1, leading zeros allowed.
bool is_epoch_number(std::string_view digits) {
    if (!all_digits(digits)) return false;
    std::uint64_t v = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161, d =
        // 5 gives exactly 2^64-1 and passes, while d = 6 is refused.
        if (v > (kMax - d) / 10) return false;
        v = v * 10 + d;
    }
    return v != 0;
}

// `s` ends in "-" + an epoch number.
bool ends_with_epoch(std::string_view s) {
    const auto dash = s.rfind('-');
    // dash > 0 demands text before the dash: "a-5" qualifies, "-5" does not.
    return dash != std::string_view::npos && dash > 0 && is_epoch_number(s.substr(dash + 1));
}

using Fd = platform::OwnedFd;

// A folder for listing or removal: never through a link at its last component.
int open_folder(const fs::path& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string enumerate_error(const fs::path& folder, const std::string& detail) {
    return "Failed to enumerate session artifacts in " + folder.string() + ": " + detail;
}

std::string remove_error(const fs::path& path, const std::string& detail) {
    return "Failed to remove session artifact " + path.string() + ": " + detail;
}

std::string remains_error(const fs::path& path) { return "Session artifact remains after cleanup: " + path.string(); }

// List B without the retained name.
std::vector<fs::path> without_retained(std::vector<fs::path> paths, const std::optional<std::string>& retained) {
    if (!retained) return paths;
    std::erase_if(paths, [&](const fs::path& p) { return p.filename().string() == *retained; });
    return paths;
}

}  // namespace

bool is_session_system_artifact(std::string_view name, std::string_view session) {
    if (session.empty() || !name.starts_with(session)) return false;
    const std::string_view rest = name.substr(session.size());
    // A session named "a-5" would claim the same plain name as session "a" with epoch 5. That name
    // is left to "a", so cleaning up "a-5" cannot remove a file of "a"; "a-5" matches only with an
    // epoch of its own, as in "a-5-7" plus the suffix.
    if (rest == kSystemSuffix) return !ends_with_epoch(session);
    // The size test demands at least one character between dash and suffix and keeps the length
    // computed below from wrapping around.
    if (!rest.starts_with('-') || !rest.ends_with(kSystemSuffix) || rest.size() <= 1 + kSystemSuffix.size())
        return false;
    return is_epoch_number(rest.substr(1, rest.size() - 1 - kSystemSuffix.size()));
}

bool is_session_mic_artifact(std::string_view name, std::string_view session) {
    if (session.empty() || !name.starts_with(session)) return false;
    std::string_view rest = name.substr(session.size());
    if (!rest.starts_with("-mic")) return false;
    rest.remove_prefix(4);
    if (rest == kMicSuffix) return true;
    if (!rest.starts_with('-') || !rest.ends_with(kMicSuffix)) return false;
    // Here the number is only a run of digits: 0 and values past 64 bits pass, unlike the
    // system-audio epoch. An empty run fails in all_digits.
    return all_digits(rest.substr(1, rest.size() - 1 - kMicSuffix.size()));
}

std::expected<std::vector<fs::path>, std::string> exact_artifact_paths(const fs::path& folder, std::string_view session,
                                                                       ArtifactNamePattern pattern) {
    Fd fd(open_folder(folder));
    if (fd.get() < 0) {
        const int err = errno;
        // A folder that does not exist holds no artifacts, so the answer is an empty list and not
        // an error.
        if (err == ENOENT) return std::vector<fs::path>{};
        return std::unexpected(enumerate_error(folder, platform::errno_text(err)));
    }
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return std::unexpected(enumerate_error(folder, platform::errno_text(errno)));
    fd.release();  // the stream owns it now
    std::vector<fs::path> out;
    for (;;) {
        // readdir answers null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call and saved before closedir can change it.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            const int err = errno;
            ::closedir(dir);
            if (err != 0) return std::unexpected(enumerate_error(folder, platform::errno_text(err)));
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == ".." || !platform::valid_utf8(name)) continue;
        // The name view points into the stream's buffer, which the next readdir may overwrite, so
        // a match is copied.
        if (pattern(name, session)) out.push_back(folder / std::string(name));
    }
    return out;
}

std::expected<void, std::string> remove_exact_artifact(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::unexpected(remove_error(path, "not a file name"));
    // The check and the removal below both go through this one descriptor, so they act in the same
    // folder even when its path is renamed in between.
    Fd dir(open_folder(path.parent_path()));
    if (dir.get() < 0) {
        const int err = errno;
        // Already gone counts as removed, here and below, which lets a repeated cleanup succeed.
        if (err == ENOENT) return {};
        return std::unexpected(remove_error(path, platform::errno_text(err)));
    }
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err == ENOENT) return {};
        return std::unexpected(remove_error(path, platform::errno_text(err)));
    }
    // A link, folder or device under an artifact's name is not ours to remove.
    if (!S_ISREG(st.st_mode)) return std::unexpected(remove_error(path, "not a regular file"));
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
        const int err = errno;
        if (err == ENOENT) return {};
        return std::unexpected(remove_error(path, platform::errno_text(err)));
    }
    return {};
}

std::expected<ArtifactFolders, std::string> session_artifact_folders() {
    try {
        const fs::path temp = platform::private_temp_dir();
        return ArtifactFolders{temp, temp / std::string(kRecordingsFolder)};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<void, std::string> cleanup_session_artifacts_in(const ArtifactFolders& folders, std::string_view session,
                                                              const std::optional<std::string>& retained_name) {
    // Both listings come before the first removal, so a folder that cannot be read leaves the
    // files in place.
    auto system = exact_artifact_paths(folders.temp, session, is_session_system_artifact);
    if (!system) return std::unexpected(system.error());
    auto mic = exact_artifact_paths(folders.recordings, session, is_session_mic_artifact);
    if (!mic) return std::unexpected(mic.error());

    for (const auto& p : *system)
        if (auto r = remove_exact_artifact(p); !r) return r;
    for (const auto& p : without_retained(std::move(*mic), retained_name))
        if (auto r = remove_exact_artifact(p); !r) return r;

    // A second listing catches files that appeared during the removal. The retained name is
    // skipped again, as its fate is decided outside this function.
    auto system_left = exact_artifact_paths(folders.temp, session, is_session_system_artifact);
    if (!system_left) return std::unexpected(system_left.error());
    auto mic_left = exact_artifact_paths(folders.recordings, session, is_session_mic_artifact);
    if (!mic_left) return std::unexpected(mic_left.error());
    if (!system_left->empty()) return std::unexpected(remains_error(system_left->front()));
    const auto mic_rest = without_retained(std::move(*mic_left), retained_name);
    if (!mic_rest.empty()) return std::unexpected(remains_error(mic_rest.front()));
    return {};
}

std::expected<void, std::string> cleanup_session_artifacts(std::string_view session,
                                                           const std::optional<std::string>& retained_name) {
    auto folders = session_artifact_folders();
    if (!folders) return std::unexpected(folders.error());
    return cleanup_session_artifacts_in(*folders, session, retained_name);
}

SessionFileRemoval SessionFileRemoval::for_controller(mic::controller::CaptureController& controller) {
    SessionFileRemoval how;
    // Holds the controller by reference: it must outlive the returned object and its copies.
    how.discard = [&controller](const std::string& session) {
        return controller.discard_and_retain_unresolved(session);
    };
    return how;
}

namespace {

// The final check, the discarded recording's file included.
RemovalResult nothing_left(const ArtifactFolders& folders, const std::string& id) {
    auto system = exact_artifact_paths(folders.temp, id, is_session_system_artifact);
    if (!system) return std::unexpected(system.error());
    if (!system->empty()) return std::unexpected(remains_error(system->front()));
    // Unlike the cleanup, this takes no retained name, so a recording still present is an error
    // even after a good verdict.
    auto mic = exact_artifact_paths(folders.recordings, id, is_session_mic_artifact);
    if (!mic) return std::unexpected(mic.error());
    if (!mic->empty()) return std::unexpected(remains_error(mic->front()));
    return {};
}

}  // namespace

void delete_session_files(std::string_view session, const SessionFileRemoval& how, framework::WaiterPtr waiter,
                          framework::Done<RemovalResult> done) {
    if (auto v = session::validate_session_id(session); !v) return done(std::unexpected(v.error()));
    const std::string id(session);
    // Asked before anything is discarded, so a refusal changes nothing; an unset check counts as
    // not recording.
    if (how.capturing_system_audio && how.capturing_system_audio(id))
        return done(std::unexpected("System audio of session " + id +
                                    " is still being recorded; stop it before removing its files"));

    auto discarded = how.discard(id);
    if (!discarded) return done(std::unexpected(discarded.error()));
    std::optional<std::string> retained;
    // The cleanup must leave the retained recording alone until its verdict is in. It is known by
    // file name: the label "x" keeps "x.webm".
    if (*discarded) retained = (*discarded)->label + ".webm";

    auto folders = how.folders();
    if (!folders) return done(std::unexpected(folders.error()));
    if (auto r = cleanup_session_artifacts_in(*folders, id, retained); !r) return done(std::move(r));

    // With nothing retained there is no verdict to wait for, and done runs before this call
    // returns.
    if (!*discarded) return done(nothing_left(*folders, id));
    // The callback owns copies of the folders and the id and takes over done, so it depends on
    // nothing in this frame. A failed verdict goes straight to done; otherwise both folders are
    // listed again, and the retained file must be gone too.
    mic::controller::DiscardAuthorityTicket((*discarded)->cell)
        .wait_verified_with(how.verdict_reads, how.verdict_pause, std::move(waiter),
                            [folders = *folders, id, done = std::move(done)](RemovalResult verdict) mutable {
                                if (!verdict) return done(std::move(verdict));
                                done(nothing_left(folders, id));
                            });
}

RemovalResult delete_session_files(std::string_view session, const SessionFileRemoval& how) {
    RemovalResult out;
    // The callback writes to a local by reference, so it has to run before the inner call returns;
    // the blocking waiter is there for that.
    delete_session_files(session, how, framework::blocking_waiter(how.pause),
                         [&out](RemovalResult r) { out = std::move(r); });
    return out;
}

std::expected<void, std::string> delete_session_files(mic::controller::CaptureController& controller,
                                                      std::string_view session) {
    return delete_session_files(session, SessionFileRemoval::for_controller(controller));
}

}  // namespace tv::upload
