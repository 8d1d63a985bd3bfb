/*
 * Creates a recording's file exclusively inside a private folder, hands it to an encoder, and
 * later verifies or deletes it. Files are addressed by an open folder descriptor plus a child
 * name, and a device-and-inode fingerprint taken at creation decides whether that name still means
 * the same file. Creation reserves a cleanup slot before the file exists, so a failure afterwards
 * ends either in an unlink or in a quarantine record. The creation permit is settled once: as
 * never created on early failures, or as created right after the exclusive open succeeds.
 */
#include "mic/adapters.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/errno_text.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace tv::mic::adapters {

namespace fs = std::filesystem;

std::string SysError::text() const { return platform::errno_text(code); }

namespace {

// A nul inside a name would cut it short at c_str(): "a\0b" would act on the file "a". Callers
// therefore reject such names before any system call.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Device and inode together name one file on the running system, whatever its path: device 2049
// and inode 77 give "unix:2049:77". Identity checks compare this text exactly, so changing the
// format would make stored fingerprints mismatch.
std::string fingerprint_of_stat(const struct stat& st) {
    return "unix:" + std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
           std::to_string(static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace

std::string path_text_lossy(const fs::path& p) { return platform::lossy_utf8(p.native()); }

std::optional<std::string> fingerprint_of_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return fingerprint_of_stat(st);
}

// The id becomes the start of a file name, so only ASCII letters, digits, '-' and '_' pass.
// "rec_01-a" is accepted, while "../x" fails at its first dot and an empty id fails at once. Bytes
// from 0x80 up, and so non-ASCII text, are refused as well.
bool valid_recording_id(std::string_view id) {
    if (id.empty()) return false;
    for (char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

fs::path recording_dir_path() { return session::artifacts::recordings_folder(); }

std::expected<RecordingDir, std::string> open_dir(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and
    // O_DIRECTORY when it is anything but a directory. Links in earlier components are still
    // followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected("open dir handle '" + path.string() + "': " + platform::errno_text(errno));
    return RecordingDir{path, OwnedFd(fd)};
}

std::expected<void, std::string> verify_real_dir(const fs::path& path) {
    struct stat st {};
    // lstat() reports on the link itself, where stat() would describe its target and the link test
    // below could not match.
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected("stat recording dir '" + path.string() + "': " + platform::errno_text(errno));
    if (S_ISLNK(st.st_mode))
        return std::unexpected("recording dir '" + path.string() + "' is a symlink/reparse point; refusing");
    if (!S_ISDIR(st.st_mode)) return std::unexpected("recording dir '" + path.string() + "' is not a directory");
    return {};
}

std::expected<void, SysError> unlink_child(int dir_fd, std::string_view name) {
    if (has_nul(name)) return std::unexpected(SysError{EINVAL});
    const std::string n(name);
    // With flags 0, unlinkat() removes a file name but refuses a directory. It does not compare
    // identities, so callers run check_identity_rel() first.
    if (::unlinkat(dir_fd, n.c_str(), 0) != 0) return std::unexpected(SysError{errno});
    return {};
}

std::expected<OwnedFd, SysError> open_child_read(int dir_fd, std::string_view name) {
    if (has_nul(name)) return std::unexpected(SysError{EINVAL});
    const std::string n(name);
    // O_NONBLOCK keeps the open from hanging when a FIFO without a writer sits at the name. A
    // symbolic link there fails with ELOOP because of O_NOFOLLOW, which callers see as an error
    // and not as an absent file.
    const int fd = ::openat(dir_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(SysError{errno});
    return OwnedFd(fd);
}

namespace {
// Both child helpers report a nul byte in the name as EINVAL, so that code gets wording about the
// name in place of the system's text.
std::string child_error_text(const SysError& e) {
    return e.code == EINVAL ? std::string("nul byte in artifact name") : e.text();
}
}  // namespace

// Splits a stored path into an opened parent folder and a child name, so later steps can work
// relative to the descriptor. "/t/rec/a.bin" gives the folder "/t/rec" and the child "a.bin". A
// bare "a.bin" has no parent and "/t/rec/" has no file name, so both are refused, as are "." and
// "..", which name folders.
std::expected<std::pair<RecordingDir, std::string>, std::string> split_identity_dir_name(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty() || !path.has_parent_path())
        return std::unexpected(std::string("artifact identity path has no parent directory"));
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == ".." || !platform::valid_utf8(name.native()))
        return std::unexpected(std::string("artifact identity path has no valid child name"));
    if (auto v = verify_real_dir(parent); !v) return std::unexpected(v.error());
    auto dir = open_dir(parent);
    if (!dir) return std::unexpected(dir.error());
    return std::pair{std::move(*dir), name.native()};
}

// Compares the file now at the name with the expected fingerprint, using the opened descriptor so
// the comparison concerns the file that was actually opened. ENOENT alone counts as Absent; a
// link, a permission problem or a failed fstat() is an error, so callers do not mistake "could not
// tell" for "gone". If "unix:1:5" was expected and "unix:1:9" is found, the detail reads "unix:1:9
// != unix:1:5".
std::expected<IdentityCheck, std::string> check_identity_rel(int dir_fd, std::string_view child,
                                                             std::string_view expected) {
    auto f = open_child_read(dir_fd, child);
    if (!f) {
        if (f.error().code == ENOENT) return identity::Absent{};
        return std::unexpected("open child (identity) '" + std::string(child) + "': " + child_error_text(f.error()));
    }
    auto fp = fingerprint_of_fd(f->get());
    if (!fp) return std::unexpected(std::string("could not fingerprint the resolved child handle"));
    if (*fp == expected) return identity::Matches{};
    return identity::Mismatch{*fp + " != " + std::string(expected)};
}

// Absence is proven only by ENOENT. Any file that opens at the name fails the proof, even one with
// another identity, and so does any other open error.
std::expected<void, std::string> child_absence_proof(int dir_fd, std::string_view child) {
    auto f = open_child_read(dir_fd, child);
    if (f) return std::unexpected(std::string("artifact child still resolves after remove"));
    if (f.error().code == ENOENT) return {};
    return std::unexpected("open child (absence) '" + std::string(child) + "': " + child_error_text(f.error()));
}

ArtifactSetupError cleanup_or_retain(std::optional<ArtifactCleanupSlot> slot, RecordingDir dir, std::string child,
                                     std::optional<std::string> fingerprint, std::optional<fs::path> canonical,
                                     std::string label) {
    // Holds the reason for keeping the file and doubles as the decision: while it stays empty, the
    // name is gone or was just unlinked, and the slot can be given back. An Absent result matches
    // none of the branches below and so leaves it empty.
    std::optional<std::string> retain;
    if (!fingerprint) {
        retain = label + "; no strong identity \u2014 retained without unlink";
    } else {
        auto check = check_identity_rel(dir.fd.get(), child, *fingerprint);
        if (!check) {
            retain = label + "; identity check failed: " + check.error();
        } else if (std::holds_alternative<identity::Matches>(*check)) {
            auto u = unlink_child(dir.fd.get(), child);
            // ENOENT here means the name vanished between the check and the unlink, which is the
            // wanted end state and not a failure.
            if (!u && u.error().code != ENOENT)
                retain = label + "; identity-checked unlink failed: " + child_error_text(u.error());
        } else if (auto* m = std::get_if<identity::Mismatch>(&*check)) {
            retain = label + "; a DIFFERENT file occupies the name (" + m->detail +
                     ") \u2014 NOT removed (external victim survives)";
        }
    }
    if (!retain) {
        if (slot) slot->release();
        return ArtifactSetupError::failed(std::move(label));
    }
    // The record takes the folder descriptor, so a later reclaim() works in the same folder even
    // if its path changes. The file descriptor is empty because callers have closed or handed over
    // theirs by now.
    auto evidence = std::make_unique<RetainedArtifact>(std::move(dir), std::move(child), std::move(fingerprint),
                                                       std::move(canonical), OwnedFd());
    RetainedArtifactId id = 0;
    // The id stays 0 when there is no slot with backing to take the evidence.
    if (slot && slot->has_backing()) id = slot->quarantine(std::move(evidence));
    return ArtifactSetupError{ArtifactSetupError::Kind::Quarantined, std::move(*retain), id};
}

// Builds the artifact in a fixed order: validate the id, prepare and narrow the folder, reserve a
// cleanup slot, create the file, fingerprint it, then confirm its canonical place. Failures before
// the file exists settle the permit as never created; later ones go through quarantine or
// cleanup_or_retain(). The permit is a reference, so the caller's copy is emptied once the file
// exists.
std::expected<CreatedFile, ArtifactSetupError> create_artifact_exclusive(
    lifecycle::ArtifactQuarantine& quarantine, std::optional<lifecycle::ArtifactCreationPermit>& permit,
    std::string_view recording_id) {
    // Usable only while no file has been created, because it deposits the permit as never created.
    auto fail = [&](std::string m) -> std::unexpected<ArtifactSetupError> {
        if (permit) permit->deposit_never_created();
        return std::unexpected(ArtifactSetupError::failed(std::move(m)));
    };
    if (!valid_recording_id(recording_id)) return fail("invalid recording id '" + std::string(recording_id) + "'");
    fs::path dir_path;
    // An exception from the path lookup is turned into an ordinary failure so that the permit is
    // still settled.
    try {
        dir_path = recording_dir_path();
    } catch (const std::exception& e) {
        return fail("create recording dir '" + std::string(session::artifacts::kRecordingsFolder) + "': " + e.what());
    }
    const std::string dp = dir_path.string();
    // EEXIST is normal from the second recording on. Whatever already stands at the path is
    // examined by the checks that follow, and the mode given here is narrowed later.
    if (::mkdir(dir_path.c_str(), 0777) != 0 && errno != EEXIST)
        return fail("create recording dir '" + dp + "': " + platform::errno_text(errno));
    if (auto v = verify_real_dir(dir_path); !v) return fail(v.error());
    // Open without following links, then check and narrow through the descriptor,
    // so the folder that is checked is the folder that is used.
    auto dir = open_dir(dir_path);
    if (!dir) return fail(dir.error());
    struct stat st {};
    if (::fstat(dir->fd.get(), &st) != 0)
        return fail("stat recording dir '" + dp + "': " + platform::errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail("recording dir '" + dp + "' is not a directory");
    // A folder made by another user would stay under that user's control whatever its mode, so
    // ownership is checked before the mode is changed.
    if (st.st_uid != ::geteuid()) return fail("recording dir '" + dp + "' is not owned by the current user");
    if (::fchmod(dir->fd.get(), 0700) != 0)
        return fail("chmod 0700 recording dir '" + dp + "': " + platform::errno_text(errno));
    // The mode is read back because a file system may accept fchmod() without applying it. A
    // folder still at 0755 afterwards is refused with "perms 755 != 0700".
    if (::fstat(dir->fd.get(), &st) != 0)
        return fail("stat recording dir perms '" + dp + "': " + platform::errno_text(errno));
    if ((st.st_mode & 0777) != 0700) {
        char bits[8];
        std::snprintf(bits, sizeof bits, "%o", static_cast<unsigned>(st.st_mode & 0777));
        return fail("recording dir '" + dp + "' perms " + bits + " != 0700 after chmod");
    }
    const std::string child = std::string(recording_id) + std::string(session::artifacts::kRecordingExtension);
    // Reserved before the file exists: if the ledger is full, nothing has been created that might
    // later need a place in it.
    auto slot = quarantine.reserve_cleanup();
    if (!slot) {
        if (permit) permit->deposit_never_created();
        return std::unexpected(
            ArtifactSetupError{ArtifactSetupError::Kind::NoCleanupSlot,
                               "bounded cleanup ledger cannot guarantee a slot \u2014 artifact NOT created", 0});
    }
    // O_EXCL makes the call fail if the name is already taken, so success means the file is new
    // and its fingerprint belongs to this recording.
    const int fd = ::openat(dir->fd.get(), child.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved first, because releasing the slot may run calls that overwrite errno.
        const int e = errno;
        slot->release();
        return fail("create child '" + child + "': " + platform::errno_text(e));
    }
    OwnedFd file(fd);
    // From here on a file exists. Emptying the permit keeps it from being settled a second time as
    // never created.
    if (permit) {
        permit->into_created();
        permit.reset();
    }
    auto fp = fingerprint_of_fd(file.get());
    // Without a fingerprint nothing could show later that the name still means this file, so it is
    // not unlinked. The open descriptor goes into the record with it, and reclaim() will refuse to
    // remove it.
    if (!fp) {
        auto evidence =
            std::make_unique<RetainedArtifact>(std::move(*dir), child, std::nullopt, std::nullopt, std::move(file));
        const auto id = slot->quarantine(std::move(evidence));
        return std::unexpected(
            ArtifactSetupError{ArtifactSetupError::Kind::Quarantined,
                               "could not capture a strong file identity \u2014 not unlinked by name", id});
    }
    std::error_code ec;
    const fs::path canonical = fs::canonical(dir_path / child, ec);
    if (ec) {
        // Our descriptor is closed before cleanup, which reopens the name through the folder for
        // its own check.
        file.reset();
        return std::unexpected(cleanup_or_retain(std::move(slot), std::move(*dir), child, fp, std::nullopt,
                                                 "canonicalize failed: " + ec.message()));
    }
    std::error_code ec2;
    fs::path canonical_dir = fs::canonical(dir_path, ec2);
    if (ec2) canonical_dir = dir_path;
    // Compares whole path components, not characters. "/t/rec-old/a" begins with the text
    // "/t/rec", yet its component "rec-old" differs from "rec", so it counts as outside. The end
    // test comes first so that a shorter canonical path is not read past its end.
    auto ci = canonical.begin();
    bool inside = true;
    for (auto di = canonical_dir.begin(); di != canonical_dir.end(); ++di, ++ci) {
        if (ci == canonical.end() || *ci != *di) {
            inside = false;
            break;
        }
    }
    if (!inside) {
        file.reset();
        return std::unexpected(
            cleanup_or_retain(std::move(slot), std::move(*dir), child, fp, canonical,
                              "canonical artifact '" + canonical.string() + "' escaped the recording dir"));
    }
    return CreatedFile{std::move(file), std::move(*dir), child, *fp, canonical, std::move(*slot)};
}

// Runs cleanup for an artifact that nobody took over, for instance when an exception leaves the
// creating function. take() empties the holder, so after a hand-over or a move of the contents
// there is nothing to do here.
CreatedArtifact::~CreatedArtifact() {
    auto inner = take();
    if (!inner) return;
    inner->file.reset();
    auto r = cleanup_or_retain(std::move(inner->slot), std::move(inner->dir), std::move(inner->child),
                               std::move(inner->cleanup_fingerprint), inner->identity.canonical_path,
                               "created artifact dropped un-handed-off");
    if (r.kind == ArtifactSetupError::Kind::Quarantined) platform::stderr_line("[artifact-cleanup] " + r.display());
}

fs::path RetainedArtifact::path() { return canonical_ ? *canonical_ : dir_.path / child_; }

// Answers whether something opens at the name, without comparing identities; reclaim() does that
// comparison.
bool RetainedArtifact::still_resolves() { return open_child_read(dir_.fd.get(), child_).has_value(); }

// Retries the removal of a quarantined file, where true means the name no longer holds it. Absent
// counts as done and Mismatch as not done, so another file at the name is left alone. After an
// unlink the name is opened once more, and a result is true only if that open fails.
bool RetainedArtifact::reclaim() {
    if (!fingerprint_) return false;
    auto check = check_identity_rel(dir_.fd.get(), child_, *fingerprint_);
    if (!check) return false;
    if (std::holds_alternative<identity::Absent>(*check)) return true;
    if (std::holds_alternative<identity::Mismatch>(*check)) return false;
    auto u = unlink_child(dir_.fd.get(), child_);
    if (u) return !open_child_read(dir_.fd.get(), child_).has_value();
    return u.error().code == ENOENT;
}

namespace {

// A kept artifact's folder, its name there, and what checking its identity found.
struct KeptArtifact {
    RecordingDir dir;
    std::string child;
    IdentityCheck check;
};

// Shared first half of verifying and deleting. A missing fingerprint is refused before the disk is
// touched, since a path alone cannot show that the file is the recorded one.
std::expected<KeptArtifact, std::string> check_kept_artifact(const ArtifactIdentity& id) {
    if (!id.fingerprint) return std::unexpected(std::string("artifact identity has no fingerprint (mandatory)"));
    auto split = split_identity_dir_name(id.canonical_path);
    if (!split) return std::unexpected(split.error());
    auto& [dir, child] = *split;
    auto check = check_identity_rel(dir.fd.get(), child, *id.fingerprint);
    if (!check) return std::unexpected(check.error());
    return KeptArtifact{std::move(dir), std::move(child), std::move(*check)};
}

}  // namespace

std::expected<void, std::string> LocalArtifactStore::verify_present(const ArtifactIdentity& id) {
    auto kept = check_kept_artifact(id);
    if (!kept) return std::unexpected(kept.error());
    if (std::holds_alternative<identity::Matches>(kept->check)) return {};
    if (std::holds_alternative<identity::Absent>(kept->check))
        return std::unexpected(std::string("kept artifact no longer resolves"));
    return std::unexpected("kept artifact identity mismatch: " + std::get<identity::Mismatch>(kept->check).detail);
}

// An absent file skips the unlink and goes straight to the absence proof, so deleting twice
// succeeds as long as the folder remains. A mismatch stops before anything is removed.
std::expected<void, std::string> LocalArtifactStore::delete_and_verify_absent(const ArtifactIdentity& id) {
    auto kept = check_kept_artifact(id);
    if (!kept) return std::unexpected(kept.error());
    auto& [dir, child, check] = *kept;
    if (auto* m = std::get_if<identity::Mismatch>(&check))
        return std::unexpected("artifact identity mismatch before delete: " + m->detail);
    if (std::holds_alternative<identity::Matches>(check)) {
        auto u = unlink_child(dir.fd.get(), child);
        if (!u && u.error().code != ENOENT)
            return std::unexpected("unlink child '" + child + "': " + child_error_text(u.error()));
    }
    return child_absence_proof(dir.fd.get(), child);
}

lifecycle::StopSummary EncoderFinalizer::finish() {
    // Moving from an optional leaves it holding a moved-from value, so reset() is what marks the
    // pipeline as consumed. A second finish(), or one after abort(), then reaches the error
    // summary below.
    auto p = std::move(pipeline_);
    pipeline_.reset();
    if (p) return lifecycle::StopSummary::from_stop_result(std::move(*p).finish());
    lifecycle::StopSummary s;
    s.path = canonical_path();
    s.error = "pipeline already consumed";
    return s;
}

// Returns the identity even when no pipeline is left, so a caller can still locate the file after
// a repeated abort.
std::optional<ArtifactIdentity> EncoderFinalizer::abort() {
    auto p = std::move(pipeline_);
    pipeline_.reset();
    if (p) (void)std::move(*p).abort();
    return identity_;
}

std::optional<std::string> EncoderFinalizer::canonical_path() {
    if (!identity_) return std::nullopt;
    return path_text_lossy(identity_->canonical_path);
}

std::optional<encoder::PcmSender> EncoderFinalizer::clone_sender() {
    if (!pipeline_) return std::nullopt;
    return pipeline_->clone_sender();
}

// Joins exclusive creation to encoder start. Settings are validated first, so bad ones leave
// nothing on disk and the permit is settled here; after that create_artifact_exclusive() settles
// it.
std::expected<std::unique_ptr<EncoderFinalizer>, ArtifactSetupError> create_exclusive_encoder_finalizer(
    const std::shared_ptr<lifecycle::ArtifactQuarantine>& quarantine,
    std::optional<lifecycle::ArtifactCreationPermit> permit, const encoder::EncoderConfig& settings,
    std::string_view recording_id) {
    if (auto v = settings.validate(); !v) {
        if (permit) permit->deposit_never_created();
        return std::unexpected(ArtifactSetupError::failed(v.error()));
    }
    auto created = create_artifact_exclusive(*quarantine, permit, recording_id);
    if (!created) return std::unexpected(created.error());
    ArtifactIdentity identity{created->canonical_path, created->fingerprint};
    OwnedFd file = std::move(created->file);
    // Covers the span in which the encoder is being set up: if that throws, the guard's destructor
    // cleans up the file. Its own descriptor is empty because the open one goes to the encoder.
    CreatedArtifact guard(CreatedArtifact::Inner{std::move(created->slot), std::move(created->dir), identity,
                                                 created->child, created->fingerprint, OwnedFd()});
    auto pipeline = encoder::EncoderPipeline::new_with_file(settings, file.release(), created->canonical_path.string(),
                                                            encoder::Following::Off);
    // Takes the contents back on both outcomes, so the guard's destructor does not clean up a
    // second time or remove a file that is now in use.
    auto inner = guard.take();
    if (!pipeline) {
        return std::unexpected(cleanup_or_retain(std::move(inner->slot), std::move(inner->dir), std::move(inner->child),
                                                 std::move(inner->cleanup_fingerprint), identity.canonical_path,
                                                 "encoder pipeline setup failed: " + pipeline.error()));
    }
    // The recording now belongs to the finalizer, so its reserved cleanup place is given back.
    if (inner->slot) inner->slot->release();
    return std::make_unique<EncoderFinalizer>(std::move(*pipeline), std::move(identity));
}

}  // namespace tv::mic::adapters

namespace tv::mic::lifecycle {

namespace {
class EncoderFinalizerFactory final : public FinalizerFactoryPort {
public:
    std::expected<std::unique_ptr<RecordingFinalizer>, ArtifactSetupError> create(
        std::shared_ptr<ArtifactQuarantine> quarantine, std::optional<ArtifactCreationPermit> permit,
        const encoder::EncoderConfig& settings, const std::string& recording_id) override {
        auto f = adapters::create_exclusive_encoder_finalizer(quarantine, std::move(permit), settings, recording_id);
        if (!f) return std::unexpected(f.error());
        return std::unique_ptr<RecordingFinalizer>(std::move(*f));
    }
};
}  // namespace

std::shared_ptr<FinalizerFactoryPort> default_finalizer_factory() {
    return std::make_shared<EncoderFinalizerFactory>();
}

}  // namespace tv::mic::lifecycle
