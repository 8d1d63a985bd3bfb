#pragma once
// Recording artifacts on disk and the adapters of the lifecycle's file-system
// ports. Artifacts live in the folder "tollivance-recordings" inside the
// private temporary folder. Every child operation works relative to an open
// descriptor of that folder, and nothing is ever removed by name unless the
// name is reopened through the folder and its fingerprint matches the file we
// created.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "encoder/pipeline.hpp"
#include "encoder/types.hpp"
#include "mic/lifecycle_core.hpp"
#include "mic/lifecycle_session.hpp"
#include "platform/owned_fd.hpp"
#include "session/artifacts.hpp"

namespace tv::mic::adapters {

using lifecycle::ArtifactCleanupSlot;
using lifecycle::ArtifactIdentity;
using lifecycle::ArtifactSetupError;
using lifecycle::RetainedArtifactId;

// An owned file descriptor, closed when dropped.
using platform::OwnedFd;

// A directory opened read-only, must-be-a-directory, without following a
// final symbolic link, close-on-exec.
struct RecordingDir {
    std::filesystem::path path;
    OwnedFd fd;
};

// A system error: the number and its description.
struct SysError {
    int code = 0;
    std::string text() const;
};

std::expected<RecordingDir, std::string> open_dir(const std::filesystem::path& path);
std::expected<void, std::string> verify_real_dir(const std::filesystem::path& path);
std::expected<void, SysError> unlink_child(int dir_fd, std::string_view name);
std::expected<OwnedFd, SysError> open_child_read(int dir_fd, std::string_view name);
std::expected<std::pair<RecordingDir, std::string>, std::string> split_identity_dir_name(
    const std::filesystem::path& path);

// "unix:{dev}:{ino}" of an open file.
std::optional<std::string> fingerprint_of_fd(int fd);

bool valid_recording_id(std::string_view id);
// The recordings folder: private_temp_dir()/tollivance-recordings.
std::filesystem::path recording_dir_path();

namespace identity {
struct Matches {};
struct Absent {};
struct Mismatch {
    std::string detail;  // "{found} != {expected}"
};
}  // namespace identity
using IdentityCheck = std::variant<identity::Matches, identity::Absent, identity::Mismatch>;

std::expected<IdentityCheck, std::string> check_identity_rel(int dir_fd, std::string_view child,
                                                             std::string_view expected);
std::expected<void, std::string> child_absence_proof(int dir_fd, std::string_view child);

// What could not be removed safely: kept open and untouched in the quarantine ledger.
class RetainedArtifact final : public lifecycle::RetainedArtifactEvidence {
public:
    RetainedArtifact(RecordingDir dir, std::string child, std::optional<std::string> fingerprint,
                     std::optional<std::filesystem::path> canonical, OwnedFd file)
        : dir_(std::move(dir)),
          child_(std::move(child)),
          fingerprint_(std::move(fingerprint)),
          canonical_(std::move(canonical)),
          file_(std::move(file)) {}
    std::filesystem::path path() override;
    std::optional<std::string> fingerprint() override { return fingerprint_; }
    bool still_resolves() override;
    bool reclaim() override;

private:
    RecordingDir dir_;
    std::string child_;
    std::optional<std::string> fingerprint_;
    std::optional<std::filesystem::path> canonical_;
    OwnedFd file_;
};

// Removes a created artifact after the identity check, or hands it to the
// slot's ledger. Always answers the outcome as an error value.
ArtifactSetupError cleanup_or_retain(std::optional<ArtifactCleanupSlot> slot, RecordingDir dir, std::string child,
                                     std::optional<std::string> fingerprint,
                                     std::optional<std::filesystem::path> canonical, std::string label);

// What exclusive creation hands back.
struct CreatedFile {
    OwnedFd file;
    RecordingDir dir;
    std::string child;
    std::string fingerprint;
    std::filesystem::path canonical_path;
    ArtifactCleanupSlot slot;
};

std::expected<CreatedFile, ArtifactSetupError> create_artifact_exclusive(
    lifecycle::ArtifactQuarantine& quarantine, std::optional<lifecycle::ArtifactCreationPermit>& permit,
    std::string_view recording_id);

// Owns a freshly created artifact until it is handed over; if dropped still
// holding it, removes the file after the identity check or retains it, and
// writes an "[artifact-cleanup]" line when retained.
class CreatedArtifact {
public:
    struct Inner {
        std::optional<ArtifactCleanupSlot> slot;
        RecordingDir dir;
        ArtifactIdentity identity;
        std::string child;
        std::optional<std::string> cleanup_fingerprint;
        OwnedFd file;
    };
    explicit CreatedArtifact(Inner inner) : inner_(std::move(inner)) {}
    CreatedArtifact(CreatedArtifact&&) = default;
    ~CreatedArtifact();
    std::optional<Inner> take() {
        std::optional<Inner> out;
        out.swap(inner_);
        return out;
    }

private:
    std::optional<Inner> inner_;
};

// The process-wide artifact store: verification of kept files and deletion with proof.
class LocalArtifactStore final : public lifecycle::ArtifactStore {
public:
    std::expected<void, std::string> delete_and_verify_absent(const ArtifactIdentity& identity) override;
    std::expected<void, std::string> verify_present(const ArtifactIdentity& identity) override;
};

// The finalizer of one recording: owns its encoder pipeline and the artifact's identity.
class EncoderFinalizer final : public lifecycle::RecordingFinalizer {
public:
    EncoderFinalizer(std::optional<encoder::EncoderPipeline> pipeline, std::optional<ArtifactIdentity> identity)
        : pipeline_(std::move(pipeline)), identity_(std::move(identity)) {}
    lifecycle::StopSummary finish() override;
    std::optional<ArtifactIdentity> abort() override;
    std::optional<std::string> canonical_path() override;
    std::optional<ArtifactIdentity> artifact_identity() override { return identity_; }
    std::optional<encoder::PcmSender> clone_sender() override;

private:
    std::optional<encoder::EncoderPipeline> pipeline_;
    std::optional<ArtifactIdentity> identity_;
};

// Creates the recording's artifact exclusively and starts its encoder on it.
std::expected<std::unique_ptr<EncoderFinalizer>, ArtifactSetupError> create_exclusive_encoder_finalizer(
    const std::shared_ptr<lifecycle::ArtifactQuarantine>& quarantine,
    std::optional<lifecycle::ArtifactCreationPermit> permit, const encoder::EncoderConfig& settings,
    std::string_view recording_id);

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& p);

}  // namespace tv::mic::adapters
