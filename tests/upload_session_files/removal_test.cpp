// Removal of a session's files in real folders: what is removed, what is left,
// the discarded microphone recording's verdict, refusals and unsafe entries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <set>

#include "app/dispatcher.hpp"
#include "audio/system_capture.hpp"
#include "platform/paths.hpp"
#include "platform/screen_capture/fake_backend.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_dir.hpp"
#include "upload/session_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace lc = tv::mic::lifecycle;
using tv::mic::controller::DiscardAuthority;
using tv::upload::ArtifactFolders;
using tv::upload::SessionFileRemoval;

using Names = std::set<std::string>;

// Writes a single byte; the parent folder must already exist, because an ofstream creates no
// folders and a failed open goes unreported here.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// A missing folder gives the same empty set as an empty one, so a test that cares about the
// difference has to check fs::exists itself.
Names names_in(const fs::path& dir) {
    Names out;
    if (!fs::exists(dir)) return out;
    // The recordings folder sits inside the temp folder, so it is skipped here; otherwise it would
    // turn up in each comparison of the temp folder's files.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "tollivance-recordings") out.insert(e.path().filename().string());
    return out;
}

// Gives each test its own folder tree and a removal command whose discard, folder lookup and pause
// are replaced by local callbacks, so the tests control each answer and no real time passes.
class SessionFiles : public ::testing::Test {
protected:
    tv::test::TempDir root{"tvcleanup"};
    // Built from `root`, so it has to stay declared after it: members are initialised in
    // declaration order.
    ArtifactFolders folders{root.path() / "tmp", root.path() / "tmp" / "tollivance-recordings"};
    // Counts calls of the discard callback, which lets a test tell a refusal made before the
    // discard (0) from one made by the discard itself (1).
    int discards = 0;

    // Creating the nested recordings folder creates the temp folder as its parent too.
    void SetUp() override { fs::create_directories(folders.recordings); }

    void put(const fs::path& dir, const Names& names) {
        for (const auto& n : names) touch(dir / n);
    }

    // The command over these folders; the discard answers `authority`.
    SessionFileRemoval removal(std::expected<std::optional<DiscardAuthority>, std::string> authority = std::nullopt) {
        // `authority` has three shapes: an error refuses the command, nullopt leaves no recording
        // to wait for, and a value names a recording whose verdict the command must await.
        SessionFileRemoval how;
        // `authority` is copied into the callback, but the counter and the folders are reached
        // through `this`, so the returned command must not outlive the fixture.
        how.discard = [this, authority](const std::string&) {
            ++discards;
            return authority;
        };
        how.folders = [this]() -> std::expected<ArtifactFolders, std::string> { return folders; };
        how.pause = [](std::chrono::milliseconds) {};
        return how;
    }
};

TEST_F(SessionFiles, RemovesExactlyTheSessionsFilesInEachFolder) {
    // Near misses that must survive: number 0, an empty number, a non-digit, a longer suffix, a
    // microphone name in the wrong folder, session "S-1" with number 4, another session, and 2^64,
    // which is one more than 64 unsigned bits hold.
    const Names system_kept = {"S-0-tab.webm", "S--tab.webm",    "S-3a-tab.webm", "S-3-tab.webm.part",
                               "S-mic-1.webm", "S-1-4-tab.webm", "T-3-tab.webm",  "S-18446744073709551616-tab.webm"};
    // The number may be absent, and leading zeros are accepted: "007" counts as 7, while a plain 0
    // above does not match.
    const Names system_removed = {"S-3-tab.webm", "S-tab.webm", "S-007-tab.webm"};
    // "S-1-mic-2.webm" belongs to session "S-1", and "S-3-tab.webm" is a system-audio name, which
    // does not count in the recordings folder.
    const Names mic_kept = {"S-mic-.webm",  "S-mic-1a.webm",  "S-mic1.webm",
                            "S-3-tab.webm", "S-1-mic-2.webm", "T-mic-0.webm"};
    // Unlike the system-audio names, microphone names may carry the number 0.
    const Names mic_removed = {"S-mic.webm", "S-mic-0.webm", "S-mic-12.webm"};
    put(folders.temp, system_kept);
    put(folders.temp, system_removed);
    put(folders.recordings, mic_kept);
    put(folders.recordings, mic_removed);

    auto r = tv::upload::delete_session_files("S", removal());
    // The message after << is evaluated only when the assertion fails, so error() is never called
    // on a successful result.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(discards, 1);
    // Comparing whole sets catches both a matching file left behind and a near miss removed by
    // mistake.
    EXPECT_EQ(names_in(folders.temp), system_kept);
    EXPECT_EQ(names_in(folders.recordings), mic_kept);

    // Nothing new: a second call finds nothing and succeeds.
    auto again = tv::upload::delete_session_files("S", removal());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(names_in(folders.temp), system_kept);
    EXPECT_EQ(names_in(folders.recordings), mic_kept);
}

TEST_F(SessionFiles, MissingRecordingsFolderCountsAsEmpty) {
    // fs::remove deletes a folder only when it is empty, which holds here because nothing has been
    // put into it yet.
    fs::remove(folders.recordings);
    put(folders.temp, {"S-1-tab.webm"});
    auto r = tv::upload::delete_session_files("S", removal());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(names_in(folders.temp).empty());
    // The command must not create the folder as a side effect of looking into it.
    EXPECT_FALSE(fs::exists(folders.recordings));
}

TEST_F(SessionFiles, RefusalsTouchNothing) {
    const std::string invalid =
        "session_id contains invalid characters: 'a/b'. "
        "Only alphanumeric, hyphens, and underscores allowed.";
    const std::string unscheduled = "Failed to schedule microphone deletion authority: no cleanup slot";
    struct Case {
        std::string session;
        std::expected<std::optional<DiscardAuthority>, std::string> discard;
        std::string error;
        // Expected discard calls: the id checks and the live-capture check come before the discard
        // and give 0; only the case where the discard itself fails gives 1.
        int discards;
        bool capturing_system_audio = false;
    } cases[] = {
        {"", std::nullopt, "session_id must not be empty", 0},
        {"a/b", std::nullopt, invalid, 0},
        {"a", std::unexpected(unscheduled), unscheduled, 1},
        {"a", std::nullopt, "System audio of session a is still being recorded; stop it before removing its files", 0,
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.session);
        discards = 0;
        // "-1-tab.webm" is what an empty session id would match as a prefix, so the empty-id case
        // would show a removal if the id were not checked first.
        put(folders.temp, {"a-1-tab.webm", "-1-tab.webm"});
        put(folders.recordings, {"a-mic-1.webm", "-mic-1.webm"});
        auto how = removal(c.discard);
        how.capturing_system_audio = [&c](const std::string&) { return c.capturing_system_audio; };
        auto r = tv::upload::delete_session_files(c.session, how);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(discards, c.discards);
        EXPECT_EQ(names_in(folders.temp), (Names{"a-1-tab.webm", "-1-tab.webm"}));
        EXPECT_EQ(names_in(folders.recordings), (Names{"a-mic-1.webm", "-mic-1.webm"}));
    }
}

// Builds a verdict for S-mic-2, the label that the cell and the publish permit in the next test
// also carry.
lc::TerminalResolution resolution(lc::ResolutionKind kind, bool verified, lc::ArtifactEvidence evidence) {
    lc::TerminalResolution r;
    r.kind = kind;
    r.deletion_verified = verified;
    r.evidence = std::move(evidence);
    r.label = "S-mic-2";
    return r;
}

// The unresolved recording S-mic-2 is left to the capture, which deletes its
// file (or not) and publishes its resolution during the command's pauses.
TEST_F(SessionFiles, DiscardedRecordingIsLeftToTheCaptureUntilItsVerdict) {
    // The one combination accepted as success: kind Deleted, the verified flag set and evidence
    // that no artifact exists. Cases below change the flag or the evidence alone and are refused.
    const auto verified = resolution(lc::ResolutionKind::Deleted, true, lc::evidence::NoArtifact{});
    const std::string not_verified = "Microphone deletion authority did not verify deletion";
    struct Case {
        const char* name;
        // The cell is read once before the first pause, so a verdict published in pause n is seen
        // on read n + 1: pause 3 means the 4th read. The limit is 20 reads with 19 pauses between
        // them, nominally 19 * 300 ms = 5.7 s.
        int resolve_at_pause;  // 0: never
        lc::TerminalResolution resolution;
        // Set apart from the verdict so that the two can disagree: in the last case the verdict
        // says deleted while the file stays, and the command must report the file.
        bool capture_deletes;
        std::string error;  // empty: success
        int pauses;
    } cases[] = {
        {"verified on the 4th read", 3, verified, true, "", 3},
        {"verified on the 20th read", 19, verified, true, "", 19},
        {"never resolves", 0, verified, false, "Timed out waiting for microphone deletion authority", 19},
        {"kept", 1, resolution(lc::ResolutionKind::Kept, false, lc::evidence::Path{"S-mic-2.webm"}), false,
         not_verified, 1},
        {"deleted, unverified", 2, resolution(lc::ResolutionKind::Deleted, false, lc::evidence::NoArtifact{}), true,
         not_verified, 2},
        {"deleted, evidence unknown", 1,
         resolution(lc::ResolutionKind::Deleted, true, lc::evidence::Unknown{std::nullopt}), true, not_verified, 1},
        {"verified, yet the file is still there", 1, verified, false,
         "Session artifact remains after cleanup: " + (folders.recordings / "S-mic-2.webm").string(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(folders.temp, {"S-4-tab.webm", "T-1-tab.webm"});
        // S-mic-1 is an ordinary leftover that the command removes itself; S-mic-2 carries the
        // authority's label and must be left alone.
        put(folders.recordings, {"S-mic-1.webm", "S-mic-2.webm"});
        // Each case needs a fresh, unresolved cell, shared by the command, which reads it, and the
        // pause callback, which publishes to it.
        auto cell = std::make_shared<lc::ResolvedCell>("S-mic-2");
        auto how = removal(DiscardAuthority{"S-mic-2", cell});
        int pauses = 0;
        // The pause plays the capture's part: it runs inside the command's wait, so the folders
        // can be checked at each pause and the verdict arrives between two reads.
        how.pause = [&](std::chrono::milliseconds pause) {
            ++pauses;
            EXPECT_EQ(pause, std::chrono::milliseconds(300));
            // Everything else is gone before the wait; the retained file is untouched.
            EXPECT_EQ(names_in(folders.temp), Names{"T-1-tab.webm"});
            EXPECT_EQ(names_in(folders.recordings), Names{"S-mic-2.webm"});
            if (pauses == c.resolve_at_pause) {
                // The file goes before the verdict is published, so a command that sees "deleted"
                // finds the folder already in its final state.
                if (c.capture_deletes) fs::remove(folders.recordings / "S-mic-2.webm");
                cell->publish(lc::PublishPermit{"S-mic-2"}, c.resolution);
            }
        };
        auto r = tv::upload::delete_session_files("S", how);
        EXPECT_EQ(pauses, c.pauses);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(names_in(folders.temp), Names{"T-1-tab.webm"});
        // Clears the file in the cases where the capture kept it; removing an absent file merely
        // returns false.
        fs::remove(folders.recordings / "S-mic-2.webm");
    }
}

TEST_F(SessionFiles, UnsafeEntriesAreNeverRemoved) {
    // Lies beside the temp folder, not in it, so anything lost from here was reached through a
    // link.
    const fs::path outside = root.path() / "outside";
    fs::create_directories(outside);
    touch(outside / "precious");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Only the start is compared; for the enumeration errors the reason after the last colon
        // is left open.
        std::string error_prefix;
    } cases[] = {
        {"a link under an artifact name",
         [&] { fs::create_symlink(outside / "precious", folders.recordings / "S-mic-3.webm"); },
         "Failed to remove session artifact " + (folders.recordings / "S-mic-3.webm").string() +
             ": not a regular file"},
        {"a folder under an artifact name", [&] { fs::create_directory(folders.temp / "S-2-tab.webm"); },
         "Failed to remove session artifact " + (folders.temp / "S-2-tab.webm").string() + ": not a regular file"},
        {"a linked recordings folder",
         [&] {
             fs::remove_all(folders.recordings);
             // Carries a matching name, so enumerating through the linked folder would find and
             // delete it.
             touch(outside / "S-mic-0.webm");
             fs::create_directory_symlink(outside, folders.recordings);
         },
         "Failed to enumerate session artifacts in " + folders.recordings.string() + ": "},
        {"a recordings folder that is a file",
         [&] {
             fs::remove_all(folders.recordings);
             touch(folders.recordings);
         },
         "Failed to enumerate session artifacts in " + folders.recordings.string() + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets both folders, since recordings lies inside temp. remove_all deletes a symlink
        // itself and not its target, so `outside` survives the linked case.
        fs::remove_all(folders.temp);
        fs::create_directories(folders.recordings);
        c.arrange();
        auto r = tv::upload::delete_session_files("S", removal());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
        EXPECT_TRUE(fs::exists(outside / "precious"));
    }
    // Checked after the loop because this file exists only from the linked-folder case on.
    EXPECT_TRUE(fs::exists(outside / "S-mic-0.webm"));
}

TEST_F(SessionFiles, AFileAlreadyGoneCountsAsRemoved) {
    EXPECT_TRUE(tv::upload::remove_exact_artifact(folders.temp / "S-1-tab.webm"));
    // Here even the parent folder is missing, and that counts as already removed too.
    EXPECT_TRUE(tv::upload::remove_exact_artifact(folders.temp / "gone" / "S-1-tab.webm"));
    touch(folders.temp / "S-1-tab.webm");
    EXPECT_TRUE(tv::upload::remove_exact_artifact(folders.temp / "S-1-tab.webm"));
    EXPECT_FALSE(fs::exists(folders.temp / "S-1-tab.webm"));
}

TEST(SessionFilesRoute, ThroughTheDispatcherInThePrivateTemporaryFolder) {
    tv::test::TempDir tmp("tvcleanroute");
    // Must be set before private_temp_dir is asked below, so that the test's files and the
    // command's lookup land in the same folder.
    tv::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
    const fs::path temp = tv::platform::private_temp_dir();
    touch(temp / "R1-2-tab.webm");
    // Belongs to session "R1-1" with number 2, so deleting R1 must leave it.
    touch(temp / "R1-1-2-tab.webm");
    tv::test::CommandHost host;
    tv::app::register_mic_state(host.states);
    tv::app::register_audio_state(host.states);
    tv::app::Dispatcher d;
    tv::app::bind_upload_commands(d);
    ASSERT_TRUE(d.bound("delete_session_files"));
    struct Case {
        const char* args;
        bool ok;
        // On failure this is the error text; on success the command answers JSON null.
        std::string answer;
    } cases[] = {
        {R"({"sessionId":""})", false, "session_id must not be empty"},
        {R"({"sessionId":"R1"})", true, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::shared_ptr<tv::test::CommandAnswer> a;
        ASSERT_TRUE(host.dispatch(d, "delete_session_files", c.args, a));
        // The answer is read only after waiting for it.
        a->wait();
        EXPECT_EQ(a->ok(), c.ok);
        EXPECT_EQ(a->text(), c.answer);
    }
    EXPECT_FALSE(fs::exists(temp / "R1-2-tab.webm"));
    EXPECT_TRUE(fs::exists(temp / "R1-1-2-tab.webm"));
}

// A system-audio capture writes its file until its stop has finished it: the
// session's files stay while the slot holds the capture, other sessions' go.
TEST(SessionFilesRoute, LiveSystemAudioCaptureKeepsTheSessionsFiles) {
    tv::test::TempDir tmp("tvcleanlive");
    tv::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
    const fs::path temp = tv::platform::private_temp_dir();
    tv::test::CommandHost host;
    tv::app::register_mic_state(host.states);
    tv::app::register_audio_state(host.states);
    tv::app::Dispatcher d;
    tv::app::bind_upload_commands(d);
    // Folds success and text into one string, so one comparison checks both. The session is pasted
    // into the JSON unescaped, so only plain ids may be passed.
    auto delete_files = [&](const std::string& session) {
        std::shared_ptr<tv::test::CommandAnswer> a;
        EXPECT_TRUE(host.dispatch(d, "delete_session_files", R"({"sessionId":")" + session + "\"}", a));
        a->wait();
        return (a->ok() ? "ok " : "error ") + a->text();
    };

    // The same state object the dispatched command consults, which is why a capture started
    // directly here blocks the deletion.
    auto& audio = *host.states.find<tv::audio::AudioState>();
    tv::platform::screen_capture::FakeBackend backend;
    auto started = tv::audio::start_capture(audio, backend, "c1", "L1", nullptr, nullptr);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(tv::audio::to_json(*started)["kind"], "legacyLive");
    const fs::path live = temp / "L1-1-tab.webm";
    ASSERT_TRUE(fs::exists(live));
    std::vector<float> tone(480);
    // A sine with a period of 48 samples at half amplitude: each 480-sample block holds ten whole
    // cycles, so repeated blocks join without a jump.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * i / 48.0));
    // Delivers 50 * 480 = 24,000 samples before the stop, whose result must later probe as valid.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(backend.last_stream()->deliver(tone));
    // Not the file being captured, yet it must stay as well: the refusal covers the whole session.
    touch(temp / "L1-tab.webm");
    touch(temp / "L2-1-tab.webm");

    EXPECT_EQ(delete_files("L1"),
              "error System audio of session L1 is still being recorded; stop it before removing its files");
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(temp / "L1-tab.webm"));
    EXPECT_EQ(delete_files("L2"), "ok null");
    EXPECT_FALSE(fs::exists(temp / "L2-1-tab.webm"));

    // Uses the id "c1" given to start_capture. Stopping finishes the file but leaves it in place,
    // and from then on the same deletion succeeds.
    auto stopped = tv::audio::stop_capture(audio, {"c1", 1});
    ASSERT_TRUE(stopped) << stopped.error();
    auto result = tv::audio::to_json(*stopped)["result"];
    EXPECT_EQ(result["probe"]["kind"], "valid") << result.dump();
    EXPECT_EQ(result["path"], live.string());
    EXPECT_TRUE(fs::exists(live));

    EXPECT_EQ(delete_files("L1"), "ok null");
    EXPECT_FALSE(fs::exists(live));
    EXPECT_FALSE(fs::exists(temp / "L1-tab.webm"));
}

}  // namespace
