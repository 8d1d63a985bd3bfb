#pragma once
// A local endpoint of the error-report protocol on loopback: it keeps every
// envelope that reaches it, so tests see events exactly as they leave the
// program. Also starts the report client the way start-up does, addressed to it.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/reporting.hpp"

namespace tv::test {

struct ReceivedReport {
    std::string path;       // the request path, "/api/{project}/envelope/"
    std::string auth;       // the X-Sentry-Auth header
    nlohmann::json header;  // the envelope's first line
    nlohmann::json item;    // the item header
    std::string payload;    // the event as sent
    nlohmann::json event;   // the event parsed
};

class ReportEndpoint {
public:
    ReportEndpoint();
    ~ReportEndpoint();
    ReportEndpoint(const ReportEndpoint&) = delete;
    ReportEndpoint& operator=(const ReportEndpoint&) = delete;

    // A report address of this endpoint.
    std::string dsn(std::string_view key = "k", std::string_view project = "9") const;
    // Waits until at least n reports arrived (up to `limit`, so a lost report
    // fails the test instead of hanging it); answers every report received.
    std::vector<ReceivedReport> wait_for(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const;
    std::vector<ReceivedReport> received() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Error reporting started as the program starts it, with the native report
// address of `endpoint`: the client also becomes the sink of caught failures.
app::reporting::ReportGuard start_reporting_to(const ReportEndpoint& endpoint);

// Starts reporting to a fresh endpoint, runs `fail`, and answers the reports
// that arrived once `expected` of them did and the client was flushed.
std::vector<ReceivedReport> reports_of(const std::function<void()>& fail, std::size_t expected = 1);

// Checks that a report is the event of one caught failure from `source`, with the
// exception's text scrubbed (the failure's text carries `secret`).
void expect_caught_failure_report(const ReceivedReport& r, std::string_view source, std::string_view secret);

// An exception text with a desktop token in it, which every report must redact.
inline constexpr const char* kSecretText = "request failed: Authorization: Bearer TVDT_secret0123456789";
inline constexpr const char* kSecretPart = "secret0123456789";

}  // namespace tv::test
