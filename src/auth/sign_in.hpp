#pragma once
// Browser sign-in: PKCE parameters, a one-shot loopback listener for the
// browser's callback, the code exchange and the announcement of the outcome.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "auth/credentials.hpp"
#include "auth/http_client.hpp"
#include "auth/pkce.hpp"
#include "auth/url_opener.hpp"
#include "framework/api.hpp"
#include "platform/owned_fd.hpp"

namespace tv::auth {

// Managed state of sign-in: the parameters of the latest attempt.
struct AuthState {
    std::mutex mu;
    std::optional<PkceParams> params;
};

// Bounds of the loopback listener: what one peer may make it hold.
struct ListenerLimits {
    // Open connections at once; a new one beyond it replaces the oldest that has
    // not finished its request (another user's first).
    size_t max_connections = 16;
    // The request head: bytes and lines (request line and headers).
    size_t max_head_bytes = size_t{8} * 1024;
    size_t max_head_lines = 64;
    // From accepting a connection until its request head is complete, and for
    // writing an answer out.
    std::chrono::milliseconds request_deadline = std::chrono::seconds(10);
};

// Opens a socket of the kernel's socket diagnostics (netlink), through which
// the listener asks who owns a peer's socket: a descriptor, or -1 with errno
// set where the system has none or refuses it.
using DiagSocketOpener = std::function<int()>;
int open_socket_diagnostics();

// Opens one of the kernel's connection tables (/proc/net/tcp, /proc/net/tcp6)
// for reading, where the listener reads who owns a peer's socket when the
// socket diagnostics do not answer: a descriptor, or -1 with errno set.
using TableOpener = std::function<int(const char* path)>;
int open_connection_table(const char* path);

struct SignInOptions {
    UrlOpener opener = open_url_with_system_opener;
    DiagSocketOpener socket_diagnostics = open_socket_diagnostics;
    TableOpener connection_tables = open_connection_table;
    // How long an attempt waits for the browser's callback.
    std::chrono::milliseconds callback_wait = std::chrono::minutes(5);
    // Limits of the code exchange: its answer's head, then its body.
    HttpLimits exchange_limits{.head = std::chrono::seconds(30), .body = std::chrono::seconds(30)};
    ListenerLimits listener_limits;
};

// An HTTP listener on 127.0.0.1 with a port the system picks, served by one
// thread that never blocks on a peer. Only a connection whose peer socket
// belongs to our own user and is still connected when it is accepted (asked of
// the kernel's socket diagnostics for that exact connection or, where they do
// not answer about the listener's own socket when it opens, read from that
// connection's row of /proc/net/tcp or tcp6, one read of a table for all the
// connections accepted before it began) may deliver the callback; others
// are answered 403 and the attempt goes on. It takes the first
// GET request it receives and holds it until `respond`; any later request is
// answered with an empty status 500. Closing it (the destructor) answers a
// request still held with an empty status 500, closes every connection and
// stops listening.
class CallbackListener {
public:
    static std::expected<std::unique_ptr<CallbackListener>, std::string> open(
        ListenerLimits limits = {}, DiagSocketOpener socket_diagnostics = open_socket_diagnostics,
        TableOpener connection_tables = open_connection_table);
    ~CallbackListener();
    CallbackListener(const CallbackListener&) = delete;
    CallbackListener& operator=(const CallbackListener&) = delete;

    uint16_t port() const { return port_; }

    // The first request's target (path and query as received); nullopt when none
    // arrived within `limit`; an error when the listener failed.
    std::expected<std::optional<std::string>, std::string> wait_first(std::chrono::milliseconds limit);

    // Answers the held request: a page (status 200, text/html) or, with nullopt,
    // an empty status 500.
    void respond(std::optional<std::string> html);

private:
    struct Conn;
    CallbackListener(ListenerLimits limits, DiagSocketOpener socket_diagnostics, TableOpener connection_tables);
    void run();
    void wake();
    // Takes a complete request head; answers what goes back now, or nullopt
    // when the request is held.
    std::optional<std::string> on_request(Conn& c, std::string_view head);

    ListenerLimits limits_;
    DiagSocketOpener socket_diagnostics_;
    TableOpener connection_tables_;
    // Decided once when the listener opens: whether the kernel's socket
    // diagnostics answer here, else the connection tables name the peers' owners.
    bool diagnostics_answer_ = false;
    platform::OwnedFd listen_fd_;
    platform::OwnedFd wake_fd_;
    std::thread thread_;
    uint16_t port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    bool taken_ = false;
    bool answered_ = false;
    bool closing_ = false;
    bool listen_ended_ = false;
    std::string listen_error_;
    std::string target_;
    std::optional<std::string> page_;
};

// "{base}/auth/desktop?port={}&dstate={}&dchallenge={}".
std::string browser_url(const std::string& base, uint16_t port, const PkceParams& p);

// Percent-encodes every byte but ASCII letters, digits and "-._~".
std::string percent_encode(std::string_view s);

// The browser's pages.
extern const char* const kSuccessPage;
extern const char* const kStateMismatchPage;
extern const char* const kFailurePage;

// One attempt: waits for the callback, checks it, exchanges the code, stores the
// credentials and answers the browser. Closes the listener before returning.
std::expected<AuthUser, std::string> do_auth_flow(const PkceParams& params, uint16_t port,
                                                  std::unique_ptr<CallbackListener> listener,
                                                  const SignInOptions& options);

// The command: prepares an attempt, opens the browser and hands the attempt to a
// blocking worker of `runtime`, which announces "auth-success" or "auth-error"
// through `app` (which must outlive the attempt).
std::expected<void, std::string> start_auth(framework::AppHandle& app, framework::Runtime& runtime, AuthState& state,
                                            const SignInOptions& options = {});

}  // namespace tv::auth
