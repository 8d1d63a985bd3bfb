#include "support/report_endpoint.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/scrubbing.hpp"

namespace tv::test {

using nlohmann::json;

struct ReportEndpoint::Impl {
    httplib::Server server;
    std::thread serving;
    int port = 0;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<ReceivedReport> reports;
};

ReportEndpoint::ReportEndpoint() : impl_(std::make_unique<Impl>()) {
    impl_->server.Post(R"(/api/(\w+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
        ReceivedReport r;
        r.path = req.path;
        r.auth = req.get_header_value("X-Sentry-Auth");
        std::istringstream lines(req.body);
        std::string header, item;
        std::getline(lines, header);
        std::getline(lines, item);
        std::getline(lines, r.payload);
        r.header = json::parse(header, nullptr, false);
        r.item = json::parse(item, nullptr, false);
        r.event = json::parse(r.payload, nullptr, false);
        {
            std::lock_guard lk(impl_->mu);
            impl_->reports.push_back(std::move(r));
        }
        impl_->cv.notify_all();
        res.set_content("{}", "application/json");
    });
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    impl_->serving = std::thread([this] { impl_->server.listen_after_bind(); });
}

ReportEndpoint::~ReportEndpoint() {
    impl_->server.stop();
    if (impl_->serving.joinable()) impl_->serving.join();
}

std::string ReportEndpoint::dsn(std::string_view key, std::string_view project) const {
    return "http://" + std::string(key) + "@127.0.0.1:" + std::to_string(impl_->port) + "/" + std::string(project);
}

std::vector<ReceivedReport> ReportEndpoint::wait_for(std::size_t n, std::chrono::seconds limit) const {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, limit, [&] { return impl_->reports.size() >= n; });
    return impl_->reports;
}

std::vector<ReceivedReport> ReportEndpoint::received() const {
    std::lock_guard lk(impl_->mu);
    return impl_->reports;
}

app::reporting::ReportGuard start_reporting_to(const ReportEndpoint& endpoint) {
    const std::string dsn = endpoint.dsn();
    return app::reporting::start_error_reporting([dsn](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == app::reporting::kNativeDsnVar) return dsn;
        return std::nullopt;
    });
}

std::vector<ReceivedReport> reports_of(const std::function<void()>& fail, std::size_t expected) {
    ReportEndpoint endpoint;
    auto reports = start_reporting_to(endpoint);
    fail();
    endpoint.wait_for(expected);
    reports->flush(std::chrono::seconds(10));
    return endpoint.received();
}

void expect_caught_failure_report(const ReceivedReport& r, std::string_view source, std::string_view secret) {
    const json& ev = r.event;
    ASSERT_TRUE(ev.is_object()) << r.payload;
    EXPECT_EQ(r.item.value("type", ""), "event");
    EXPECT_EQ(ev.value("release", ""), app::reporting::release_name());
    EXPECT_EQ(ev.value("environment", ""), "production");
    EXPECT_EQ(ev.value("level", ""), "error");
    EXPECT_EQ(ev["tags"].value("source", ""), source) << r.payload;
    const json& ex = ev["exception"]["values"][0];
    EXPECT_EQ(ex["mechanism"].value("handled", false), true) << r.payload;
    if (!secret.empty()) {
        EXPECT_EQ(ex.value("value", ""), app::reporting::kRedacted) << r.payload;
        EXPECT_EQ(r.payload.find(secret), std::string::npos) << r.payload;
    }
}

}  // namespace tv::test
