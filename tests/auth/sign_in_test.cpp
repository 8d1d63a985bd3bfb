#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "auth/commands.hpp"
#include "auth/credentials.hpp"
#include "auth/sign_in.hpp"
#include "dev_service.hpp"
#include "framework/testing.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tv::dev_service::DevService;
using tv::dev_service::Route;
using tv::dev_service::ScriptedAnswer;
using tv::framework::testing::RecordingApp;
using tv::framework::testing::ThreadRuntime;
using tv::test::ScopedEnv;
using tv::test::TempDir;

std::string query_value(const std::string& url, const std::string& name) {
    auto p = url.find(name + "=");
    if (p == std::string::npos) return {};
    p += name.size() + 1;
    return url.substr(p, url.find('&', p) - p);
}

uint16_t url_port(const std::string& url) { return static_cast<uint16_t>(std::stoi(query_value(url, "port"))); }

struct BrowserAnswer {
    int status = 0;
    std::string body;
};

// One sign-in world: private config folder, the local service as API base, and
// standard error captured so that no secret can hide in it.
struct SignInFixture : testing::Test {
    TempDir config{"tvsignin"};
    ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().c_str()};
    DevService service;
    std::unique_ptr<ScopedEnv> api;
    RecordingApp app;
    tv::auth::AuthState state;

    void SetUp() override {
        ASSERT_TRUE(service.start());
        api = std::make_unique<ScopedEnv>("TOLLIVANCE_API_URL", service.base_url().c_str());
        testing::internal::CaptureStderr();
    }
    std::string stderr_text;
    void TearDown() override {
        stderr_text = testing::internal::GetCapturedStderr();
        for (const auto& r : service.requests(Route::exchange)) {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (!body.is_object()) continue;
            for (const char* k : {"code", "code_verifier"}) {
                if (body.contains(k)) {
                    EXPECT_EQ(stderr_text.find(body[k].get<std::string>()), std::string::npos) << k;
                }
            }
        }
        EXPECT_EQ(stderr_text.find("tvdt_"), std::string::npos) << stderr_text;
    }
    fs::path cred_file() const { return config.path() / "com.tollivance.recorder" / "credentials.json"; }

    RecordingApp::Event wait_event() {
        EXPECT_TRUE(app.wait_for_count(1, 60s));
        auto ev = app.events();
        return ev.empty() ? RecordingApp::Event{} : ev.front();
    }
};

// An opener that plays the browser's callback with a query of the test's making.
tv::auth::UrlOpener callback_opener(std::function<std::string(const std::string& state)> target,
                                    std::shared_ptr<BrowserAnswer> seen, std::vector<std::thread>& threads) {
    return [target, seen, &threads](const std::string& url) -> std::expected<void, std::string> {
        uint16_t port = url_port(url);
        std::string t = target(query_value(url, "dstate"));
        threads.emplace_back([port, t, seen] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(60, 0);
            auto r = c.Get(t);
            if (r) *seen = {r->status, r->body};
        });
        return {};
    };
}

const std::string kValidExchange =
    R"({"token":"tvdt_scripted_token","user":{"id":"u9","name":null,"email":"s@example.test","image":"i.png"}})";

TEST(Pkce, ChallengeOfTheRfcVectorAndFreshParameters) {
    EXPECT_EQ(tv::auth::code_challenge_for("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    auto a = tv::auth::generate_pkce();
    auto b = tv::auth::generate_pkce();
    EXPECT_EQ(a.code_verifier.size(), 43u);
    EXPECT_EQ(a.code_challenge.size(), 43u);
    EXPECT_EQ(a.state.size(), 22u);
    EXPECT_EQ(a.code_challenge, tv::auth::code_challenge_for(a.code_verifier));
    EXPECT_NE(a.code_verifier, b.code_verifier);
    EXPECT_NE(a.state, b.state);
    for (char c : a.code_verifier + a.state)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
    tv::auth::PkceParams p{"v", "ch-_~", "s t"};
    EXPECT_EQ(tv::auth::browser_url("http://h/", 5, p), "http://h//auth/desktop?port=5&dstate=s%20t&dchallenge=ch-_~");
}

TEST_F(SignInFixture, EndToEndWithTheStandInBrowser) {
    ScopedEnv opener("TOLLIVANCE_URL_OPENER", TV_FAKE_BROWSER);
    ThreadRuntime runtime;
    auto r = tv::auth::start_auth(app, runtime, state);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto ev = wait_event();
    EXPECT_EQ(ev.name, "auth-success");
    EXPECT_EQ(ev.payload, R"({"id":"user-1","name":"Test Tutor","email":"tutor@example.test","image":null})");
    struct stat st {};
    ASSERT_EQ(::stat(cred_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto creds = tv::auth::read_credentials();
    ASSERT_TRUE(creds && creds->has_value());
    EXPECT_TRUE((*creds)->token.starts_with("tvdt_"));
    EXPECT_EQ(tv::auth::check_auth_status()->dump(),
              std::string(R"({"authenticated":true,"user":)") + ev.payload + "}");
    // The exchange carried exactly the code and the verifier, with no authorization.
    auto ex = service.requests(Route::exchange);
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].status, 200);
    EXPECT_TRUE(ex[0].authorization.empty());
    EXPECT_TRUE(ex[0].body.starts_with(R"({"code":")")) << ex[0].body;
    EXPECT_NE(ex[0].body.find(R"(","code_verifier":")"), std::string::npos);
    std::lock_guard lk(state.mu);
    ASSERT_TRUE(state.params.has_value());
    ASSERT_TRUE(tv::auth::sign_out().has_value());
    EXPECT_FALSE(fs::exists(cred_file()));
}

TEST_F(SignInFixture, CallbackTable) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> target;
        std::optional<ScriptedAnswer> exchange;
        const char* event;
        std::string payload_prefix;
        int browser_status;
        std::string page;
        size_t exchanges;
    };
    const std::string failure_page = tv::auth::kFailurePage;
    const Case cases[] = {
        {"wrong state", [](auto&) { return "/cb?code=abc&state=WRONG"; }, std::nullopt, "auth-error",
         "\"State mismatch \u2014 possible CSRF attack\"", 200, tv::auth::kStateMismatchPage, 0},
        {"missing code", [](auto& s) { return "/cb?error=access_denied&state=" + s; }, std::nullopt, "auth-error",
         "\"Missing code parameter in callback\"", 500, "", 0},
        {"no query", [](auto&) { return "/favicon.ico"; }, std::nullopt, "auth-error",
         "\"Missing code parameter in callback\"", 500, "", 0},
        {"target that is not a path", [](auto& s) { return "cb?code=abc&state=" + s; }, std::nullopt, "auth-error",
         "\"Invalid callback URL: ", 500, "", 0},
        {"missing state", [](auto&) { return "/?code=abc"; }, std::nullopt, "auth-error",
         "\"Missing state parameter in callback\"", 500, "", 0},
        {"state repeated, the last one right, any path",
         [](auto& s) { return "/some/file.html?state=bad&code=a%2Bb+c&state=" + s; },
         ScriptedAnswer{.status = 200, .body = kValidExchange}, "auth-success",
         R"({"id":"u9","name":null,"email":"s@example.test","image":"i.png"})", 200, tv::auth::kSuccessPage, 1},
        {"exchange answered 401", [](auto& s) { return "/?code=abc&state=" + s; },
         ScriptedAnswer{.status = 401, .body = "code expired", .content_type = "text/plain"}, "auth-error",
         "\"Exchange failed (HTTP 401 Unauthorized): code expired\"", 200, failure_page, 1},
        {"user without e-mail", [](auto& s) { return "/?code=abc&state=" + s; },
         ScriptedAnswer{.status = 200, .body = R"({"token":"tvdt_nomail","user":{"id":"u"}})"}, "auth-error",
         "\"Failed to parse exchange response: missing field `email`", 200, failure_page, 1},
        {"exchange connection dropped", [](auto& s) { return "/?code=abc&state=" + s; },
         ScriptedAnswer{.status = 200, .body = kValidExchange, .drop = true}, "auth-error",
         "\"Failed to parse exchange response: ", 200, failure_page, 1},
    };
    const std::string earlier = R"({"token":"tvdt_earlier","user":{"id":"e","email":"e@x"}})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(cred_file().parent_path());
        std::ofstream(cred_file()) << earlier;
        RecordingApp local_app;
        auto seen = std::make_shared<BrowserAnswer>();
        std::vector<std::thread> browsers;
        size_t before = service.requests(Route::exchange).size();
        if (c.exchange) service.script(Route::exchange, {*c.exchange});
        {
            ThreadRuntime runtime;
            tv::auth::SignInOptions opt;
            opt.opener = callback_opener(c.target, seen, browsers);
            ASSERT_TRUE(tv::auth::start_auth(local_app, runtime, state, opt).has_value());
            ASSERT_TRUE(local_app.wait_for_count(1, 60s));
        }
        for (auto& t : browsers) t.join();
        auto ev = local_app.events().front();
        EXPECT_EQ(ev.name, c.event);
        EXPECT_TRUE(ev.payload.starts_with(c.payload_prefix)) << ev.payload;
        EXPECT_EQ(seen->status, c.browser_status);
        EXPECT_EQ(seen->body, c.page);
        EXPECT_EQ(service.requests(Route::exchange).size() - before, c.exchanges);
        std::ifstream f(cred_file());
        std::string now((std::istreambuf_iterator<char>(f)), {});
        if (std::string(c.event) == "auth-error") EXPECT_EQ(now, earlier);
        else EXPECT_NE(now.find("tvdt_scripted_token"), std::string::npos);
    }
}

TEST_F(SignInFixture, TimeLimitClosesTheListener) {
    std::string url;
    tv::auth::SignInOptions opt;
    opt.callback_wait = 300ms;
    opt.opener = [&](const std::string& u) -> std::expected<void, std::string> {
        url = u;
        return {};
    };
    {
        ThreadRuntime runtime;
        ASSERT_TRUE(tv::auth::start_auth(app, runtime, state, opt).has_value());
        ASSERT_TRUE(app.wait_for_count(1, 60s));
    }
    auto ev = app.events().front();
    EXPECT_EQ(ev.name, "auth-error");
    EXPECT_EQ(ev.payload, "\"Auth timed out \u2014 no callback received within 5 minutes\"");
    httplib::Client c("127.0.0.1", url_port(url));
    EXPECT_FALSE(c.Get("/?code=a&state=b"));
}

TEST_F(SignInFixture, StalledExchangeIsCutOff) {
    service.script(Route::exchange, {ScriptedAnswer{.status = 200, .body = kValidExchange, .delay = 20s}});
    auto seen = std::make_shared<BrowserAnswer>();
    std::vector<std::thread> browsers;
    tv::auth::SignInOptions opt;
    opt.exchange_limits.head = 300ms;
    opt.opener = callback_opener([](auto& s) { return "/?code=abc&state=" + s; }, seen, browsers);
    {
        ThreadRuntime runtime;
        ASSERT_TRUE(tv::auth::start_auth(app, runtime, state, opt).has_value());
        ASSERT_TRUE(app.wait_for_count(1, 60s));
    }
    for (auto& t : browsers) t.join();
    auto ev = app.events().front();
    EXPECT_EQ(ev.name, "auth-error");
    EXPECT_EQ(ev.payload, "\"Exchange request failed: timed out waiting for the response\"");
    EXPECT_EQ(seen->body, tv::auth::kFailurePage);
    EXPECT_FALSE(fs::exists(cred_file()));
}

TEST_F(SignInFixture, OpenerFailureFailsTheCommandWithoutAnEvent) {
    uint16_t port = 0;
    tv::auth::SignInOptions opt;
    opt.opener = [&](const std::string& u) -> std::expected<void, std::string> {
        port = url_port(u);
        return std::unexpected(std::string("no browser here"));
    };
    ThreadRuntime runtime;
    auto r = tv::auth::start_auth(app, runtime, state, opt);
    EXPECT_EQ(r.error(), "Failed to open browser: no browser here");
    httplib::Client c("127.0.0.1", port);
    EXPECT_FALSE(c.Get("/"));
    ScopedEnv missing("TOLLIVANCE_URL_OPENER", "/nonexistent/opener");
    auto sys = tv::auth::open_url_with_system_opener("http://127.0.0.1/");
    ASSERT_FALSE(sys.has_value());
    EXPECT_NE(sys.error().find("/nonexistent/opener"), std::string::npos);
    EXPECT_TRUE(app.events().empty());
}

TEST_F(SignInFixture, TwoAttemptsEachOnItsOwnPort) {
    std::vector<std::string> urls;
    tv::auth::SignInOptions opt;
    opt.opener = [&](const std::string& u) -> std::expected<void, std::string> {
        urls.push_back(u);
        return {};
    };
    service.script(Route::exchange,
                   {ScriptedAnswer{.status = 200, .body = kValidExchange},
                    ScriptedAnswer{.status = 401, .body = "second refused", .content_type = "text/plain"}});
    ThreadRuntime runtime;
    ASSERT_TRUE(tv::auth::start_auth(app, runtime, state, opt).has_value());
    ASSERT_TRUE(tv::auth::start_auth(app, runtime, state, opt).has_value());
    ASSERT_EQ(urls.size(), 2u);
    ASSERT_NE(url_port(urls[0]), url_port(urls[1]));
    {
        std::lock_guard lk(state.mu);
        EXPECT_EQ(state.params->state, query_value(urls[1], "dstate"));
    }
    // The second attempt's callback first, then the first's with its own state.
    httplib::Client second("127.0.0.1", url_port(urls[1]));
    auto r2 = second.Get("/?code=c2&state=" + query_value(urls[1], "dstate"));
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body, tv::auth::kSuccessPage);
    httplib::Client first("127.0.0.1", url_port(urls[0]));
    auto r1 = first.Get("/?code=c1&state=" + query_value(urls[0], "dstate"));
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->body, tv::auth::kFailurePage);
    ASSERT_TRUE(app.wait_for_count(2, 60s));
    // The two attempts announce from their own workers, in either order.
    auto ev = app.events();
    std::sort(ev.begin(), ev.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
    EXPECT_EQ(ev[0].name, "auth-success");
    EXPECT_EQ(ev[0].payload, R"({"id":"u9","name":null,"email":"s@example.test","image":"i.png"})");
    EXPECT_EQ(ev[1].name, "auth-error");
    EXPECT_EQ(ev[1].payload, "\"Exchange failed (HTTP 401 Unauthorized): second refused\"");
    auto ex = service.requests(Route::exchange);
    ASSERT_EQ(ex.size(), 2u);
    EXPECT_NE(ex[0].body.find("\"code\":\"c2\""), std::string::npos);
    EXPECT_NE(ex[1].body.find("\"code\":\"c1\""), std::string::npos);
}

}  // namespace
