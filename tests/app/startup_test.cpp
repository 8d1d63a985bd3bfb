// Start-up of the real program when it cannot build its application (no display):
// a fatal line, exit status 101, and a report carrying the release.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

#include "spawn_util.hpp"
#include "support/temp_dir.hpp"

namespace {

using json = nlohmann::json;

TEST(Startup, BuildFailureIsFatalAndReported) {
    httplib::Server server;
    std::mutex mu;
    std::vector<std::string> bodies;
    server.Post(R"(/api/(\w+)/envelope/)", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu);
        bodies.push_back(req.body);
        res.set_content("{}", "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    tv::test::TempDir home("tv-startup");
    const std::string dsn = "http://k@127.0.0.1:" + std::to_string(port) + "/9";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        size_t reports;
    } cases[] = {
        // The native variable wins; the front-end one is a malformed address here.
        {"native address", {"TOLLIVANCE_SENTRY_DSN=" + dsn, "VITE_SENTRY_DSN=bad"}, 1},
        {"front-end address when the native one is unset", {"VITE_SENTRY_DSN=" + dsn}, 1},
        {"native address not UTF-8: the front-end one",
         {"TOLLIVANCE_SENTRY_DSN=https://k\xff@x/1", "VITE_SENTRY_DSN=" + dsn},
         1},
        {"empty native address: none", {"TOLLIVANCE_SENTRY_DSN=", "VITE_SENTRY_DSN=" + dsn}, 0},
        {"malformed native address: dropped, the client's own variable is used",
         {"TOLLIVANCE_SENTRY_DSN=::", "SENTRY_DSN=" + dsn},
         1},
        {"malformed native address and nothing else: no report", {"TOLLIVANCE_SENTRY_DSN=::"}, 0},
    };
    size_t expected_reports = 0;
    for (auto& c : cases) {
        std::vector<std::string> env = c.env;
        env.push_back("HOME=" + home.path().string());
        env.push_back("TMPDIR=" + home.path().string());
        env.push_back("PATH=/usr/bin:/bin");
        auto done = tv::test::run_program(TV_PROGRAM, env);
        ASSERT_TRUE(WIFEXITED(done.status)) << c.name << ": status " << done.status;
        EXPECT_EQ(WEXITSTATUS(done.status), 101) << c.name;
        EXPECT_NE(done.err.find("error while building the application: "), std::string::npos) << c.name << done.err;
        expected_reports += c.reports;
        std::lock_guard lk(mu);
        EXPECT_EQ(bodies.size(), expected_reports) << c.name;
    }
    server.stop();
    serving.join();
    for (const auto& body : bodies) {
        std::istringstream lines(body);
        std::string header, item, payload;
        std::getline(lines, header);
        std::getline(lines, item);
        std::getline(lines, payload);
        json ev = json::parse(payload);
        EXPECT_EQ(ev["release"], "tollivance-recorder@2.4.10");
        EXPECT_EQ(ev["environment"], "production");
        EXPECT_EQ(ev["level"], "fatal");
        EXPECT_TRUE(ev["message"].get<std::string>().starts_with("error while building the application: "));
    }
}

}  // namespace
