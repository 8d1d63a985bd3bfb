#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "fixture.hpp"
#include "support/loopback.hpp"
#include "upload/session_creation.hpp"

namespace {
using namespace std::chrono_literals;
using tv::dev_service::Route;
using tv::dev_service::ScriptedAnswer;
using tv::upload::UploadedTrackMetadata;

TEST(TrackCheck, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    using M = UploadedTrackMetadata;
    auto none = [](const char* n) { return M{n, std::nullopt, std::nullopt, std::nullopt, false}; };
    auto up = [](const char* n, double d, uint64_t b, std::string key = "k") { return M{n, key, d, b, true}; };
    struct Case {
        const char* name;
        M tab, mic;
        std::variant<uint64_t, std::string> expected;
    };
    M keyless_listed = none("tab");
    keyless_listed.participating = true;
    M key_not_listed = up("mic", 1, 1);
    key_not_listed.participating = false;
    M null_bytes = up("mic", 1, 1);
    null_bytes.bytes.reset();
    const Case cases[] = {
        {"only mic", none("tab"), up("mic", 10.4, 5), uint64_t{10}},
        {"tab 9.6 and mic 10.4", up("tab", 9.6, 5), up("mic", 10.4, 5), uint64_t{10}},
        {"a half rounds up", up("tab", 2.5, 5), none("mic"), uint64_t{3}},
        {"0.3 s gives 0", up("tab", 0.3, 5), none("mic"), uint64_t{0}},
        {"limits pass", up("tab", 10800, 134217728), up("mic", 5e-324, 1), uint64_t{10800}},
        {"key with blanks around passes", up("tab", 1, 1, " k "), none("mic"), uint64_t{1}},
        {"listed without key", keyless_listed, up("mic", 1, 1),
         std::string("tab upload key, metrics, and participation are inconsistent")},
        {"key not listed", none("tab"), key_not_listed,
         std::string("mic upload key, metrics, and participation are inconsistent")},
        {"key with null bytes", none("tab"), null_bytes,
         std::string("mic upload key, metrics, and participation are inconsistent")},
        {"blank key", up("tab", 1, 1, "   "), none("mic"), std::string("tab upload key is empty")},
        {"key of Unicode spaces", up("tab", 1, 1, "\u3000\u00A0"), none("mic"), std::string("tab upload key is empty")},
        {"duration above", up("tab", 10800.001, 1), none("mic"),
         std::string("tab duration is outside the supported recording range")},
        {"duration zero", none("tab"), up("mic", 0.0, 1),
         std::string("mic duration is outside the supported recording range")},
        {"duration negative zero", up("tab", -0.0, 1), none("mic"),
         std::string("tab duration is outside the supported recording range")},
        {"duration infinite", up("tab", inf, 1), none("mic"),
         std::string("tab duration is outside the supported recording range")},
        {"duration NaN", up("tab", std::nan(""), 1), none("mic"),
         std::string("tab duration is outside the supported recording range")},
        {"bytes zero", up("tab", 1, 0), none("mic"), std::string("tab bytes are outside the supported artifact range")},
        {"bytes above", none("tab"), up("mic", 1, 134217729),
         std::string("mic bytes are outside the supported artifact range")},
        {"both wrong names tab", up("tab", 1, 0), up("mic", 0, 1),
         std::string("tab bytes are outside the supported artifact range")},
        {"no track", none("tab"), none("mic"), std::string("at least one uploaded track is required")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tv::upload::validate_uploaded_track_metadata(c.tab, c.mic);
        if (std::holds_alternative<uint64_t>(c.expected)) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, std::get<uint64_t>(c.expected));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), std::get<std::string>(c.expected));
        }
    }
}

tv::upload::CreateSessionArgs mic_only_args() {
    tv::upload::CreateSessionArgs a;
    a.session_id = "attempt-1";
    a.started_at = "2026-12-17T10:00:00Z";
    a.mic.r2_key = "recordings/attempt-1/mic.webm";
    a.target_language = "es";
    a.session_title = "";
    a.participating_streams = {"mic"};
    a.mic.duration_secs = 61.5;
    a.mic.bytes = 4096;
    a.system_audio = tv::platform::json::parse(R"({"disposition":"stoppedBeforeStart","compatibility":"macosLegacyF1",
        "firstPacketObserved":null,"lossReason":"stopBeforeStart","uploadable":false})");
    return a;
}

using SessionCreation = tv::test::ServiceFixture;

TEST_F(SessionCreation, PayloadEventsAndIdempotentService) {
    auto id = tv::upload::create_session(app, mic_only_args());
    ASSERT_TRUE(id.has_value()) << id.error();
    auto reqs = service.requests(Route::sessions);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].status, 201);
    EXPECT_EQ(reqs[0].authorization, "Bearer " + token);
    EXPECT_EQ(reqs[0].content_type, "application/json");
    EXPECT_EQ(
        reqs[0].body,
        R"({"startedAt":"2026-12-17T10:00:00Z","tabAudioR2Key":null,"micAudioR2Key":"recordings/attempt-1/mic.webm",)"
        R"("targetLanguage":"es","tutorName":null,"sessionTitle":"","sessionType":"tutor","recordingSource":"desktop_app",)"
        R"("recordingAttemptId":"attempt-1","durationSeconds":62,"languageCheckMode":"desktop_confirmation",)"
        R"("recorderMetadata":{"appVersion":"2.4.10","micBytes":4096,"micDurationSecs":61.5,"os":"macos",)"
        R"("participatingStreams":["mic"],"systemAudio":{"bytes":null,"compatibility":"macosLegacyF1",)"
        R"("disposition":"stoppedBeforeStart","durationSecs":null,"firstPacketObserved":null,)"
        R"("lossReason":"stopBeforeStart","uploadable":false},"tabBytes":null,"tabDurationSecs":null}})");
    EXPECT_EQ(steps(), (std::vector<std::string>{R"({"step":"creating_session"})",
                                                 R"({"step":"done","detail":")" + *id + "\"}"}));
    // The service keys sessions on the recording attempt: a retry of the save gets the same session.
    auto again = tv::upload::create_session(app, mic_only_args());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *id);
}

TEST_F(SessionCreation, RetryRules) {
    struct Case {
        const char* name;
        std::vector<ScriptedAnswer> script;
        std::optional<std::string> error;  // nullopt: created
        size_t requests;
    };
    const std::string json_type = "application/json";
    const Case cases[] = {
        {"503 then created", {{.status = 503, .body = "busy"}}, std::nullopt, 2},
        {"503 twice",
         {{.status = 503, .body = "first"}, {.status = 503, .body = "second"}},
         "Session creation failed (HTTP 503 Service Unavailable): second",
         2},
        {"401 at once",
         {{.status = 401, .body = "bad token"}},
         "Session creation failed (HTTP 401 Unauthorized): bad token",
         1},
        {"501 is not retried",
         {{.status = 501, .body = ""}},
         "Session creation failed (HTTP 501 Not Implemented): ",
         1},
        {"2xx without id twice",
         {{.status = 200, .body = R"({"ok":true})"}, {.status = 201, .body = R"({"status":"x"})"}},
         "Failed to parse session response: missing field `id` in struct CreateSessionResponse",
         2},
        {"2xx without id, then created", {{.status = 200, .body = "{}"}}, std::nullopt, 2},
        {"dropped answer twice",
         {{.status = 500, .body = "x", .drop = true}, {.status = 500, .body = "x", .drop = true}},
         "Session creation failed (HTTP 500 Internal Server Error): ",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = service.requests(Route::sessions).size();
        tv::framework::testing::RecordingApp local;
        service.script(Route::sessions, c.script);
        auto args = mic_only_args();
        args.session_id = std::string("attempt-") + std::to_string(before);
        auto r = tv::upload::create_session(local, args);
        EXPECT_EQ(service.requests(Route::sessions).size() - before, c.requests);
        auto ev = local.events();
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
            ASSERT_EQ(ev.size(), 1u);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error();
            ASSERT_EQ(ev.size(), 2u);
        }
        EXPECT_EQ(ev[0].payload, R"({"step":"creating_session"})");
    }
}

TEST_F(SessionCreation, NothingIsSentBeforeTheChecksPass) {
    auto bad = mic_only_args();
    bad.participating_streams = {};
    EXPECT_EQ(tv::upload::create_session(app, bad).error(),
              "mic upload key, metrics, and participation are inconsistent");
    ASSERT_TRUE(tv::auth::delete_credentials());
    EXPECT_EQ(tv::upload::create_session(app, mic_only_args()).error(), "Not authenticated");
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(service.requests(Route::sessions).empty());
}

TEST_F(SessionCreation, StallsHitTheTimeLimits) {
    tv::upload::SessionOptions opt;
    opt.limits.connect = 300ms;
    opt.limits.total = 400ms;
    // A service that answers too late, twice.
    service.script(Route::sessions, {{.status = 201, .body = R"({"id":"late"})", .delay = 3s},
                                     {.status = 201, .body = R"({"id":"late"})", .delay = 3s}});
    auto r = tv::upload::create_session(app, mic_only_args(), opt);
    EXPECT_EQ(r.error(), "Session creation request timed out after 2 attempts");

    // A listener whose queue is full: connecting never completes.
    auto [s, port] = tv::test::listen_loopback(0);
    ASSERT_GE(s, 0);
    const sockaddr_in a = tv::test::loopback_address(port);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    tv::test::ScopedEnv full("TOLLIVANCE_API_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str());
    auto r2 = tv::upload::create_session(app, mic_only_args(), opt);
    EXPECT_EQ(r2.error(), "Session creation request timed out after 2 attempts");
    for (int c : fillers) ::close(c);
    ::close(s);

    tv::test::ScopedEnv closed("TOLLIVANCE_API_URL", "http://127.0.0.1:1");
    auto r3 = tv::upload::create_session(app, mic_only_args(), opt);
    EXPECT_TRUE(r3.error().starts_with("Session creation request failed: ")) << r3.error();
}

}  // namespace
