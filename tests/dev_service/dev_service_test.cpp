// The local service stands in for the real one in the sign-in and upload tests:
// it must refuse what the real one refuses, or those tests prove nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>

#include "auth/http_client.hpp"
#include "auth/pkce.hpp"
#include "billing.hpp"
#include "dev_service.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

// Runs the local service inside the test process on a loopback port, drives it over HTTP and
// checks statuses, bodies, headers and what the service reports about itself. Each test starts its
// service before it uses the port or base URL, and most then take a device token from it. Uploads
// go in order: presign, send the file to the returned URL, and where a session is needed, register
// it under the returned key. The billing tests share a fixture: they script the service with a
// patch, act through its routes as the page would, then compare the answers with the service's
// billing report. The last test instead launches the program as a child process and judges it by
// exit status and standard error.
extern char** environ;

namespace {
using nlohmann::json;
using tv::dev_service::DevService;

// The defaults form the one combination these tests expect to be accepted. The later upload has to
// repeat the type and size declared here.
std::string presign_body(uint64_t size, const char* type = "audio/webm;codecs=opus", const char* file = "tab") {
    return json{{"contentType", type}, {"declaredSize", size}, {"fileType", file}, {"sessionId", "s-1"}}.dump();
}

// A session as the program registers it, with the keys of its two recordings.
json session_body(json tab_key, json mic_key, int duration_seconds) {
    // The service accepts "t" as a start time, so the tests rely on the field's type and not on a
    // date format. Passing nullptr for a key keeps the field present with a JSON null, which is
    // how the tests say that a recording is absent.
    return {{"startedAt", "t"},
            {"tabAudioR2Key", std::move(tab_key)},
            {"micAudioR2Key", std::move(mic_key)},
            {"targetLanguage", "en"},
            {"tutorName", nullptr},
            {"sessionTitle", nullptr},
            {"sessionType", "tutor"},
            {"recordingSource", "desktop_app"},
            {"recordingAttemptId", "a-1"},
            {"durationSeconds", duration_seconds},
            {"recorderMetadata", json::object()}};
}

TEST(DevService, PresignAndStorageRefuseWhatDoesNotMatch) {
    DevService svc;
    ASSERT_TRUE(svc.start());
    std::string token = svc.issue_token();
    EXPECT_TRUE(token.starts_with("tvdt_"));
    tv::auth::HttpClient c;
    const std::string presign = svc.base_url() + "/api/upload/presign";
    std::string other = "tvdt_not_issued";
    // The second attempt carries a token with the proper prefix that this service did not issue,
    // so recognising the prefix is not enough to pass.
    EXPECT_EQ(c.post_json(presign, presign_body(10))->status, 401);
    EXPECT_EQ(c.post_json(presign, presign_body(10), &other)->status, 401);
    // The first four bodies each spoil one thing: a size of zero, a size one byte above 134217728
    // (2 to the 27th), another type, another file kind. The last has no fields at all.
    for (const auto& bad : {presign_body(0), presign_body(134217729), presign_body(10, "audio/ogg"),
                            presign_body(10, "audio/webm;codecs=opus", "video"), std::string("{}")}) {
        EXPECT_EQ(c.post_json(presign, bad, &token)->status, 400) << bad;
    }
    auto ok = c.post_json(presign, presign_body(10), &token);
    ASSERT_EQ(ok->status, 200);
    json answer = json::parse(ok->body);
    const std::string url = answer["url"];
    const std::string key = answer["key"];

    // The file gets eleven bytes, one more than the presigned ten. An upload of 11 is therefore
    // refused for its size and not because the file ran short. The temporary stream is destroyed
    // at the end of its statement, which flushes the bytes before anything opens the file.
    tv::test::TempDir dir;
    { std::ofstream(dir / "f", std::ios::binary) << "0123456789X"; }
    // Opens the file anew for each upload, so each starts at offset zero whatever the previous one
    // consumed. The caller keeps the descriptor and closes it. A missing response becomes -1,
    // which equals none of the expected statuses.
    auto put = [&](const std::string& u, uint64_t size, const char* type) {
        int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
        auto r = c.put_file(u, fd, size, type);
        ::close(fd);
        return r ? r->status : -1;
    };
    std::string tampered = url;
    // Picks a replacement that is sure to differ: a URL ending in 0 then ends in 1, and one with
    // another ending then ends in 0.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    EXPECT_EQ(put(tampered, 10, "audio/webm;codecs=opus"), 403);
    // From here the URL is intact but the upload disagrees with what was declared, hence 400 and
    // not 403. Leaving out the codecs parameter already counts as another type.
    EXPECT_EQ(put(url, 10, "audio/webm"), 400);
    EXPECT_EQ(put(url, 11, "audio/webm;codecs=opus"), 400);
    // Has to come before the good upload: it shows that the three refused ones left nothing under
    // the key.
    EXPECT_FALSE(svc.stored_object(key).has_value());
    EXPECT_EQ(put(url, 10, "audio/webm;codecs=opus"), 200);
    auto stored = svc.stored_object(key);
    ASSERT_TRUE(stored.has_value());
    // The stored object is handed out as a file path. Its content ends at 9, without the X, so
    // exactly the ten declared bytes were kept.
    std::ifstream f(*stored, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "0123456789");

    // A negative lifetime makes the URL expired from the moment it is issued, so the test needs no
    // sleep. Type and size match the declaration, which leaves expiry as the reason for the 403.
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
    // This client does not follow redirects by default, so the 302 and its Location stay visible
    // and nothing has to listen on port 4567.
    httplib::Client browser("127.0.0.1", svc.port());
    EXPECT_EQ(browser.Get("/auth/desktop?port=0&dstate=s&dchallenge=" + p.code_challenge)->status, 400);
    auto r = browser.Get("/auth/desktop?port=4567&dstate=" + p.state + "&dchallenge=" + p.code_challenge);
    ASSERT_EQ(r->status, 302);
    std::string loc = r->get_header_value("Location");
    const std::string prefix = "http://127.0.0.1:4567/callback?code=";
    ASSERT_TRUE(loc.starts_with(prefix)) << loc;
    // The code runs from the end of the prefix to the first ampersand. For a location ending in
    // "?code=abc&state=s" this gives "abc", and the remainder compared below is "&state=s".
    std::string code = loc.substr(prefix.size(), loc.find('&') - prefix.size());
    // Comparing the whole remainder also proves that the state comes back unchanged and that
    // nothing follows it.
    EXPECT_EQ(loc.substr(loc.find('&')), "&state=" + p.state);

    tv::auth::HttpClient c;
    const std::string exchange = svc.base_url() + "/api/auth/device/exchange";
    auto other = tv::auth::generate_pkce();
    // The verifier is well formed but belongs to another pair, so it does not fit the challenge
    // the code was issued for.
    auto wrong = c.post_json(exchange, json{{"code", code}, {"code_verifier", other.code_verifier}}.dump());
    EXPECT_EQ(wrong->status, 401);
    // The failed try used the code up.
    auto again = c.post_json(exchange, json{{"code", code}, {"code_verifier", p.code_verifier}}.dump());
    EXPECT_EQ(again->status, 401);

    // The same state and challenge obtain a second code, so the failed exchange spent the code and
    // not the sign-in parameters.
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
    // Valid JSON from a signed-in device, but an array and not an object.
    EXPECT_EQ(c.post_json(url, "[1]", &token)->status, 400);
    EXPECT_EQ(c.post_json(url, event, &token)->status, 202);
    // Refused requests are recorded too, in order of arrival: the 401, the 400, then the accepted
    // event at index 2.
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
    json good = session_body(nullptr, "k", 12);
    // A field that the common session body lacks; the 201 below shows that the service accepts it.
    good["languageCheckMode"] = "desktop_confirmation";
    for (const char* k : {"startedAt", "durationSeconds", "recorderMetadata", "recordingAttemptId"}) {
        json bad = good;
        // Spoils one field of a fresh copy per round. The duration keeps its type but goes below
        // zero, while the others get a boolean where a string or an object belongs. Building a
        // std::string makes the comparison look at the text and not at the pointers.
        bad[k] = k == std::string("durationSeconds") ? json(-1) : json(true);
        EXPECT_EQ(c.post_json(url, bad.dump(), &token)->status, 400) << k;
    }
    // Both posts carry the attempt id "a-1": the first creates the session with 201, the second
    // finds it and answers 200 with the same id. Most of the refused bodies above carried that id
    // as well, so the 201 also shows that they registered nothing.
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
    // The content has a zero byte in fifth place, so its length of 9 is given explicitly here and
    // in the comparison below. Built from the literal alone, the string would stop after four
    // bytes.
    tv::test::TempDir dir;
    { std::ofstream(dir / "f", std::ios::binary) << std::string("\x1a\x45\xdf\xa3\0tail", 9); }
    // Takes a service through the whole chain: presign, upload, then a session that names the
    // returned key. It returns the key, the session id and the session as sent. Running the same
    // chain on both services means that the 404s of the plain one cannot come from having nothing
    // to show.
    auto store_and_register = [&](DevService& svc) {
        std::string token = svc.issue_token();
        tv::auth::HttpClient c;
        auto presign = c.post_json(svc.base_url() + "/api/upload/presign", presign_body(9), &token);
        json answer = json::parse(presign->body);
        int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(c.put_file(answer["url"], fd, 9, "audio/webm;codecs=opus")->status, 200);
        ::close(fd);
        json session = session_body(answer["key"], nullptr, 1);
        auto created = c.post_json(svc.base_url() + "/api/sessions", session.dump(), &token);
        // The id stays a JSON value, so the later comparison covers its type as well as its
        // content.
        return std::tuple{answer["key"].get<std::string>(), json::parse(created->body)["id"], session};
    };

    DevService plain;
    ASSERT_TRUE(plain.start());
    auto [plain_key, plain_id, plain_session] = store_and_register(plain);
    httplib::Client reader("127.0.0.1", plain.port());
    // Asks for a key that was stored a moment ago, so the 404 speaks of the route and not of the
    // object.
    EXPECT_EQ(reader.Get("/inspect/objects/" + plain_key)->status, 404);
    EXPECT_EQ(reader.Get("/inspect/sessions")->status, 404);

    DevService inspected({.inspect = true});
    ASSERT_TRUE(inspected.start());
    auto [key, id, session] = store_and_register(inspected);
    httplib::Client back("127.0.0.1", inspected.port());
    auto object = back.Get("/inspect/objects/" + key);
    ASSERT_EQ(object->status, 200);
    EXPECT_EQ(object->body, std::string("\x1a\x45\xdf\xa3\0tail", 9));
    // With inspection on, a key that was not stored still gives 404.
    EXPECT_EQ(back.Get("/inspect/objects/" + key + "x")->status, 404);
    auto sessions = back.Get("/inspect/sessions");
    ASSERT_EQ(sessions->status, 200);
    // The payload must equal the session as sent, with no field added or dropped. Key order does
    // not matter, because JSON objects compare by content.
    EXPECT_EQ(json::parse(sessions->body), json::array({json{{"id", id}, {"payload", session}}}));
}

// The page's billing calls, as a page would make them: from its origin, with
// the device token as bearer token.
class BillingRoutes : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs against a
    // service that did not start.
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        token = svc.issue_token();
        client = std::make_unique<httplib::Client>("127.0.0.1", svc.port());
    }
    // The defaults make the call a page would make. An empty origin leaves the header out, and a
    // method other than GET is sent as a POST; the body is ignored for GET. The token is read at
    // call time, so a test can replace the member between calls.
    httplib::Result call(const std::string& method, const std::string& path, const std::string& body = "",
                         bool with_token = true, const std::string& origin = "app://localhost") {
        httplib::Headers h;
        if (with_token) h.emplace("Authorization", "Bearer " + token);
        if (!origin.empty()) h.emplace("Origin", origin);
        if (method == "GET") return client->Get(path, h);
        return client->Post(path, h, body, "application/json");
    }
    // Each call is a read that counts towards landsAfterReads, so adding one to a test can change
    // when a refill shows up.
    json balance() {
        auto r = call("GET", "/api/billing/balance");
        EXPECT_EQ(r->status, 200);
        return json::parse(r->body);
    }
    // Returns the body whatever the status, so that callers can look at the code of a refusal too.
    json refill(const std::string& attempt, int expected_status) {
        auto r = call("POST", "/api/billing/refill", json{{"attemptId", attempt}}.dump());
        EXPECT_EQ(r->status, expected_status) << attempt << ": " << r->body;
        return json::parse(r->body);
    }
    // Pack sessions are left out, since an accepted refill is expected to raise the current and
    // rollover counts.
    static int current_and_rollover(const json& b) {
        return b["tutor_current_remaining"].get<int>() + b["tutor_rollover_remaining"].get<int>();
    }
    // The service returns no value for an accepted patch and an error for a refused one. A patch
    // merges: fields it does not name keep their values. The fatal assertion leaves this helper
    // but not the test that called it.
    void configure(const json& patch) { ASSERT_EQ(svc.configure_billing(patch), std::nullopt) << patch; }

    // Declared before the client and so destroyed after it: the connection goes away while the
    // service still exists.
    DevService svc;
    std::string token;
    // Created in SetUp, because the port is not known until the service has started.
    std::unique_ptr<httplib::Client> client;
};

TEST_F(BillingRoutes, EveryRouteNeedsAnIssuedDeviceTokenAndIsNeverCached) {
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        int status;
    };
    // The status is what an issued token gets in the service's starting state. Starting grace
    // answers 409 there: the token was accepted and the balance was the obstacle.
    const Case cases[] = {
        {"GET", "/api/billing/balance", "", 200},
        {"GET", "/api/billing/refill", "", 200},
        {"POST", "/api/billing/refill", R"({"attemptId":"a-1"})", 200},
        {"POST", "/api/billing/grace/start", "", 409},
        {"POST", "/api/billing/checkout-session", R"({"packSize":5,"hosted":true})", 200},
        {"POST", "/api/billing/portal-session", "", 200},
    };
    for (const Case& c : cases) {
        auto without = call(c.method, c.path, c.body, false);
        EXPECT_EQ(without->status, 401) << c.path;
        token = "tvdt_not_issued";
        EXPECT_EQ(call(c.method, c.path, c.body)->status, 401) << c.path;
        // Replaces the bad token set just above; without it the next call would be refused as
        // well. The no-store header is then checked on the 409 too, not just on successes.
        token = svc.issue_token();
        auto with = call(c.method, c.path, c.body);
        EXPECT_EQ(with->status, c.status) << c.path << ": " << with->body;
        EXPECT_EQ(with->get_header_value("Cache-Control"), "no-store") << c.path;
    }
    // Nothing was charged or claimed by the refused calls.
    json report = svc.billing_report();
    EXPECT_EQ(report["refills"].size(), 1u);
    EXPECT_EQ(report["checkouts"].size(), 1u);
}

TEST_F(BillingRoutes, ScriptedBalanceAndPriceAreWhatThePageReads) {
    configure({{"balance",
                {{"tutor_current_remaining", 0},
                 {"tutor_rollover_remaining", 0},
                 {"tutor_pack_remaining", 3},
                 {"plan_type", "annual_tidewell"},
                 {"billing_period_end", nullptr},
                 {"can_enter_grace", true}}}});
    json b = balance();
    // Unlike the fixture's helper, this total includes packs: 0 current, 0 rollover and 3 from
    // packs give 3, where the helper would give 0.
    EXPECT_EQ(tv::dev_service::Billing::total_tutor(b), 3);
    EXPECT_EQ(b["plan_type"], "annual_tidewell");
    EXPECT_TRUE(b["billing_period_end"].is_null());
    // None of these fields was in the patch, so a partial balance must leave the others in the
    // answer.
    for (const char* field : {"solo_current_remaining", "solo_rollover_remaining", "solo_annual_remaining",
                              "tutor_annual_remaining", "can_purchase_packs", "can_refill", "plan_display_state"})
        EXPECT_TRUE(b.contains(field)) << field;
    // An annual plan is never offered a refill, and refuses one.
    EXPECT_EQ(json::parse(call("GET", "/api/billing/refill")->body)["status"], "unavailable");
    EXPECT_EQ(refill("a-annual", 400)["code"], "NOT_AVAILABLE");

    // Changes the plan alone. The 3 pack sessions set earlier stay, and the check at the end of
    // the test counts on them.
    configure({{"balance", {{"plan_type", "monthly_standard"}}}});
    EXPECT_EQ(json::parse(call("GET", "/api/billing/refill")->body),
              (json{{"status", "ok"}, {"display", "$24.00"}, {"tax_behavior", "exclusive"}}));
    // A null price scripts a failed price lookup, which the route reports as 503 and not as a
    // refill that is unavailable.
    configure({{"refillPrice", nullptr}});
    auto lookup = call("GET", "/api/billing/refill");
    EXPECT_EQ(lookup->status, 503);
    EXPECT_EQ(json::parse(lookup->body)["reason"], "LOOKUP_FAILED");

    // A refused patch changes nothing, not even its valid parts.
    for (const json& bad : {json{{"balance", {{"tutor_pack_remaining", 7}, {"tutor_current_remaining", -1}}}},
                            json{{"balance", {{"tutor_pack_remaining", 7}, {"no_such_field", 1}}}},
                            json{{"balance", {{"tutor_pack_remaining", 7}}}, {"refillOutcomes", {"pending", "bogus"}}},
                            json{{"balance", {{"tutor_pack_remaining", 7}}}, {"landsAfterReads", "2"}},
                            json{{"balance", {{"tutor_pack_remaining", 7}}}, {"unknown", true}}, json::array()}) {
        EXPECT_NE(svc.configure_billing(bad), std::nullopt) << bad;
    }
    // Still 3 from the first patch, although five of the refused ones asked for 7. The empty queue
    // below shows that the valid "pending" listed ahead of "bogus" was not kept either.
    EXPECT_EQ(balance()["tutor_pack_remaining"], 3);
    EXPECT_EQ(svc.billing_report()["queuedOutcomes"], 0);
}

TEST_F(BillingRoutes, RefillOutcomesAnswerAsScripted) {
    struct Case {
        const char* outcome;
        int status;
        const char* answer;
        // Cannot be derived from the status: in_progress answers 409 and is still recorded as
        // accepted.
        bool accepted;
    };
    const Case cases[] = {
        {"pending", 200, "pending", true},           {"in_progress", 409, "IN_PROGRESS", true},
        {"sca_required", 200, "sca_required", true}, {"card_declined", 402, "CARD_DECLINED", false},
        {"sca_failed", 402, "SCA_FAILED", false},    {"update_required", 426, "UPDATE_REQUIRED", false},
        {"paused", 409, "REFILL_PAUSED", false},     {"not_available", 400, "NOT_AVAILABLE", false},
        {"server_error", 500, "INTERNAL", false},
    };
    json outcomes = json::array();
    for (const Case& c : cases) outcomes.push_back(c.outcome);
    // The outcomes form a queue from which each refill takes the next one, so the calls below must
    // follow the order of the table.
    configure({{"refillOutcomes", outcomes}});
    for (const Case& c : cases) {
        // Each row has its own attempt id, because an attempt that was already accepted answers
        // IN_PROGRESS when it is sent again.
        json a = refill(std::string("attempt-") + c.outcome, c.status);
        // A refusal has the status "error" and carries its word in the code, while the other
        // answers carry it in the status. So card_declined is read as CARD_DECLINED from the code,
        // and pending from the status.
        const std::string said = a["status"] == "error" ? a["code"] : a["status"];
        EXPECT_EQ(said, c.answer) << c.outcome;
        if (a["status"] == "error") {
            EXPECT_TRUE(a["message"].is_string()) << c.outcome;
        }
        if (said == "sca_required") {
            EXPECT_FALSE(a["clientSecret"].get<std::string>().empty());
        }
    }
    json refills = svc.billing_report()["refills"];
    // Fatal, because the loop below indexes the report by table row; it relies on refills being
    // listed in the order they were made.
    ASSERT_EQ(refills.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(refills[i]["accepted"], cases[i].accepted) << cases[i].outcome;
    // With nothing scripted a refill is taken.
    EXPECT_EQ(refill("attempt-plain", 200)["status"], "pending");
    for (const json& bad : {json::object(), json{{"attemptId", ""}}, json{{"attemptId", 5}}})
        EXPECT_EQ(call("POST", "/api/billing/refill", bad.dump())->status, 400) << bad;
}

// What the page's waiting relies on: an accepted refill shows as more current
// sessions and a new period end, once, however often its attempt is sent.
TEST_F(BillingRoutes, AnAcceptedRefillLandsOnceAfterTheScriptedReads) {
    struct Case {
        const char* plan;
        int size;
    };
    // The size is what one refill adds on that plan: 12 or 30 sessions.
    for (const Case& plan : {Case{"monthly_standard", 12}, Case{"monthly_tidewell", 30}}) {
        // Sets the counts back to zero for each plan; otherwise the second round would start from
        // the 12 of the first and end at 42 where 30 is expected. The single scripted outcome is
        // used up by the first refill call.
        configure({{"balance",
                    {{"plan_type", plan.plan},
                     {"tutor_current_remaining", 0},
                     {"tutor_rollover_remaining", 0},
                     {"billing_period_end", "2020-01-01"}}},
                   {"refillOutcomes", {"card_declined"}},
                   {"landsAfterReads", 2}});
        // Both rounds use the same service, so a shared id would meet the attempt already taken
        // for the first plan.
        const std::string id = std::string("retried-") + plan.plan;
        // A declined card, then the same attempt again: taken this time.
        EXPECT_EQ(refill(id, 402)["code"], "CARD_DECLINED");
        EXPECT_EQ(refill(id, 200)["status"], "pending");
        EXPECT_EQ(refill(id, 409)["code"], "IN_PROGRESS");
        // With landsAfterReads at 2, the first two reads still show 0 and the third, just below,
        // shows the full 12 or 30. The refill calls in between do not count as reads.
        for (int read = 0; read < 2; ++read) EXPECT_EQ(current_and_rollover(balance()), 0) << plan.plan << read;
        json landed = balance();
        EXPECT_EQ(current_and_rollover(landed), plan.size) << plan.plan;
        EXPECT_NE(landed["billing_period_end"], "2020-01-01");
        // The repeat is refused after landing just as it was before, and the read that follows
        // finds the same total and not twice the size.
        EXPECT_EQ(refill(id, 409)["code"], "IN_PROGRESS");
        EXPECT_EQ(current_and_rollover(balance()), plan.size) << "charged twice on " << plan.plan;
    }
}

TEST_F(BillingRoutes, ARefillAwaitingTheBankLandsOnlyWhenTheBankConfirms) {
    configure({{"balance", {{"tutor_current_remaining", 1}, {"tutor_rollover_remaining", 0}}},
               {"refillOutcomes", {"sca_required"}}});
    EXPECT_EQ(refill("bank", 200)["status"], "sca_required");
    // Reading the balance does not bring this refill in, however the reads add up: three of them
    // leave the count at 1.
    for (int read = 0; read < 3; ++read) EXPECT_EQ(current_and_rollover(balance()), 1);
    configure({{"bankConfirms", true}});
    // The first read after the confirmation shows the 1 session that was there plus 12. No plan is
    // scripted here, so the 12 comes from the starting plan.
    EXPECT_EQ(current_and_rollover(balance()), 13);
    EXPECT_EQ(svc.billing_report()["refills"][0]["landed"], true);
}

TEST_F(BillingRoutes, GraceIsClaimedOnceAtZeroAndPacksOpenAHostedCheckout) {
    configure({{"balance", {{"can_enter_grace", true}}}});
    // The flag alone is not enough: the starting balance still has sessions, and they must be at
    // zero before grace is granted.
    EXPECT_EQ(json::parse(call("POST", "/api/billing/grace/start")->body)["code"], "GRACE_UNAVAILABLE");
    // Leaves can_enter_grace as the first patch set it, so the emptied counts are what turns the
    // refusal into a grant.
    configure({{"balance", {{"tutor_current_remaining", 0}, {"tutor_rollover_remaining", 0}}}});
    auto granted = call("POST", "/api/billing/grace/start");
    EXPECT_EQ(granted->status, 200);
    EXPECT_NE(json::parse(granted->body)["status"], "error");
    EXPECT_EQ(call("POST", "/api/billing/grace/start")->status, 409);
    EXPECT_EQ(balance()["can_enter_grace"], false);
    // One claim in three tries: the call before the balance ran out and the repeat after the grant
    // are not counted.
    EXPECT_EQ(svc.billing_report()["graceClaims"], 1);

    // In turn: a pack size that is not offered, a body without "hosted", and a size sent as a
    // string. Size 5 is refused here for the missing field, since with "hosted" set it is accepted
    // in the route test above.
    for (const json& bad :
         {json{{"packSize", 7}, {"hosted", true}}, json{{"packSize", 5}}, json{{"packSize", "5"}, {"hosted", true}}}) {
        auto r = call("POST", "/api/billing/checkout-session", bad.dump());
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_TRUE(json::parse(r->body)["message"].is_string());
    }
    auto checkout = call("POST", "/api/billing/checkout-session", R"({"packSize":10,"hosted":true})");
    ASSERT_EQ(checkout->status, 200);
    const std::string url = json::parse(checkout->body)["url"];
    ASSERT_TRUE(url.starts_with(svc.base_url() + "/billing/checkout/")) << url;
    // The client takes a path, so the base URL is cut off; the fatal prefix check above is what
    // makes that cut valid. The page is fetched without the device token.
    EXPECT_EQ(client->Get(url.substr(svc.base_url().size()))->status, 200);
    // Index 0 is the pack of 10, so the three refused requests left no checkout behind.
    EXPECT_EQ(svc.billing_report()["checkouts"][0]["packSize"], 10);
    configure({{"balance", {{"can_purchase_packs", false}}}});
    // The same body gets 200 while packs may be bought, so the 403 comes from the balance flag and
    // not from the request.
    EXPECT_EQ(call("POST", "/api/billing/checkout-session", R"({"packSize":5,"hosted":true})")->status, 403);

    const std::string portal = json::parse(call("POST", "/api/billing/portal-session")->body)["url"];
    ASSERT_TRUE(portal.starts_with(svc.base_url()));
    EXPECT_EQ(client->Get(portal.substr(svc.base_url().size()))->status, 200);
    EXPECT_EQ(client->Get("/settings")->status, 200);
}

// The page may read the service's answers (refusals too) and nothing else may.
TEST_F(BillingRoutes, CorsAdmitsThePageOriginAloneWithItsPreflight) {
    // Sends no Authorization header, as browsers do for a preflight. The service therefore has to
    // answer it before it asks for a token.
    auto preflight = [&](const std::string& path, const std::string& origin, const std::string& method,
                         const std::string& headers) {
        return client->Options(path, {{"Origin", origin},
                                      {"Access-Control-Request-Method", method},
                                      {"Access-Control-Request-Headers", headers}});
    };
    auto ok = preflight("/api/billing/balance", "app://localhost", "GET", "authorization");
    EXPECT_EQ(ok->status, 204);
    EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
    EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Headers"), "Authorization, Content-Type");
    EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Methods"), "GET, POST");
    // Names the two allowed headers in the other order, where the call above used lower case:
    // neither order nor case may decide.
    EXPECT_EQ(preflight("/api/desktop/telemetry", "app://localhost", "POST", "Content-Type, Authorization")->status,
              204);

    struct Refused {
        const char* path;
        const char* origin;
        const char* method;
        const char* headers;
    };
    // Each row breaks one condition: a foreign origin, the literal origin "null", a method not
    // allowed, one header too many, and two routes that are not open to pages.
    for (const Refused& r : {Refused{"/api/billing/balance", "http://evil.example", "GET", "authorization"},
                             Refused{"/api/billing/balance", "null", "GET", "authorization"},
                             Refused{"/api/billing/refill", "app://localhost", "DELETE", "authorization"},
                             Refused{"/api/billing/refill", "app://localhost", "POST", "authorization, x-extra"},
                             Refused{"/api/sessions", "app://localhost", "POST", "authorization"},
                             Refused{"/api/upload/presign", "app://localhost", "POST", "authorization"}}) {
        auto res = preflight(r.path, r.origin, r.method, r.headers);
        EXPECT_EQ(res->status, 403) << r.path << " " << r.origin << " " << r.method << " " << r.headers;
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << r.path;
    }

    // Without the origin header on a 401, the browser would hide the refusal from the page's
    // script, which could not tell it from a network failure.
    auto refused = call("GET", "/api/billing/balance", "", false);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
    // A valid token does not earn a foreign origin the header.
    EXPECT_FALSE(call("GET", "/api/billing/balance", "", true, "http://evil.example")
                     ->has_header("Access-Control-Allow-Origin"));
    // The page's own origin gets no header either on a route that is not meant for pages.
    EXPECT_FALSE(call("POST", "/api/sessions", "{}")->has_header("Access-Control-Allow-Origin"));
    auto telemetry = call("POST", "/api/desktop/telemetry", R"({"event_type":"update_check_started"})");
    EXPECT_EQ(telemetry->status, 202);
    EXPECT_EQ(telemetry->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
}

// The control routes change what the service answers: only the holder of the
// run's control token may use them, and never from a web page.
TEST(DevService, ControlRoutesNeedTheRunsTokenAndNoPage) {
    // Started without a control token file, the service does not have the control routes at all.
    DevService plain;
    ASSERT_TRUE(plain.start());
    httplib::Client to_plain("127.0.0.1", plain.port());
    EXPECT_EQ(to_plain.Post("/control/billing", "{}", "application/json")->status, 404);

    tv::test::TempDir dir;
    const auto file = dir / "control-token";
    std::string control;
    {
        // The inner scope ends this service's life before the last check, which expects the token
        // file to be gone. The directory outlives it, so the file's absence is not a side effect
        // of cleaning up.
        DevService svc({.control_token_file = file});
        ASSERT_TRUE(svc.start());
        struct stat st {};
        // Uses lstat so that a symbolic link would be judged by itself and not by its target. The
        // mode must be exactly 0600: read and write for the owner, nothing for others.
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream(file) >> control;
        EXPECT_EQ(control.size(), 64u);

        httplib::Client c("127.0.0.1", svc.port());
        const std::string patch = R"({"balance":{"tutor_pack_remaining":9}})";
        struct Caller {
            const char* what;
            httplib::Headers headers;
        };
        // The wrong token has the length of a real one, so length alone cannot be what refuses it.
        // The web page holds the right token and is refused for its Origin header.
        for (const Caller& who :
             {Caller{"no token", {}}, Caller{"a device token", {{"Authorization", "Bearer " + svc.issue_token()}}},
              Caller{"a wrong token", {{"Authorization", "Bearer " + std::string(64, '0')}}},
              Caller{"a web page", {{"Authorization", "Bearer " + control}, {"Origin", "app://localhost"}}}}) {
            EXPECT_EQ(c.Post("/control/billing", who.headers, patch, "application/json")->status, 403) << who.what;
            EXPECT_EQ(c.Get("/control/billing", who.headers)->status, 403) << who.what;
            EXPECT_EQ(c.Post("/control/tokens", who.headers, "", "application/json")->status, 403) << who.what;
        }
        // The refused posts carried a patch to 9, and the count is still at its starting 0.
        EXPECT_EQ(svc.billing_report()["balance"]["tutor_pack_remaining"], 0);

        const httplib::Headers ours = {{"Authorization", "Bearer " + control}};
        auto bad = c.Post("/control/billing", ours, R"({"balance":{"tutor_pack_remaining":"9"}})", "application/json");
        EXPECT_EQ(bad->status, 400);
        // The error has to name the offending field, so that whoever wrote the patch can find it.
        EXPECT_NE(json::parse(bad->body)["error"].get<std::string>().find("tutor_pack_remaining"), std::string::npos);
        EXPECT_EQ(c.Post("/control/billing", ours, patch, "application/json")->status, 204);
        EXPECT_EQ(json::parse(c.Get("/control/billing", ours)->body)["balance"]["tutor_pack_remaining"], 9);

        // A device token from the control route works on the page's routes,
        // whose requests the control route then lists.
        const std::string device = json::parse(c.Post("/control/tokens", ours, "", "application/json")->body)["token"];
        auto read =
            c.Get("/api/billing/balance", {{"Authorization", "Bearer " + device}, {"Origin", "app://localhost"}});
        EXPECT_EQ(json::parse(read->body)["tutor_pack_remaining"], 9);
        json seen = json::parse(c.Get("/control/requests/balance", ours)->body);
        // The list is kept per route: the control calls above are not in it, just the one balance
        // read.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["origin"], "app://localhost");
        EXPECT_EQ(seen[0]["authorized"], true);
        EXPECT_EQ(seen[0]["status"], 200);
        // Searches the whole serialised entry, so the token may not show up under any field name.
        // The "authorized" flag tells what is needed without it.
        EXPECT_EQ(seen[0].dump().find(device), std::string::npos) << "the device token is listed";
        EXPECT_EQ(c.Get("/control/requests/nothing", ours)->status, 404);

        // A second service never takes over a token file that is there already.
        DevService second({.control_token_file = file});
        // Refusing to start is half of it: the file is read again to show that it was neither
        // rewritten nor removed.
        EXPECT_FALSE(second.start());
        std::string still;
        std::ifstream(file) >> still;
        EXPECT_EQ(still, control);
    }
    EXPECT_FALSE(std::filesystem::exists(file)) << "the control token outlived its service";
}

}  // namespace

// The program on a port that another listener holds (a service left running, a
// second scripts/run, a service of a build that allowed port sharing) ends at
// once, saying so and naming the variable that chooses the port; it never
// shares the port, which would split the connections between the two.
TEST(DevServiceProgram, APortAnotherListenerHoldsIsRefusedNamingTheVariable) {
    // The exit status and standard error of the program on `port`, stopped
    // once it says it listens.
    auto run_on = [](uint16_t port) {
        tv::test::TempDir storage;
        int err[2];
        // Close-on-exec keeps both pipe ends out of the program. The copy made on descriptor 2
        // does not inherit the flag, so standard error is the child's one way into the pipe.
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::string port_text = std::to_string(port), dir = storage.path().string();
        std::vector<std::string> args = {TV_DEV_SERVICE_PROGRAM, "--port", port_text, "--storage", dir};
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        // The pointers refer into the strings of args, which must therefore stay alive and
        // unchanged until the spawn has returned.
        for (auto& a : args) argv.push_back(a.data());
        // The argument array has to end with a null pointer, hence the one extra slot reserved
        // above.
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(err[1]);
        std::string text;
        char buf[512];
        // Stops at the listening message or at end of file, when the program has exited. End of
        // file can arrive because the parent closed its own write end above; with it open, this
        // read would block for good. The search covers all the text so far, so a message split
        // over two reads is still found.
        for (ssize_t n; text.find("listening on") == std::string::npos && (n = ::read(err[0], buf, sizeof buf)) > 0;)
            text.append(buf, size_t(n));
        ::close(err[0]);
        // A refused program ends by itself, but one that listens would run on, and the wait below
        // would not return without this signal.
        if (text.find("listening on") != std::string::npos) ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A program ended by a signal gives -1, which cannot be mistaken for the exit status 1
        // that a refusal must have.
        return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
    };
    auto expect_refused = [&](const char* what, uint16_t port) {
        auto [code, text] = run_on(port);
        EXPECT_EQ(code, 1) << what << ": " << text;
        EXPECT_NE(text.find("in use"), std::string::npos) << what << ": " << text;
        EXPECT_NE(text.find("TV_SERVICE_PORT"), std::string::npos) << what << ": " << text;
        EXPECT_EQ(text.find("listening on"), std::string::npos) << what << ": " << text;
    };
    // Linux lets sockets of one user share a port when all of them set SO_REUSEPORT. The second
    // row would therefore expose a program that sets that option on its own socket.
    for (auto [what, option] :
         {std::pair{"a plain listener", 0}, std::pair{"a listener that allows sharing", SO_REUSEPORT},
          std::pair{"a listener that allows address reuse", SO_REUSEADDR}}) {
        // The descriptor stays open while the program runs, since closing it earlier would free
        // the port.
        auto [fd, port] = tv::test::listen_loopback(8, option);
        ASSERT_GE(fd, 0) << what;
        expect_refused(what, port);
        ::close(fd);
    }
    DevService first;
    ASSERT_TRUE(first.start());
    expect_refused("another local service", first.port());
    // The first service still answers alone.
    httplib::Client c("127.0.0.1", first.port());
    // An answer from the first service after the refused start shows that the attempt did not
    // disturb it.
    EXPECT_EQ(c.Get("/latest.json")->status, 204);
}
