/*
 * Exercises the life of a recording file on a real file system: exclusive creation in a private
 * folder, identity checks, deletion, and retention when deletion would hit the wrong file.
 * Creation hands back a slot, an open folder, a file and a device-and-inode fingerprint; the
 * cleanup, store and guard paths compare that fingerprint with what now stands under the name
 * before they remove it. What cannot be removed goes through the quarantine into the shared
 * holder, from which the tests take it to see whether anything was retained. The recording folder
 * lies under TMPDIR, which the fixture points at a temporary folder first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fakes.hpp"
#include "mic/adapters.hpp"
#include "mic/lifecycle_registry.hpp"
#include "support/temp_dir.hpp"

using namespace tv::mic::adapters;
using namespace tv::mic::lifecycle;
namespace fs = std::filesystem;

namespace {

// Members are built in the order they are declared, and the order matters: env needs the path of
// tmp, and quarantine needs holder. The tests keep their own holder pointer so they can look at
// what the quarantine retained.
struct ArtifactFixture : ::testing::Test {
    tv::test::TempDir tmp{"micart"};
    tv::test::ScopedEnv env{"TMPDIR", tmp.path().c_str()};
    std::shared_ptr<ArtifactHolder> holder = std::make_shared<ArtifactHolder>();
    CaptureQuarantine quarantine{holder};

    fs::path dir() { return recording_dir_path(); }
    // Passes an empty permit, for tests that look at the file and not at the state of a
    // SessionConstruction.
    std::expected<CreatedFile, ArtifactSetupError> create(std::string_view id) {
        std::optional<ArtifactCreationPermit> none;
        return create_artifact_exclusive(quarantine, none, id);
    }
    static void write_file(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
};

TEST_F(ArtifactFixture, InvalidRecordingIdsFailBeforeTheFolderIsTouched) {
    // The last id is built with an explicit length of 3, since a plain literal would end at the
    // embedded NUL and test the id "a" instead.
    for (const std::string& id :
         std::vector<std::string>{"", "a.b", "a/b", "a b", "s\xC3\xA9-mic-0", "..", std::string("a\0b", 3)}) {
        SCOPED_TRACE(id);
        auto record = std::make_shared<SessionConstruction>();
        std::optional<ArtifactCreationPermit> permit{ArtifactCreationPermit(record)};
        auto r = create_artifact_exclusive(quarantine, permit, id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ArtifactSetupError::Kind::Failed);
        EXPECT_EQ(r.error().message, "invalid recording id '" + id + "'");
        // The permit was handed over, yet a refused id must leave the construction marked as never
        // having made a file.
        EXPECT_EQ(record->state(), SessionConstruction::State::NeverCreated);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / ("tollivance-" + std::to_string(::getuid())) / "tollivance-recordings"));
}

TEST_F(ArtifactFixture, CreatesExclusivelyWithPrivateModes) {
    auto record = std::make_shared<SessionConstruction>();
    std::optional<ArtifactCreationPermit> permit{ArtifactCreationPermit(record)};
    auto r = create_artifact_exclusive(quarantine, permit, "S1-mic-0");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(record->state(), SessionConstruction::State::Created);
    EXPECT_EQ(r->child, "S1-mic-0.webm");
    EXPECT_EQ(r->canonical_path, fs::canonical(dir() / "S1-mic-0.webm"));
    struct stat st {};
    ASSERT_EQ(::stat(r->canonical_path.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns in the same field, leaving the
    // permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The fingerprint is device and inode in decimal: device 5 and inode 77 give "unix:5:77". A
    // file that takes over the name while the first still exists has another inode, so it cannot
    // match.
    EXPECT_EQ(r->fingerprint, "unix:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    EXPECT_TRUE(::fcntl(r->file.get(), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A mode given when making a folder does not affect one that already exists, so creation has to
// tighten the existing folder itself.
TEST_F(ArtifactFixture, FolderMadeWith0755Ends0700) {
    fs::create_directories(dir());
    ::chmod(dir().c_str(), 0755);
    ASSERT_TRUE(create("S-mic-1"));
    struct stat st {};
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ArtifactFixture, FolderThatIsALinkIsRefusedAndNothingCreated) {
    const fs::path real = tmp.path() / "elsewhere";
    fs::create_directories(real);
    fs::create_directories(dir().parent_path());
    // The link leads to a usable folder, so creation would succeed if it were followed. The
    // refusal therefore comes from the link check, and the empty target shows that nothing was
    // written through it.
    fs::create_directory_symlink(real, dir());
    auto r = create("S-mic-2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recording dir '" + dir().string() + "' is a symlink/reparse point; refusing");
    EXPECT_TRUE(fs::is_empty(real));
}

TEST_F(ArtifactFixture, ExistingNameIsNotTouched) {
    ASSERT_TRUE(create("S-mic-3"));  // makes the folder
    const fs::path p = dir() / "S-mic-4.webm";
    write_file(p, "theirs");
    auto r = create("S-mic-4");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "create child 'S-mic-4.webm': File exists");
    // The file under the name was never ours, so there is nothing to retain.
    EXPECT_EQ(holder->take(), nullptr);
    std::ifstream in(p);
    std::string s;
    in >> s;
    EXPECT_EQ(s, "theirs");
}

// What cleanup does after the file under the name has been changed in one of
// several ways: only our own file is ever removed.
TEST_F(ArtifactFixture, CleanupRemovesOnlyTheFileItCreated) {
    enum class Change { None, Replaced, Removed, Link, NoFingerprint };
    struct Case {
        const char* name;
        Change change;
        ArtifactSetupError::Kind kind;
        // Compared as a prefix, because some messages go on with identities or paths that differ
        // from run to run.
        std::string message_part;
        bool file_left;
    };
    const std::vector<Case> cases = {
        {"untouched", Change::None, ArtifactSetupError::Kind::Failed, "label", false},
        {"replaced", Change::Replaced, ArtifactSetupError::Kind::Quarantined,
         "label; a DIFFERENT file occupies the name (", true},
        {"removed by someone else", Change::Removed, ArtifactSetupError::Kind::Failed, "label", false},
        {"link at the name", Change::Link, ArtifactSetupError::Kind::Quarantined,
         "label; identity check failed: open child (identity) '", true},
        {"no fingerprint", Change::NoFingerprint, ArtifactSetupError::Kind::Quarantined,
         "label; no strong identity \u2014 retained without unlink", true},
    };
    // Each case gets its own name, S-mic-10 to S-mic-14, because files left in place by earlier
    // cases would make a reused name fail as existing.
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "S-mic-" + std::to_string(n++);
        auto created = create(id);
        ASSERT_TRUE(created);
        const fs::path p = dir() / created->child;
        const fs::path target = tmp.path() / (id + "-target");
        write_file(target, "victim");
        std::optional<std::string> fp = created->fingerprint;
        switch (c.change) {
            case Change::None: break;
            case Change::Replaced:
                // Writing beside the file and renaming over it puts a new inode under the name.
                // Writing into the file directly would keep the inode, and the fingerprint would
                // still match.
                write_file(p.string() + ".new", "other");
                fs::rename(p.string() + ".new", p);
                break;
            case Change::Removed: fs::remove(p); break;
            case Change::Link:
                fs::remove(p);
                fs::create_symlink(target, p);
                break;
            // The file itself is unchanged here; without a fingerprint cleanup cannot prove it is
            // ours, so it must stay.
            case Change::NoFingerprint: fp.reset(); break;
        }
        created->file.reset();
        auto r = cleanup_or_retain(std::move(created->slot), std::move(created->dir), created->child, fp,
                                   created->canonical_path, "label");
        EXPECT_EQ(r.kind, c.kind);
        // A reverse search limited to position 0 can match at the start or not at all, which makes
        // this a prefix test.
        EXPECT_EQ(r.message.rfind(c.message_part, 0), 0u) << r.message;
        // symlink_status looks at the name itself, so a link left in place counts as present
        // whatever it points to.
        EXPECT_EQ(fs::exists(fs::symlink_status(p)), c.file_left);
        EXPECT_TRUE(fs::exists(target));  // a link is never followed
        // Taking empties the holder, so the "removed by someone else" case does not find what
        // "replaced" left there.
        auto ev = holder->take();
        EXPECT_EQ(ev != nullptr, c.kind == ArtifactSetupError::Kind::Quarantined);
        if (ev) {
            EXPECT_EQ(ev->fingerprint(), fp);
            // With a link at the name either answer is accepted; in the other quarantined cases
            // the name must still resolve.
            EXPECT_TRUE(ev->still_resolves() || c.change == Change::Link);
            EXPECT_EQ(r.display(), r.message +
                                       " [transferred to the bounded quarantine ledger, retained id "
                                       "RetainedArtifactId(0)]");
        }
    }
}

TEST_F(ArtifactFixture, AbsenceProof) {
    auto created = create("S-mic-20");
    ASSERT_TRUE(created);
    // A borrowed descriptor: created must stay alive and keep its dir for as long as dfd is used.
    const int dfd = created->dir.fd.get();
    EXPECT_EQ(child_absence_proof(dfd, created->child).error(), "artifact child still resolves after remove");
    ASSERT_TRUE(unlink_child(dfd, created->child));
    EXPECT_TRUE(child_absence_proof(dfd, created->child));
    // A C call would cut this name at the NUL and act on "a", so it has to be refused with EINVAL.
    EXPECT_EQ(unlink_child(dfd, std::string("a\0b", 3)).error().code, EINVAL);
}

TEST_F(ArtifactFixture, StoreVerifiesAndDeletesOnlyTheSameFile) {
    LocalArtifactStore store;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool weak;
        // The two expectations differ for a file that is already gone: verification fails because
        // nothing is there to keep, while deletion succeeds because absence is what it has to
        // establish.
        std::string verify;  // "" = success; else prefix of the error
        std::string del;
        bool left;
    };
    const std::vector<Case> cases = {
        {"same file", [](auto&) {}, false, "", "", false},
        {"deleted by someone else", [](auto& p) { fs::remove(p); }, false, "kept artifact no longer resolves", "",
         false},
        {"replaced",
         [](auto& p) {
             std::ofstream(p.string() + ".new") << "x";
             fs::rename(p.string() + ".new", p);
         },
         false, "kept artifact identity mismatch: unix:", "artifact identity mismatch before delete: unix:", true},
        {"weak identity", [](auto&) {}, true, "artifact identity has no fingerprint (mandatory)",
         "artifact identity has no fingerprint (mandatory)", true},
    };
    int n = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = create("S-mic-" + std::to_string(n++));
        ASSERT_TRUE(created);
        ArtifactIdentity id{created->canonical_path, c.weak ? std::nullopt : std::optional(created->fingerprint)};
        created->file.reset();
        c.change(id.canonical_path);
        auto v = store.verify_present(id);
        if (c.verify.empty()) EXPECT_TRUE(v);
        else EXPECT_EQ(v.error().rfind(c.verify, 0), 0u) << v.error();
        // Runs whatever verification said, so deletion has to make its own identity check.
        auto d = store.delete_and_verify_absent(id);
        if (c.del.empty()) EXPECT_TRUE(d);
        else EXPECT_EQ(d.error().rfind(c.del, 0), 0u) << d.error();
        EXPECT_EQ(fs::exists(id.canonical_path), c.left);
    }
    EXPECT_EQ(store.verify_present({"x.webm", "unix:1:1"}).error(), "artifact identity path has no parent directory");
}

// Leaving the inner block destroys the guard. Nobody took the artifact over from it, so its
// destructor removes the file, using the slot, folder and file handle it was given.
TEST_F(ArtifactFixture, DroppedCreatedArtifactRemovesItsFile) {
    auto created = create("S-mic-40");
    ASSERT_TRUE(created);
    const fs::path p = created->canonical_path;
    {
        CreatedArtifact guard(CreatedArtifact::Inner{std::move(created->slot), std::move(created->dir),
                                                     ArtifactIdentity{p, created->fingerprint}, created->child,
                                                     created->fingerprint, std::move(created->file)});
    }
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(ArtifactFixture, ReclaimOfARetainedArtifact) {
    auto created = create("S-mic-41");
    ASSERT_TRUE(created);
    // A second handle on the same folder, since created->dir is still needed for the strong
    // artifact below.
    RecordingDir d2 = std::move(*open_dir(dir()));
    RetainedArtifact weak(std::move(d2), created->child, std::nullopt, created->canonical_path, {});
    // Without a fingerprint reclaiming is refused, and asking again neither changes the answer nor
    // removes the file.
    EXPECT_FALSE(weak.reclaim());
    EXPECT_FALSE(weak.reclaim());
    EXPECT_TRUE(fs::exists(created->canonical_path));
    RetainedArtifact strong(std::move(created->dir), created->child, created->fingerprint, created->canonical_path, {});
    EXPECT_EQ(strong.path(), created->canonical_path);
    EXPECT_TRUE(strong.reclaim());
    EXPECT_FALSE(fs::exists(created->canonical_path));
    EXPECT_TRUE(strong.reclaim());  // already gone
}

TEST_F(ArtifactFixture, EncoderFinalizerOverTheExclusiveArtifact) {
    auto q = std::make_shared<CaptureQuarantine>(holder);
    // settings are checked before the folder is touched
    const tv::encoder::EncoderConfig bad{960, 44100, 64000, 1};
    auto record = std::make_shared<SessionConstruction>();
    auto refused = create_exclusive_encoder_finalizer(q, ArtifactCreationPermit(record), bad, "S-mic-50");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, bad.validate().error());
    EXPECT_EQ(record->state(), SessionConstruction::State::NeverCreated);
    EXPECT_FALSE(fs::exists(dir()));

    const tv::encoder::EncoderConfig good{960, 48000, 64000, 1};
    // The assignment inside the permit argument gives this attempt a fresh record, so the Created
    // state checked below cannot come from the refused attempt.
    auto made = create_exclusive_encoder_finalizer(
        q, ArtifactCreationPermit(record = std::make_shared<SessionConstruction>()), good, "S-mic-51");
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(record->state(), SessionConstruction::State::Created);
    auto& f = **made;
    auto id = f.artifact_identity();
    ASSERT_TRUE(id && id->fingerprint);
    EXPECT_EQ(f.canonical_path(), id->canonical_path.string());
    auto sender = f.clone_sender();
    ASSERT_TRUE(sender);
    tv::encoder::PcmMessage m;
    m.value = tv::encoder::PcmMessage::Samples{std::vector<float>(4800, 0.25f)};
    EXPECT_TRUE(sender->send(std::move(m)));
    sender.reset();
    auto summary = f.finish();
    EXPECT_EQ(summary.error, std::nullopt);
    EXPECT_EQ(summary.path, id->canonical_path.string());
    // 4800 samples were sent; the timeline may come out longer, but a smaller count would mean
    // lost audio.
    EXPECT_GE(summary.timeline_samples, 4800u);
    LocalArtifactStore store;
    EXPECT_TRUE(store.verify_present(*id));
    // a second finish finds the pipeline taken
    auto again = f.finish();
    EXPECT_EQ(again.error, "pipeline already consumed");
    EXPECT_EQ(again.stats, std::nullopt);
    EXPECT_EQ(again.path, id->canonical_path.string());
    // After finish, abort still answers with the same identity, while clone_sender has no sender
    // left to give.
    EXPECT_EQ(f.abort(), id);
    EXPECT_EQ(f.clone_sender(), std::nullopt);
    EXPECT_TRUE(store.delete_and_verify_absent(*id));
    EXPECT_FALSE(fs::exists(id->canonical_path));
    EXPECT_EQ(holder->take(), nullptr);  // nothing was retained
}

// Captures what is written to standard error while `f` runs.
std::string capture_stderr(const std::function<void()>& f) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Keeps the real standard error open under another number so it can be put back after f.
    const int saved = ::dup(2);
    ::dup2(fds[1], 2);
    // Nothing reads the pipe until f returns, so f must write no more than the pipe can hold, or
    // it would block.
    f();
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fds[1]);
    std::string out;
    char buf[512];
    // The read returns 0 once no write end is open. That is why descriptor 2 is restored and
    // fds[1] closed first; with either still on the pipe, this loop would wait forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return out;
}

// A destructor cannot return an error, so a failed removal shows up in two other places: a line on
// standard error and an entry in the holder.
TEST_F(ArtifactFixture, DroppedArtifactThatCannotBeRemovedIsReportedAndRetained) {
    auto created = create("S-mic-60");
    ASSERT_TRUE(created);
    const fs::path p = created->canonical_path;
    write_file(p.string() + ".new", "someone else's");
    fs::rename(p.string() + ".new", p);
    // The guard lives inside the lambda so that its destructor runs while standard error is
    // captured.
    const std::string err = capture_stderr([&] {
        CreatedArtifact guard(CreatedArtifact::Inner{std::move(created->slot), std::move(created->dir),
                                                     ArtifactIdentity{p, created->fingerprint}, created->child,
                                                     created->fingerprint, std::move(created->file)});
    });
    EXPECT_EQ(
        err.rfind("[artifact-cleanup] created artifact dropped un-handed-off; a DIFFERENT file occupies the name (", 0),
        0u)
        << err;
    // One newline means the whole report is a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_TRUE(fs::exists(p));
    EXPECT_NE(holder->take(), nullptr);
}

}  // namespace
