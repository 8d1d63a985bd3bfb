/*
 * Checks which recording files the upload code agrees to open and how it sends a session's tab and
 * microphone tracks to a scripted test service. Seeded files go into the private temporary folder,
 * start_upload asks the service for an upload URL and PUTs the file there, and the stored object
 * is compared with its source. Progress is judged by the events a recording app collects, so their
 * order matters as much as the returned result. The service's request log keeps growing during a
 * test, so the looping tests compare counts taken before and after each call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "fixture.hpp"
#include "platform/paths.hpp"
#include "support/hostile_http.hpp"
#include "upload/track_upload.hpp"

namespace {
namespace fs = std::filesystem;
using tv::dev_service::Route;
using tv::dev_service::ScriptedAnswer;

fs::path temp_dir() { return tv::platform::private_temp_dir(); }
fs::path recordings_dir() {
    fs::path d = temp_dir() / "tollivance-recordings";
    tv::platform::ensure_private_dir(d);
    return d;
}

// The seed fixes the contents, so tracks made with different seeds differ and a swapped track
// shows up when compared. An existing file is truncated first, and a size of 0 leaves it empty.
fs::path make_file(const fs::path& p, size_t bytes, uint32_t seed = 1) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    std::mt19937 rng(seed);
    std::vector<char> block(1 << 16);
    while (bytes > 0) {
        for (auto& c : block) c = static_cast<char>(rng());
        // The last write is cut to what remains: 7000 bytes take one pass that writes 7000 of the
        // 65536 generated bytes, and `bytes` lands exactly on 0 instead of wrapping below it.
        size_t n = std::min(bytes, block.size());
        f.write(block.data(), static_cast<std::streamsize>(n));
        bytes -= n;
    }
    return p;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        // Unequal counts mean unequal lengths, found before the stale tail of a buffer could be
        // compared. Two files of 7000 bytes give 7000 and 7000, then 0 and 0, which ends the loop
        // as equal.
        if (fa.gcount() != fb.gcount()) return false;
        if (fa.gcount() == 0) return true;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    }
}

TEST(SessionRecordings, OnlyThisSessionsArtifactsOpen) {
    const std::string sid = "5f0c8a4e-1b2d-4c3e-9f00-aa11bb22cc33";
    fs::path tab = make_file(temp_dir() / (sid + "-7-tab.webm"), 10);
    fs::path mic = make_file(recordings_dir() / (sid + "-mic-3.webm"), 10);
    fs::path first_mic = make_file(recordings_dir() / (sid + "-mic-0.webm"), 10);
    fs::path other = make_file(temp_dir() / "other-1-tab.webm", 10);
    fs::path link = temp_dir() / (sid + "-8-tab.webm");
    // The names are fixed and a failed ASSERT leaves the test before its cleanup, so an entry from
    // an earlier run may still be here; create_symlink and mkfifo both fail on an existing name.
    fs::remove(link);
    fs::create_symlink(tab, link);
    // No process writes to this FIFO, so an ordinary blocking open for reading would hang here
    // instead of returning the expected error.
    fs::path fifo = temp_dir() / (sid + "-9-tab.webm");
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path dir = temp_dir() / (sid + "-10-tab.webm");
    fs::create_directories(dir);
    // These two really exist, so refusing them shows the name and folder rules at work, not a
    // failed open.
    make_file(temp_dir() / (sid + "-01-tab.webm"), 1);
    make_file(recordings_dir() / (sid + "-1-tab.webm"), 1);
    const std::string refused = "not a recording of this session";
    struct Case {
        const char* name;
        std::string session;
        std::string path;
        bool tab;
        std::string error;  // "" = opens
    };
    // Two kinds of failure are kept apart: a wrong session, name or folder gives the one refusal
    // text, while a fitting path that cannot be used gives the reason found on opening it. The
    // missing `-99-` file shows the order: it passes the name rules and then fails with the
    // system's own message. The link points at a recording that opens under its own name, so only
    // being a link rules it out.
    const Case cases[] = {
        {"tab artifact", sid, tab.string(), true, ""},
        {"mic artifact", sid, mic.string(), false, ""},
        {"first mic recording of the launch", sid, first_mic.string(), false, ""},
        {"mic number with a letter", sid, (recordings_dir() / (sid + "-mic-0a.webm")).string(), false, refused},
        {"mic artifact given as tab", sid, mic.string(), true, refused},
        {"tab artifact given as mic", sid, tab.string(), false, refused},
        {"another session's file", sid, other.string(), true, refused},
        {"a prefix of the session", "5f0c8a4e", tab.string(), true, refused},
        {"invalid session identifier", "../x", tab.string(), true, refused},
        {"relative path", sid, sid + "-7-tab.webm", true, refused},
        {"outside the temporary folder", sid, "/etc/" + sid + "-7-tab.webm", true, refused},
        {"epoch with a leading zero", sid, (temp_dir() / (sid + "-01-tab.webm")).string(), true, refused},
        {"tab name in the recordings folder", sid, (recordings_dir() / (sid + "-1-tab.webm")).string(), true, refused},
        {"a link in the file's place", sid, link.string(), true, "Too many levels of symbolic links"},
        {"a FIFO", sid, fifo.string(), true, "not a regular file"},
        {"a folder", sid, dir.string(), true, "not a regular file"},
        {"missing file", sid, (temp_dir() / (sid + "-99-tab.webm")).string(), true, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tv::upload::open_session_recording(c.session, c.path, c.tab);
        if (c.error.empty()) {
            // On success the result is an open descriptor that the caller owns, hence the close
            // after this check.
            ASSERT_TRUE(r.has_value()) << r.error();
            ::close(*r);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
    for (const auto& p : {tab, mic, first_mic, other, link, fifo, dir, temp_dir() / (sid + "-01-tab.webm"),
                          recordings_dir() / (sid + "-1-tab.webm")}) {
        fs::remove(p);
    }
}

// The temporary folder named through a symbolic link: the page hands back the
// microphone's canonical path and the system-audio path as written.
struct LinkedTemporaryFolder {
    // Declared first because the other paths are built from it, and destroyed last, after the
    // TMPDIR override has ended.
    tv::test::TempDir root{"tvuplink"};
    fs::path real = root / "real";
    fs::path link = root / "link";
    std::unique_ptr<tv::test::ScopedEnv> tmpdir;
    LinkedTemporaryFolder() {
        fs::create_directory(real);
        fs::create_directory_symlink(real, link);
        tmpdir = std::make_unique<tv::test::ScopedEnv>("TMPDIR", link.c_str());
    }
};

TEST(SessionRecordings, TemporaryFolderReachedThroughALink) {
    LinkedTemporaryFolder tmp;
    const std::string sid = "linked";
    fs::path tab = make_file(temp_dir() / (sid + "-1-tab.webm"), 10);
    fs::path mic = make_file(recordings_dir() / (sid + "-mic-0.webm"), 10);
    // Both checks guard the setup: if temp_dir() resolved the link by itself, the two spellings
    // below would be the same and the test would prove nothing.
    ASSERT_TRUE(tab.string().starts_with(tmp.link.string()));
    ASSERT_NE(fs::canonical(mic), mic);
    const std::pair<fs::path, bool> opens[] = {
        {tab, true}, {fs::canonical(tab), true}, {mic, false}, {fs::canonical(mic), false}};
    for (const auto& [path, is_tab] : opens) {
        SCOPED_TRACE(path.string());
        auto r = tv::upload::open_session_recording(sid, path.string(), is_tab);
        ASSERT_TRUE(r.has_value()) << r.error();
        ::close(*r);
    }
    // A recordings folder that is itself a link leads elsewhere: refused.
    tv::test::TempDir elsewhere("tvupelse");
    // The file's name fits the session, so the refusal below comes from the folder being a link.
    // The rename frees the folder's name for that link, and the path is then spelled out because
    // recordings_dir() would run ensure_private_dir on it.
    make_file(elsewhere / (sid + "-mic-1.webm"), 10);
    fs::rename(recordings_dir(), temp_dir() / "moved");
    fs::create_directory_symlink(elsewhere.path(), temp_dir() / "tollivance-recordings");
    auto r = tv::upload::open_session_recording(
        sid, (temp_dir() / "tollivance-recordings" / (sid + "-mic-1.webm")).string(), false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "not a recording of this session");
}

// The first microphone recording of a launch, named as the microphone names it,
// through a temporary folder reached by a link: both tracks arrive.
struct FirstRecordingUpload : tv::test::ServiceFixture {
    LinkedTemporaryFolder tmp;
};

TEST_F(FirstRecordingUpload, BothTracksArrive) {
    const std::string sid = "first";
    // Size and seed differ between the tracks, so storing one under the other's key fails the
    // comparison. The tab path stays as written and the microphone path is canonical, the mix
    // described above.
    fs::path tab = make_file(temp_dir() / (sid + "-1-tab.webm"), 3000, 4);
    fs::path mic = fs::canonical(make_file(recordings_dir() / (sid + "-mic-0.webm"), 4000, 5));
    auto r = tv::upload::start_upload(app, {sid, tab.string(), mic.string(), false});
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE((*r)["tab_r2_key"].is_string()) << r->dump();
    ASSERT_TRUE((*r)["mic_r2_key"].is_string()) << r->dump();
    for (const auto& [key, file] : {std::pair{(*r)["tab_r2_key"].get<std::string>(), tab},
                                    std::pair{(*r)["mic_r2_key"].get<std::string>(), mic}}) {
        auto stored = service.stored_object(key);
        ASSERT_TRUE(stored.has_value()) << key;
        EXPECT_TRUE(same_bytes(*stored, file)) << key;
    }
    EXPECT_EQ(steps().size(), 3u);  // uploading_tab, uploading_mic, upload_complete: no "error"
}

struct TrackUpload : tv::test::ServiceFixture {
    std::string sid = "sess-" + std::to_string(::getpid());
    fs::path tab = make_file(temp_dir() / (sid + "-1-tab.webm"), 5000, 2);
    fs::path mic = make_file(recordings_dir() / (sid + "-mic-1.webm"), 7000, 3);
    // Never created: its name fits the session, so it gets as far as the open and fails there. The
    // foreign files do exist and are refused by name.
    fs::path missing_mic = recordings_dir() / (sid + "-mic-2.webm");
    fs::path foreign_tab = make_file(temp_dir() / "someone-else-1-tab.webm", 10);
    fs::path foreign_mic = make_file(recordings_dir() / "someone-else-mic-0.webm", 10);
    void TearDown() override {
        ServiceFixture::TearDown();
        for (const auto& p : {tab, mic, foreign_tab, foreign_mic}) fs::remove(p);
    }
};

TEST_F(TrackUpload, EventSequences) {
    struct Case {
        const char* name;
        bool silent;
        // No value means the track was not offered at all, which is a different case from a path
        // that fails to open.
        std::optional<fs::path> tab, mic;
        std::vector<std::string> steps;  // the "step" of each event, "error:" with its detail's start
        std::string outcome;             // "tab+mic", "tab", "mic", or the error text's start
    };
    const std::string open_tab_err = "error:Tab audio upload failed: Failed to open file " + foreign_tab.string() +
                                     ": not a recording of this session";
    const std::string open_mic_err =
        "error:Mic audio upload failed: Failed to open file " + missing_mic.string() + ": No such file or directory";
    const std::string refused_mic_err = "error:Mic audio upload failed: Failed to open file " + foreign_mic.string() +
                                        ": not a recording of this session";
    // The order is the rule under test. Normally the tab goes first, and one track may fail while
    // the other still completes. With a silent tab the microphone goes first: if it fails, the tab
    // is never tried and the microphone's own error is returned, so `silent, mic fails` ends after
    // two events. If the tab then fails, the upload still completes with the microphone alone. A
    // lone microphone that fails gives `Both uploads failed`, although just one track was offered.
    const Case cases[] = {
        {"no paths", false, std::nullopt, std::nullopt, {}, "Both uploads failed"},
        {"silent tab alone",
         true,
         tab,
         std::nullopt,
         {},
         "A silent tutor track can't be uploaded without microphone audio"},
        {"silent, mic alone", true, std::nullopt, mic, {"uploading_mic", "upload_complete"}, "mic"},
        {"both", false, tab, mic, {"uploading_tab", "uploading_mic", "upload_complete"}, "tab+mic"},
        {"silent, both: mic first", true, tab, mic, {"uploading_mic", "uploading_tab", "upload_complete"}, "tab+mic"},
        {"silent, mic fails",
         true,
         tab,
         missing_mic,
         {"uploading_mic", open_mic_err},
         "Mic audio upload failed: Failed to open file " + missing_mic.string() + ": No such file or directory"},
        {"silent, tab fails",
         true,
         foreign_tab,
         mic,
         {"uploading_mic", "uploading_tab", open_tab_err, "upload_complete"},
         "mic"},
        {"tab fails, mic arrives",
         false,
         foreign_tab,
         mic,
         {"uploading_tab", open_tab_err, "uploading_mic", "upload_complete"},
         "mic"},
        {"mic refused, tab arrives",
         false,
         tab,
         foreign_mic,
         {"uploading_tab", "uploading_mic", refused_mic_err, "upload_complete"},
         "tab"},
        {"both fail",
         false,
         foreign_tab,
         missing_mic,
         {"uploading_tab", open_tab_err, "uploading_mic", open_mic_err},
         "Both uploads failed"},
        {"silent, mic alone fails",
         true,
         std::nullopt,
         missing_mic,
         {"uploading_mic", open_mic_err},
         "Both uploads failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new app for each case keeps its events separate; the service is shared, so its
        // presigns are counted from here.
        tv::framework::testing::RecordingApp local;
        tv::upload::StartUploadArgs args{sid, std::nullopt, std::nullopt, c.silent};
        if (c.tab) args.tab_path = c.tab->string();
        if (c.mic) args.mic_path = c.mic->string();
        size_t presigns_before = service.requests(Route::presign).size();
        auto r = tv::upload::start_upload(local, args);
        std::vector<std::string> got;
        std::optional<tv::platform::json> complete;
        for (const auto& e : local.events()) {
            auto j = tv::platform::json::parse(e.payload);
            std::string step = j["step"];
            if (step == "error") step += ":" + j["detail"].get<std::string>();
            if (step == "upload_complete") complete = j;
            got.push_back(step);
        }
        EXPECT_EQ(got, c.steps);
        if (c.outcome == "tab+mic" || c.outcome == "tab" || c.outcome == "mic") {
            ASSERT_TRUE(r.has_value()) << r.error();
            const bool with_tab = c.outcome != "mic", with_mic = c.outcome != "tab";
            // A track that did not arrive has no string in the result, while the event must leave
            // its field out entirely.
            EXPECT_EQ((*r)["tab_r2_key"].is_string(), with_tab);
            EXPECT_EQ((*r)["mic_r2_key"].is_string(), with_mic);
            ASSERT_TRUE(complete.has_value());
            EXPECT_EQ(complete->contains("tabR2Key"), with_tab);
            EXPECT_EQ(complete->contains("micR2Key"), with_mic);
            if (with_mic) {
                EXPECT_EQ((*complete)["micR2Key"], (*r)["mic_r2_key"]);
                auto stored = service.stored_object((*r)["mic_r2_key"].get<std::string>());
                ASSERT_TRUE(stored.has_value());
                EXPECT_TRUE(same_bytes(*stored, mic));
            }
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().starts_with(c.outcome)) << r.error();
        }
        if (c.steps.empty()) {
            EXPECT_EQ(service.requests(Route::presign).size(), presigns_before);
        }
    }
}

TEST_F(TrackUpload, AttemptsAndFailures) {
    struct Case {
        const char* name;
        // Answers are used up in order, one per request; once the list is empty the service
        // answers normally, so one refused PUT is followed by an accepted one.
        std::vector<ScriptedAnswer> presign, put;
        std::string outcome;  // "ok" or the error text in the "error" step's detail
        size_t presigns, puts;
    };
    // An error status allows up to three attempts, and the body of the last one ends up in the
    // message. A refused PUT starts over with a new presign: one 403 costs 2 presigns and 2 PUTs,
    // three refusals cost 3 and 3. An unreadable presign answer, a dropped one or an unacceptable
    // URL ends the track after a single presign, with no PUT sent.
    const Case cases[] = {
        {"presign refused three times",
         {{.status = 500, .body = "one"}, {.status = 500, .body = "two"}, {.status = 500, .body = "three"}},
         {},
         "Mic audio upload failed: Presign failed (HTTP 500 Internal Server Error): three",
         3,
         0},
        {"PUT refused once, then accepted", {}, {{.status = 403, .body = "<Error>expired</Error>"}}, "ok", 2, 2},
        {"PUT refused three times",
         {},
         {{.status = 403, .body = "a"}, {.status = 403, .body = "b"}, {.status = 503, .body = "c"}},
         "Mic audio upload failed: PUT failed (HTTP 503 Service Unavailable, attempt 3): c",
         3,
         3},
        {"presign answer without key",
         {{.status = 200, .body = R"({"url":"http://127.0.0.1:1/x"})"}},
         {},
         "Mic audio upload failed: Failed to parse presign response: missing field `key` in struct PresignResponse",
         1,
         0},
        {"presign answer not JSON",
         {{.status = 200, .body = "<html>"}},
         {},
         "Mic audio upload failed: Failed to parse presign response: ",
         1,
         0},
        {"plain http URL off this machine",
         {{.status = 200, .body = R"({"url":"http://storage.example.test/x","key":"k"})"}},
         {},
         "Mic audio upload failed: PUT upload failed (attempt 1): the upload URL is neither https nor a loopback "
         "address",
         1,
         0},
        {"presign connection dropped",
         {{.status = 200, .body = R"({"url":"x","key":"k"})", .drop = true}},
         {},
         "Mic audio upload failed: Failed to parse presign response: ",
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Marks where this case's requests begin in the growing logs; the loops at the end start
        // from here and so check every attempt, retries included.
        size_t p0 = service.requests(Route::presign).size(), u0 = service.requests(Route::put).size();
        service.script(Route::presign, c.presign);
        service.script(Route::put, c.put);
        tv::framework::testing::RecordingApp local;
        auto r = tv::upload::start_upload(local, {sid, std::nullopt, mic.string(), false});
        auto presigns = service.requests(Route::presign);
        auto puts = service.requests(Route::put);
        EXPECT_EQ(presigns.size() - p0, c.presigns);
        EXPECT_EQ(puts.size() - u0, c.puts);
        if (c.outcome == "ok") {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_TRUE(service.stored_object((*r)["mic_r2_key"].get<std::string>()).has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "Both uploads failed");
            auto ev = local.events();
            ASSERT_EQ(ev.size(), 2u);
            auto detail = tv::platform::json::parse(ev[1].payload)["detail"].get<std::string>();
            EXPECT_TRUE(detail.starts_with(c.outcome)) << detail;
        }
        for (size_t i = p0; i < presigns.size(); ++i) {
            EXPECT_EQ(presigns[i].authorization, "Bearer " + token);
            // Compared as text, so key order and spacing count too. 7000 is the size of the
            // microphone file, and the PUT's Content-Length must match the size declared here.
            EXPECT_EQ(presigns[i].body,
                      R"({"contentType":"audio/webm;codecs=opus","declaredSize":7000,"fileType":"mic","sessionId":")" +
                          sid + "\"}");
        }
        for (size_t i = u0; i < puts.size(); ++i) {
            // The bearer token belongs to the presign call alone; the PUT must not carry it to the
            // storage URL.
            EXPECT_TRUE(puts[i].authorization.empty());
            EXPECT_EQ(puts[i].content_type, "audio/webm;codecs=opus");
            EXPECT_EQ(puts[i].content_length, 7000u);
        }
    }
}

TEST_F(TrackUpload, UnreachableServiceAndMissingCredentials) {
    {
        // Nothing is expected to listen on port 1, so the connection fails. The block ends the
        // override before the second half runs.
        tv::test::ScopedEnv closed("TOLLIVANCE_API_URL", "http://127.0.0.1:1");
        auto r = tv::upload::start_upload(app, {sid, std::nullopt, mic.string(), false});
        EXPECT_EQ(r.error(), "Both uploads failed");
        auto ev = app.events();
        ASSERT_EQ(ev.size(), 2u);
        auto detail = tv::platform::json::parse(ev[1].payload)["detail"].get<std::string>();
        EXPECT_TRUE(detail.starts_with("Mic audio upload failed: Presign request failed (attempt 1): ")) << detail;
    }
    ASSERT_TRUE(tv::auth::delete_credentials());
    tv::framework::testing::RecordingApp local;
    EXPECT_EQ(tv::upload::start_upload(local, {sid, tab.string(), mic.string(), false}).error(), "Not authenticated");
    EXPECT_TRUE(local.events().empty());
}

// A service that drips its presign answer cannot hold the upload: the presign
// call has an overall limit.
TEST_F(TrackUpload, DrippingPresignEndsAtItsLimit) {
    // Declares 4096 bytes but sends at most 601, one each 100 ms for up to a minute. Because bytes
    // keep coming, a limit on idle time would not end the call; the overall limit of one second
    // set below does. A space after `{` keeps the JSON a valid beginning, and a failed send ends
    // the loop once the client has gone.
    tv::test::HostileHttp drip([](int fd, const std::function<bool()>& stopping) {
        if (!tv::test::HostileHttp::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n{")) return;
        for (int i = 0; i < 600 && !stopping(); ++i) {
            if (!tv::test::HostileHttp::send_all(fd, " ")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    tv::test::ScopedEnv base("TOLLIVANCE_API_URL", drip.base_url().c_str());
    tv::upload::UploadOptions opt;
    opt.presign_limits.total = std::chrono::seconds(1);
    auto r = tv::upload::start_upload(app, {sid, std::nullopt, mic.string(), false}, opt);
    EXPECT_EQ(r.error(), "Both uploads failed");
    auto ev = app.events();
    ASSERT_EQ(ev.size(), 2u);
    auto detail = tv::platform::json::parse(ev[1].payload)["detail"].get<std::string>();
    // The status line has already arrived, so the limit strikes while the body is read and is
    // reported as a parse failure.
    EXPECT_NE(detail.find("Failed to parse presign response: "), std::string::npos) << detail;
    EXPECT_NE(detail.find("imed out"), std::string::npos) << detail;
}

TEST_F(TrackUpload, LargestRecordingArrivesWhole) {
    const size_t size = 134217728;
    fs::path big = make_file(temp_dir() / (sid + "-2-tab.webm"), size, 9);
    auto r = tv::upload::start_upload(app, {sid, big.string(), std::nullopt, false});
    ASSERT_TRUE(r.has_value()) << r.error();
    auto puts = service.requests(Route::put);
    // One PUT for all 134217728 bytes (128 MiB) shows that the recording is neither split nor sent
    // again.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].content_length, size);
    EXPECT_EQ(puts[0].status, 200);
    auto stored = service.stored_object((*r)["tab_r2_key"].get<std::string>());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(fs::file_size(*stored), size);
    EXPECT_TRUE(same_bytes(*stored, big));
    // TearDown does not know these two, and each takes 128 MiB.
    fs::remove(big);
    fs::remove(*stored);
}

}  // namespace
