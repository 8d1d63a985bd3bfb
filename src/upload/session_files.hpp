#pragma once
// Removal of one session's local recording files, with proof that none is left.
//
// A session's files lie in two folders of the private temporary folder: its
// system-audio artifacts "{session}-{epoch}-tab.webm" directly in it, and its
// microphone artifacts "{session}-mic-{n}.webm" in "tollivance-recordings".
// A microphone recording that is still unresolved is discarded through the
// capture controller first; the capture deletes that recording's own file, so
// it is left alone here until the capture's verdict has arrived.
//
// Every removal works relative to a descriptor of the folder opened without
// following a link, and removes only a regular file whose whole name matches
// the session's pattern.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mic/controller.hpp"

namespace tv::upload {

// S + "-tab.webm", or S + "-" + N + "-tab.webm" with N decimal digits (leading
// zeros allowed) whose value is 1 .. 2^64-1. The number-less form is refused
// when S itself ends in "-" + such a number: the name is then the artifact of
// the shorter session, made by its capture.
bool is_session_system_artifact(std::string_view name, std::string_view session);
// S + "-mic.webm", or S + "-mic-" + one or more decimal digits + ".webm".
bool is_session_mic_artifact(std::string_view name, std::string_view session);

using ArtifactNamePattern = bool (*)(std::string_view name, std::string_view session);

// The full paths of the folder's entries whose names are valid UTF-8 and match,
// in listing order. A missing folder answers an empty list. Other failures:
// "Failed to enumerate session artifacts in {folder}: {system error}".
std::expected<std::vector<std::filesystem::path>, std::string> exact_artifact_paths(const std::filesystem::path& folder,
                                                                                    std::string_view session,
                                                                                    ArtifactNamePattern pattern);

// Removes one artifact: only a regular file, through its folder's descriptor,
// never following a link. A file (or folder) that is already gone counts as
// removed. Failure: "Failed to remove session artifact {path}: {error}".
std::expected<void, std::string> remove_exact_artifact(const std::filesystem::path& path);

struct ArtifactFolders {
    std::filesystem::path temp;        // system-audio artifacts
    std::filesystem::path recordings;  // microphone artifacts
};
// The private temporary folder and its "tollivance-recordings". Error: the
// temporary folder's own check text.
std::expected<ArtifactFolders, std::string> session_artifact_folders();

// Lists both folders, removes every match except the retained microphone file
// name, and lists again (still without the retained name). Error texts:
// enumeration, removal, or "Session artifact remains after cleanup: {path}".
std::expected<void, std::string> cleanup_session_artifacts_in(const ArtifactFolders& folders, std::string_view session,
                                                              const std::optional<std::string>& retained_name);
// The same in the folders of `session_artifact_folders`.
std::expected<void, std::string> cleanup_session_artifacts(std::string_view session,
                                                           const std::optional<std::string>& retained_name);

// What the command needs from its surroundings; the production values come
// from `SessionFileRemoval::for_controller`.
struct SessionFileRemoval {
    // Discards the session's unresolved microphone recording (the controller's
    // `discard_and_retain_unresolved`).
    std::function<std::expected<std::optional<mic::controller::DiscardAuthority>, std::string>(const std::string&)>
        discard;
    // Whether a system-audio capture of the session is in progress (its file is
    // still being written); empty: never.
    std::function<bool(const std::string&)> capturing_system_audio;
    std::function<std::expected<ArtifactFolders, std::string>()> folders = session_artifact_folders;
    // Reads of the discarded recording's verdict, and the pause between them.
    std::uint32_t verdict_reads = 20;
    std::chrono::milliseconds verdict_pause{300};
    // Waits out a pause when the command runs on the calling thread; empty: sleep.
    std::function<void(std::chrono::milliseconds)> pause;

    static SessionFileRemoval for_controller(mic::controller::CaptureController& controller);
};

using RemovalResult = std::expected<void, std::string>;

// The command: validate, refuse while system audio of the session is being
// captured ("System audio of session {id} is still being recorded; stop it before
// removing its files", nothing touched), discard, remove, wait for the verdict,
// final check.
//
// The wait for the discarded recording's verdict reads its cell up to
// `verdict_reads` times, pausing between unresolved reads (not after the last);
// errors "Timed out waiting for microphone deletion authority", "Microphone
// deletion authority did not verify deletion". Its pauses are waited out by
// `waiter` (the runtime's timers: no thread waits), and `done` receives the answer.
void delete_session_files(std::string_view session, const SessionFileRemoval& how, framework::WaiterPtr waiter,
                          framework::Done<RemovalResult> done);
// The same on the calling thread, the pauses through `how.pause`.
RemovalResult delete_session_files(std::string_view session, const SessionFileRemoval& how);
RemovalResult delete_session_files(mic::controller::CaptureController& controller, std::string_view session);

}  // namespace tv::upload
