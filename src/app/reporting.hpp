#pragma once
// Error reporting: a small client of the Sentry event protocol (events sent as
// envelopes over HTTPS with libcurl) and the choice of the report address. The
// scrubbing hook every event passes through before it leaves is scrubbing.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_util.hpp"

namespace tv::app::reporting {

// Environment variables of the report address: the native build's and the
// front-end build's.
inline constexpr const char* kNativeDsnVar = "TOLLIVANCE_SENTRY_DSN";
inline constexpr const char* kFrontendDsnVar = "VITE_SENTRY_DSN";
// The client's own variable, consulted when neither of ours gives an address.
inline constexpr const char* kStandardDsnVar = "SENTRY_DSN";

// "tollivance-recorder@2.4.10", computed once per process.
const std::string& release_name();

// ---- address ---------------------------------------------------------------

// A parsed report address: {scheme}://{public_key}[:{secret}]@{host}[:{port}]/{path}{project_id}.
struct Dsn {
    std::string scheme;  // "https", or "http" for a loopback host
    std::string public_key;
    std::string host;
    std::string port;  // may be empty
    std::string path;  // "/" or "/prefix/"
    std::string project_id;

    std::string envelope_url() const;
    std::string text() const;  // the address without its secret
};

// Nullopt for anything that is not a usable address.
std::optional<Dsn> parse_dsn(std::string_view text);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> process_env(const char* name);

// The address text from our two variables: the native one if set and valid
// UTF-8 (whatever it holds), else the front-end one under the same rule; an
// empty text counts as no address.
std::optional<std::string> select_report_address(const EnvLookup& env = process_env);

// ---- client ----------------------------------------------------------------

struct ClientOptions {
    std::optional<std::string> dsn;  // with none, SENTRY_DSN is consulted
    std::string release;
    std::string environment = "production";
    std::function<void(platform::json& event)> before_send;
    double sample_rate = 1.0;
    std::size_t max_breadcrumbs = 100;
    std::chrono::milliseconds shutdown_timeout{2000};
    // Captures an exception that escapes any thread, and std::terminate; and
    // becomes the process's sink of caught failures (platform/caught_failure.hpp).
    bool capture_terminate = true;
    EnvLookup env = process_env;
};

class Client {
public:
    explicit Client(ClientOptions options);
    ~Client();  // flushes for up to shutdown_timeout, then closes
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Whether events have a destination.
    bool enabled() const noexcept;
    const std::optional<Dsn>& dsn() const noexcept;

    void add_breadcrumb(platform::json crumb);
    // Completes the event (id, time, release, environment, breadcrumbs), runs the
    // before-send hook and queues it. Answers the event id, or empty when nothing
    // will be sent.
    std::string capture_event(platform::json event);
    std::string capture_message(std::string_view message, std::string_view level = "info");
    std::string capture_exception(const std::exception_ptr& e, bool handled);
    // A failure that a catch-all turned into an outcome (see
    // platform/caught_failure.hpp): an "error" event of the exception, tagged
    // with where it was caught and the thread.
    std::string capture_caught_failure(std::string_view source, const std::exception_ptr& e);
    // Waits until every queued event was sent (or failed); false on timeout.
    bool flush(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The event of a caught failure (Client::capture_caught_failure), before it is completed.
platform::json caught_failure_event(std::string_view source, const std::exception_ptr& e);

// The handle `run` keeps while the process lives.
using ReportGuard = std::unique_ptr<Client>;

// Error reporting at start-up: the address, the release, the client with its
// options and hook.
ReportGuard start_error_reporting(const EnvLookup& env = process_env);

}  // namespace tv::app::reporting
