// The local service stands in for the real one in the sign-in and upload tests:
// it must refuse what the real one refuses, or those tests prove nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <fstream>

#include "auth/http_client.hpp"
#include "auth/pkce.hpp"
#include "dev_service.hpp"
#include "support/temp_dir.hpp"

namespace {
using tv::dev_service::DevService;
using nlohmann::json;

std::string presign_body(uint64_t size, const char* type = "audio/webm;codecs=opus", const char* file = "tab") {
    return json{{"contentType", type}, {"declaredSize", size}, {"fileType", file}, {"sessionId", "s-1"}}.dump();
}

TEST(DevService, PresignAndStorageRefuseWhatDoesNotMatch) {
    DevService svc;
    ASSERT_TRUE(svc.start());
    std::string token = svc.issue_token();
    EXPECT_TRUE(token.starts_with("tvdt_"));
    tv::auth::HttpClient c;
    const std::string presign = svc.base_url() + "/api/upload/presign";
    std::string other = "tvdt_not_issued";
    EXPECT_EQ(c.post_json(presign, presign_body(10))->status, 401);
    EXPECT_EQ(c.post_json(presign, presign_body(10), &other)->status, 401);
    for (const auto& bad : {presign_body(0), presign_body(134217729), presign_body(10, "audio/ogg"),
                            presign_body(10, "audio/webm;codecs=opus", "video"), std::string("{}")}) {
        EXPECT_EQ(c.post_json(presign, bad, &token)->status, 400) << bad;
    }
    auto ok = c.post_json(presign, presign_body(10), &token);
    ASSERT_EQ(ok->status, 200);
    json answer = json::parse(ok->body);
    const std::string url = answer["url"];
    const std::string key = answer["key"];

    tv::test::TempDir dir;
    { std::ofstream(dir / "f", std::ios::binary) << "0123456789X"; }
    auto put = [&](const std::string& u, uint64_t size, const char* type) {
        int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
        auto r = c.put_file(u, fd, size, type);
        ::close(fd);
        return r ? r->status : -1;
    };
    std::string tampered = url;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    EXPECT_EQ(put(tampered, 10, "audio/webm;codecs=opus"), 403);
    EXPECT_EQ(put(url, 10, "audio/webm"), 400);
    EXPECT_EQ(put(url, 11, "audio/webm;codecs=opus"), 400);
    EXPECT_FALSE(svc.stored_object(key).has_value());
    EXPECT_EQ(put(url, 10, "audio/webm;codecs=opus"), 200);
    auto stored = svc.stored_object(key);
    ASSERT_TRUE(stored.has_value());
    std::ifstream f(*stored, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "0123456789");

    DevService expiring({.url_expiry = std::chrono::seconds(-1)});
    ASSERT_TRUE(expiring.start());
    std::string t2 = expiring.issue_token();
    auto old = c.post_json(expiring.base_url() + "/api/upload/presign", presign_body(10), &t2);
    EXPECT_EQ(put(json::parse(old->body)["url"], 10, "audio/webm;codecs=opus"), 403);
}

TEST(DevService, SignInCodesAreSingleUseAndBoundToTheChallenge) {
    DevService svc;
    ASSERT_TRUE(svc.start());
    auto p = tv::auth::generate_pkce();
    httplib::Client browser("127.0.0.1", svc.port());
    EXPECT_EQ(browser.Get("/auth/desktop?port=0&dstate=s&dchallenge=" + p.code_challenge)->status, 400);
    auto r = browser.Get("/auth/desktop?port=4567&dstate=" + p.state + "&dchallenge=" + p.code_challenge);
    ASSERT_EQ(r->status, 302);
    std::string loc = r->get_header_value("Location");
    const std::string prefix = "http://127.0.0.1:4567/callback?code=";
    ASSERT_TRUE(loc.starts_with(prefix)) << loc;
    std::string code = loc.substr(prefix.size(), loc.find('&') - prefix.size());
    EXPECT_EQ(loc.substr(loc.find('&')), "&state=" + p.state);

    tv::auth::HttpClient c;
    const std::string exchange = svc.base_url() + "/api/auth/device/exchange";
    auto other = tv::auth::generate_pkce();
    auto wrong = c.post_json(exchange, json{{"code", code}, {"code_verifier", other.code_verifier}}.dump());
    EXPECT_EQ(wrong->status, 401);
    // The failed try used the code up.
    auto again = c.post_json(exchange, json{{"code", code}, {"code_verifier", p.code_verifier}}.dump());
    EXPECT_EQ(again->status, 401);

    r = browser.Get("/auth/desktop?port=4567&dstate=" + p.state + "&dchallenge=" + p.code_challenge);
    loc = r->get_header_value("Location");
    code = loc.substr(prefix.size(), loc.find('&') - prefix.size());
    auto good = c.post_json(exchange, json{{"code", code}, {"code_verifier", p.code_verifier}}.dump());
    ASSERT_EQ(good->status, 200);
    json body = json::parse(good->body);
    EXPECT_TRUE(body["token"].get<std::string>().starts_with("tvdt_"));
    EXPECT_EQ(body["user"]["email"], "tutor@example.test");
}

TEST(DevService, TelemetryTakesEventsOfSignedInDevicesOnly) {
    DevService svc;
    ASSERT_TRUE(svc.start());
    const std::string token = svc.issue_token(), url = svc.base_url() + "/api/desktop/telemetry";
    tv::auth::HttpClient c;
    const std::string event = json{{"event_type", "update_check_started"}}.dump();
    EXPECT_EQ(c.post_json(url, event)->status, 401);
    EXPECT_EQ(c.post_json(url, "[1]", &token)->status, 400);
    EXPECT_EQ(c.post_json(url, event, &token)->status, 202);
    auto seen = svc.requests(tv::dev_service::Route::telemetry);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].body, event);
    EXPECT_EQ(seen[2].authorization, "Bearer " + token);
}

TEST(DevService, SessionsCheckTypesAndKeepOneSessionPerAttempt) {
    DevService svc;
    ASSERT_TRUE(svc.start());
    std::string token = svc.issue_token();
    tv::auth::HttpClient c;
    const std::string url = svc.base_url() + "/api/sessions";
    json good = {{"startedAt", "t"},           {"tabAudioR2Key", nullptr},      {"micAudioR2Key", "k"},
                 {"targetLanguage", "en"},     {"tutorName", nullptr},          {"sessionTitle", nullptr},
                 {"sessionType", "tutor"},     {"recordingSource", "desktop_app"}, {"recordingAttemptId", "a-1"},
                 {"durationSeconds", 12},      {"languageCheckMode", "desktop_confirmation"},
                 {"recorderMetadata", json::object()}};
    for (const char* k : {"startedAt", "durationSeconds", "recorderMetadata", "recordingAttemptId"}) {
        json bad = good;
        bad[k] = k == std::string("durationSeconds") ? json(-1) : json(true);
        EXPECT_EQ(c.post_json(url, bad.dump(), &token)->status, 400) << k;
    }
    auto first = c.post_json(url, good.dump(), &token);
    auto second = c.post_json(url, good.dump(), &token);
    EXPECT_EQ(first->status, 201);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(json::parse(first->body)["id"], json::parse(second->body)["id"]);
    EXPECT_EQ(c.post_json(url, good.dump())->status, 401);
}

// End-to-end tests read back through these routes what the program stored; an
// ordinary run must not serve them.
TEST(DevService, InspectionRoutesExistOnlyWhenAskedAndReadBackWhatWasStored) {
    tv::test::TempDir dir;
    { std::ofstream(dir / "f", std::ios::binary) << std::string("\x1a\x45\xdf\xa3\0tail", 9); }
    auto store_and_register = [&](DevService& svc) {
        std::string token = svc.issue_token();
        tv::auth::HttpClient c;
        auto presign = c.post_json(svc.base_url() + "/api/upload/presign", presign_body(9), &token);
        json answer = json::parse(presign->body);
        int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(c.put_file(answer["url"], fd, 9, "audio/webm;codecs=opus")->status, 200);
        ::close(fd);
        json session = {{"startedAt", "t"}, {"tabAudioR2Key", answer["key"]}, {"micAudioR2Key", nullptr},
                        {"targetLanguage", "en"}, {"tutorName", nullptr}, {"sessionTitle", nullptr},
                        {"sessionType", "tutor"}, {"recordingSource", "desktop_app"},
                        {"recordingAttemptId", "a-1"}, {"durationSeconds", 1}, {"recorderMetadata", json::object()}};
        auto created = c.post_json(svc.base_url() + "/api/sessions", session.dump(), &token);
        return std::tuple{answer["key"].get<std::string>(), json::parse(created->body)["id"], session};
    };

    DevService plain;
    ASSERT_TRUE(plain.start());
    auto [plain_key, plain_id, plain_session] = store_and_register(plain);
    httplib::Client reader("127.0.0.1", plain.port());
    EXPECT_EQ(reader.Get("/inspect/objects/" + plain_key)->status, 404);
    EXPECT_EQ(reader.Get("/inspect/sessions")->status, 404);

    DevService inspected({.inspect = true});
    ASSERT_TRUE(inspected.start());
    auto [key, id, session] = store_and_register(inspected);
    httplib::Client back("127.0.0.1", inspected.port());
    auto object = back.Get("/inspect/objects/" + key);
    ASSERT_EQ(object->status, 200);
    EXPECT_EQ(object->body, std::string("\x1a\x45\xdf\xa3\0tail", 9));
    EXPECT_EQ(back.Get("/inspect/objects/" + key + "x")->status, 404);
    auto sessions = back.Get("/inspect/sessions");
    ASSERT_EQ(sessions->status, 200);
    EXPECT_EQ(json::parse(sessions->body), json::array({json{{"id", id}, {"payload", session}}}));
}

}  // namespace
