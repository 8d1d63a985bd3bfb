#include "app/reporting.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/scrubbing.hpp"
#include "spawn_util.hpp"

namespace {

using tv::app::reporting::EnvLookup;
using tv::app::reporting::parse_dsn;
using tv::app::reporting::scrub_event;
using tv::app::reporting::select_report_address;
using tv::app::reporting::telemetry_scrub_str;
using json = nlohmann::json;

// The cases both scrubbers (this one and the page's) must answer alike.
json shared_cases() {
    std::ifstream f(TV_SCRUB_CASES);
    return json::parse(f);
}

TEST(Scrub, SharedTableOfTexts) {
    json table = shared_cases();
    EXPECT_EQ(table["token_prefix"], std::string(tv::app::reporting::desktop_token_prefix()));
    ASSERT_FALSE(table["texts"].empty());
    for (const auto& c : table["texts"]) {
        const std::string text = c["text"];
        auto r = telemetry_scrub_str(text);
        EXPECT_EQ(r.has_value(), c["redacted"].get<bool>()) << text;
        if (r) {
            EXPECT_EQ(*r, "[REDACTED]");
        }
    }
    // Only ASCII letters fold.
    EXPECT_FALSE(telemetry_scrub_str("op://\xEF\xBD\x94ollivance").has_value());
}

TEST(Scrub, SharedTableOfEvents) {
    json table = shared_cases();
    ASSERT_FALSE(table["events"].empty());
    for (const auto& c : table["events"]) {
        json e = c["in"];
        scrub_event(e);
        EXPECT_EQ(e, c["out"]) << c["name"] << ": " << e.dump();
    }
}

TEST(Scrub, EventFields) {
    struct Case {
        const char* name;
        json in;
        json out;
    } cases[] = {
        {"empty event passes unchanged", json::object(), json::object()},
        {"user keeps id and other data",
         {{"user",
           {{"id", "u1"},
            {"email", "a@b.c"},
            {"username", "ann"},
            {"name", "Ann B"},
            {"ip_address", "1.2.3.4"},
            {"x", 1}}}},
         {{"user", {{"id", "u1"}, {"x", 1}}}}},
        {"message redacted whole", {{"message", "failed with Bearer tvdt_abc"}}, {{"message", "[REDACTED]"}}},
        {"message of another bearer form kept", {{"message", "Bearer abc.def"}}, {{"message", "Bearer abc.def"}}},
        {"structured message",
         {{"message", {{"formatted", "op://tollivance/a"}, {"message", "x %s"}}}},
         {{"message", {{"formatted", "[REDACTED]"}, {"message", "x %s"}}}}},
        {"breadcrumbs as a plain list",
         {{"breadcrumbs", {{{"message", "op://tollivance"}}}}},
         {{"breadcrumbs", {{{"message", "[REDACTED]"}}}}}},
    };
    for (auto& c : cases) {
        json e = c.in;
        scrub_event(e);
        EXPECT_EQ(e, c.out) << c.name << ": " << e.dump();
    }
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(ReportAddress, Selection) {
    const std::string good = "https://k1@reports.example.com/7";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::optional<std::string> address;
        bool enabled;
    } cases[] = {
        {"nothing set", {}, std::nullopt, false},
        {"native", {{"TOLLIVANCE_SENTRY_DSN", good}}, good, true},
        {"front-end only", {{"VITE_SENTRY_DSN", good}}, good, true},
        {"empty native hides the front-end one",
         {{"TOLLIVANCE_SENTRY_DSN", ""}, {"VITE_SENTRY_DSN", good}},
         std::nullopt,
         false},
        {"native not UTF-8", {{"TOLLIVANCE_SENTRY_DSN", "https://k\xff@x/1"}, {"VITE_SENTRY_DSN", good}}, good, true},
        {"malformed native is dropped",
         {{"TOLLIVANCE_SENTRY_DSN", "not an address"}, {"VITE_SENTRY_DSN", good}},
         "not an address",
         false},
        {"malformed native, standard variable set",
         {{"TOLLIVANCE_SENTRY_DSN", "https://k@/1"}, {"SENTRY_DSN", good}},
         "https://k@/1",
         true},
        {"standard variable when ours are unset", {{"SENTRY_DSN", good}}, std::nullopt, true},
        {"standard variable unparsable", {{"SENTRY_DSN", "::"}}, std::nullopt, false},
    };
    for (auto& c : cases) {
        auto env = env_of(c.env);
        EXPECT_EQ(select_report_address(env), c.address) << c.name;
        auto client = tv::app::reporting::start_error_reporting(env);
        EXPECT_EQ(client->enabled(), c.enabled) << c.name;
        if (!c.enabled) {
            EXPECT_EQ(client->capture_message("m"), "") << c.name;
        }
    }
    EXPECT_EQ(tv::app::reporting::release_name(), "tollivance-recorder@2.4.10");
}

TEST(ReportAddress, Parse) {
    struct Case {
        const char* text;
        const char* envelope_url;  // null: refused
    } cases[] = {
        {"https://abc123@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/"},
        {"https://abc:sec@host.example:8443/base/7", "https://host.example:8443/base/api/7/envelope/"},
        {"http://k@127.0.0.1:9000/3", "http://127.0.0.1:9000/api/3/envelope/"},
        {"http://k@[::1]:9000/3", "http://[::1]:9000/api/3/envelope/"},
        {"http://k@reports.example.com/3", nullptr},  // clear text only to this machine
        {"ftp://k@host/1", nullptr},
        {"https://host/1", nullptr},  // no key
        {"https://@host/1", nullptr},
        {"https://k@host", nullptr},  // no project
        {"https://k@host/", nullptr},
        {"https://k@host:0/1", nullptr},
        {"https://k@host:99999/1", nullptr},
        {"https://k@ho st/1", nullptr},
        {"https://k\r\nX: y@host/1", nullptr},
        {"https://k@host/1?x=y", nullptr},
        {"", nullptr},
    };
    for (auto& c : cases) {
        auto d = parse_dsn(c.text);
        if (!c.envelope_url) {
            EXPECT_FALSE(d.has_value()) << c.text;
        } else {
            ASSERT_TRUE(d.has_value()) << c.text;
            EXPECT_EQ(d->envelope_url(), c.envelope_url);
        }
    }
}

// The hook sees every event, completed: release, environment and the last 100 breadcrumbs.
TEST(ReportClient, EventsPassTheHookWithReleaseAndBreadcrumbs) {
    std::vector<json> seen;
    tv::app::reporting::ClientOptions o;
    o.dsn = "http://k@127.0.0.1:1/1";  // nothing listens there: sending fails quietly
    o.release = tv::app::reporting::release_name();
    o.capture_terminate = false;
    o.before_send = [&](json& e) {
        scrub_event(e);
        seen.push_back(e);
    };
    tv::app::reporting::Client client(o);
    ASSERT_TRUE(client.enabled());
    for (int i = 0; i < 150; ++i) client.add_breadcrumb({{"message", "step " + std::to_string(i)}});
    EXPECT_FALSE(client.capture_message("Bearer tvdt_secret").empty());
    ASSERT_EQ(seen.size(), 1u);
    const json& e = seen[0];
    EXPECT_EQ(e["message"], "[REDACTED]");
    EXPECT_EQ(e["release"], "tollivance-recorder@2.4.10");
    EXPECT_EQ(e["environment"], "production");
    const json& crumbs = e["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 100u);
    EXPECT_EQ(crumbs.front()["message"], "step 50");
    EXPECT_EQ(crumbs.back()["message"], "step 149");
}

// A local endpoint receives the envelope of an exception that escaped a worker
// thread of another process, scrubbed and carrying the release.
TEST(ReportClient, EscapedExceptionReachesEndpointScrubbed) {
    httplib::Server server;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> received;  // path, body
    std::string auth_header;
    server.Post(R"(/api/(\w+)/envelope/)", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu);
        received.emplace_back(req.path, req.body);
        auth_header = req.get_header_value("X-Sentry-Auth");
        res.set_content("{}", "application/json");
        cv.notify_all();
    });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    std::string dsn = "TOLLIVANCE_SENTRY_DSN=http://probekey@127.0.0.1:" + std::to_string(port) + "/42";
    auto done = tv::test::run_program(TV_REPORT_PROBE, {dsn, "PATH=/usr/bin:/bin"});
    EXPECT_TRUE(WIFSIGNALED(done.status) && WTERMSIG(done.status) == SIGABRT) << "status " << done.status;
    // The line on standard error is scrubbed too.
    EXPECT_NE(done.err.find("what():  [REDACTED]"), std::string::npos) << done.err;
    EXPECT_EQ(done.err.find("abcdef0123456789"), std::string::npos) << done.err;

    server.stop();
    serving.join();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, "/api/42/envelope/");
    EXPECT_NE(auth_header.find("sentry_key=probekey"), std::string::npos) << auth_header;

    std::istringstream lines(received[0].second);
    std::string header, item, payload;
    std::getline(lines, header);
    std::getline(lines, item);
    std::getline(lines, payload);
    json h = json::parse(header), i = json::parse(item), ev = json::parse(payload);
    EXPECT_EQ(i["type"], "event");
    EXPECT_EQ(i["length"], payload.size());
    EXPECT_EQ(h["event_id"], ev["event_id"]);
    EXPECT_EQ(ev["release"], "tollivance-recorder@2.4.10");
    EXPECT_EQ(ev["environment"], "production");
    EXPECT_EQ(ev["level"], "fatal");
    const json& ex = ev["exception"]["values"][0];
    EXPECT_EQ(ex["type"], "std::runtime_error");
    EXPECT_EQ(ex["value"], "[REDACTED]");
    EXPECT_EQ(ex["mechanism"]["handled"], false);
    const json& crumb = ev["breadcrumbs"]["values"][0];
    EXPECT_EQ(crumb["data"]["ref"], "[REDACTED]");
    EXPECT_EQ(crumb["data"]["n"], 3);
    EXPECT_EQ(payload.find("abcdef0123456789"), std::string::npos);
}

}  // namespace
