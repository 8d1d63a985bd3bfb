#pragma once
// A local stand-in for the service, for tests and scripts/run on this machine:
// the browser sign-in page and code exchange, presigned uploads with their
// storage route, session creation, the telemetry endpoint and the update
// manifest with its update file. It listens on 127.0.0.1 only.
//
// Tests script it in process: each route can be given a queue of answers
// (status and body, a delay or stall, a dropped connection); a request takes
// the next scripted answer, or gets the normal behaviour when the queue is empty.
//
// Tests that drive the program from outside (end to end) read back what it
// stored through the inspection routes, which exist only when asked for, so
// that an ordinary run never hands stored recordings to any local process:
//   GET /inspect/objects/{key}  the stored object's bytes (404 for an unknown key)
//   GET /inspect/sessions       [{"id", "payload"}] of every accepted session creation
//
// The page's own calls (billing, telemetry) come from the page's origin and
// are answered with CORS for that origin alone, preflight included.
//
// End-to-end tests set the billing state from outside the process through the
// control routes, which exist only with a control token file: the service
// writes a fresh random token into it (a new file, owner-only), and every
// control request must carry it as "Authorization: Bearer <token>" and come
// from no web page (no Origin header):
//   POST /control/billing        a billing patch (see Billing::configure); 204, or 400 with the reason
//   GET  /control/billing        Billing::report()
//   POST /control/tokens         {"token"}: a device token the service accepts
//   GET  /control/requests/{route}  [{"method", "target", "origin", "authorized", "body", "status"}]
//                                of one billing or telemetry route (named as in route_name)
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

#ifndef TV_DESKTOP_TOKEN_PREFIX
#error "TV_DESKTOP_TOKEN_PREFIX must be set by the build (the manifest's desktopTokenPrefix)"
#endif

namespace tv::dev_service {

enum class Route {
    desktop,
    exchange,
    presign,
    put,
    sessions,
    telemetry,
    update_manifest,
    update_file,
    balance,
    refill_price,
    refill,
    grace,
    checkout,
    portal,
    preflight,  // CORS preflights of the page's calls
};

struct ScriptedAnswer {
    // 0 keeps the normal handling (after the delay).
    int status = 0;
    std::string body;
    std::string content_type = "application/json";
    // Waits this long before answering (a stall when longer than the client's limit).
    std::chrono::milliseconds delay{0};
    // Sends the head of the answer, then closes the connection without its body.
    bool drop = false;
    // Sends the body one byte per this interval (a trickle that no low-speed
    // limit notices); zero sends it at once.
    std::chrono::milliseconds drip{0};
    // /auth/desktop only: the query of the redirect to the loopback callback,
    // replacing "code=...&state=...".
    std::optional<std::string> redirect_query{};
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string authorization;
    std::string origin;
    std::string content_type;
    std::optional<uint64_t> content_length;
    std::string body;  // not kept for uploads
    int status = 0;    // what the service answered
};

// An update that "/latest.json" offers, its file served at "/updates/<version>".
struct PublishedUpdate {
    std::string version;
    std::string platform;  // the key under "platforms"
    std::string bytes;
    std::string signature;  // the manifest's signature text for the file
    std::string notes;
};

struct DevServiceOptions {
    uint16_t port = 0;                    // 0: the system picks one
    std::filesystem::path storage_dir{};  // empty: a fresh folder under TMPDIR
    std::string token_prefix{TV_DESKTOP_TOKEN_PREFIX};
    std::chrono::seconds url_expiry{300};  // lifetime of a presigned URL
    bool inspect = false;                  // serve the inspection routes
    // Track types ("tab", "mic") whose presign requests are refused with 403,
    // so that an end-to-end test can have one track's upload fail.
    std::vector<std::string> refused_uploads{};
    // The origins whose pages may call the billing and telemetry routes: the
    // program's page as its web view sends it.
    std::vector<std::string> page_origins{"app://localhost"};
    // Where to write the control token; empty: no control routes.
    std::filesystem::path control_token_file{};
};

class DevService {
public:
    explicit DevService(DevServiceOptions options = {});
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Binds 127.0.0.1 and serves on a thread of its own. False when it cannot
    // bind (or write the control token file); a port that another listener
    // holds is never shared.
    bool start();
    // True when the last start() failed because another listener holds the port.
    bool port_taken() const { return port_taken_; }
    void stop();
    uint16_t port() const { return port_; }
    std::string base_url() const;

    void script(Route route, std::vector<ScriptedAnswer> answers);
    // The user that the next code exchanges answer (any JSON; tests use broken ones).
    void set_user(nlohmann::json user);
    // A device token that the service accepts, as a sign-in would have issued it.
    std::string issue_token();

    // What "/latest.json" offers from now on (204 "no update" until then).
    void publish_update(PublishedUpdate update);

    // Scripts the billing state as POST /control/billing does; answers the
    // reason when the patch is refused.
    std::optional<std::string> configure_billing(const nlohmann::json& patch);
    nlohmann::json billing_report() const;

    std::vector<RecordedRequest> requests(Route route) const;
    // The stored object's file, when the key was uploaded.
    std::optional<std::filesystem::path> stored_object(const std::string& key) const;
    const std::filesystem::path& storage_dir() const { return storage_dir_; }

    static constexpr uint64_t kMaxObjectBytes = 134217728;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<httplib::Server> svr_;
    std::thread thread_;
    uint16_t port_ = 0;
    bool port_taken_ = false;
    std::filesystem::path storage_dir_;
    bool own_storage_ = false;
};

}  // namespace tv::dev_service
