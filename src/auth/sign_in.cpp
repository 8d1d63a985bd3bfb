#include "auth/sign_in.hpp"

#include <httplib.h>

#include <map>

#include "platform/log.hpp"
#include "platform/thread_name.hpp"

namespace tv::auth {

const char* const kSuccessPage =
    "<html><head><style>body{font-family:-apple-system,system-ui,sans-serif;display:flex;align-items:center;"
    "justify-content:center;min-height:100vh;margin:0;background:#fafaf9;color:#1c1917}.card{text-align:center;"
    "padding:2rem}h2{font-size:1.25rem;margin-bottom:0.5rem}p{color:#78716c;font-size:0.875rem}</style></head>"
    "<body><div class='card'><h2>Signed in successfully</h2><p>You can close this tab and return to Tollivance "
    "Recorder.</p></div></body></html>";
const char* const kStateMismatchPage =
    "<html><body><h2>Error</h2><p>State mismatch. Please try again.</p></body></html>";
const char* const kFailurePage =
    "<html><body><h2>Error</h2><p>Sign-in could not be completed. Please return to Tollivance Recorder and try "
    "again.</p></body></html>";

// ---- listener ---------------------------------------------------------------

CallbackListener::CallbackListener() : svr_(std::make_unique<httplib::Server>()) {}

std::expected<std::unique_ptr<CallbackListener>, std::string> CallbackListener::open() {
    std::unique_ptr<CallbackListener> l(new CallbackListener());
    CallbackListener* raw = l.get();
    auto& svr = *l->svr_;
    svr.new_task_queue = [] { return new httplib::ThreadPool(4); };
    svr.set_keep_alive_max_count(1);
    svr.set_payload_max_length(64 * 1024);
    svr.set_read_timeout(std::chrono::seconds(10));
    svr.Get(".*", [raw](const httplib::Request& req, httplib::Response& res) {
        auto page = raw->handle(req.target);
        if (page) {
            res.status = 200;
            res.set_content(*page, "text/html");
        } else {
            res.status = 500;
        }
    });
    int port = svr.bind_to_any_port("127.0.0.1");
    if (port <= 0) return std::unexpected(std::string("cannot listen on 127.0.0.1:0"));
    if (port > 65535) return std::unexpected(std::string("Failed to get server address"));
    l->port_ = static_cast<uint16_t>(port);
    l->thread_ = std::thread([raw] {
        platform::set_current_thread_name("auth-callback");
        raw->svr_->listen_after_bind();
        std::lock_guard lk(raw->mu_);
        raw->listen_ended_ = true;
        raw->cv_.notify_all();
    });
    // The server can only be stopped once it runs.
    for (;;) {
        {
            std::lock_guard lk(raw->mu_);
            if (raw->listen_ended_) break;
        }
        if (svr.is_running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return l;
}

std::optional<std::string> CallbackListener::handle(const std::string& target) {
    std::unique_lock lk(mu_);
    if (taken_ || closing_) return std::nullopt;
    taken_ = true;
    target_ = target;
    cv_.notify_all();
    cv_.wait(lk, [&] { return answered_ || closing_; });
    return answered_ ? page_ : std::nullopt;
}

std::expected<std::optional<std::string>, std::string> CallbackListener::wait_first(
    std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return taken_ || listen_ended_; });
    if (taken_) return std::optional<std::string>(target_);
    if (listen_ended_) return std::unexpected(std::string("the loopback listener stopped"));
    return std::optional<std::string>{};
}

void CallbackListener::respond(std::optional<std::string> html) {
    std::lock_guard lk(mu_);
    if (answered_) return;
    page_ = std::move(html);
    answered_ = true;
    cv_.notify_all();
}

CallbackListener::~CallbackListener() {
    {
        std::lock_guard lk(mu_);
        closing_ = true;
        cv_.notify_all();
    }
    svr_->stop();
    if (thread_.joinable()) thread_.join();
}

// ---- URL helpers --------------------------------------------------------------

std::string percent_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string browser_url(const std::string& base, uint16_t port, const PkceParams& p) {
    return base + "/auth/desktop?port=" + std::to_string(port) + "&dstate=" + percent_encode(p.state) +
           "&dchallenge=" + percent_encode(p.code_challenge);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// application/x-www-form-urlencoded; the last of repeated names wins.
std::map<std::string, std::string> decode_query(std::string_view q) {
    std::map<std::string, std::string> m;
    size_t pos = 0;
    while (pos <= q.size()) {
        size_t amp = q.find('&', pos);
        if (amp == std::string_view::npos) amp = q.size();
        std::string_view piece = q.substr(pos, amp - pos);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            std::string name = form_decode(piece.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
            m[std::move(name)] = std::move(value);
        }
        pos = amp + 1;
    }
    return m;
}

// The query of "http://127.0.0.1:{port}{target}", or the parser's complaint.
std::expected<std::string, std::string> callback_query(std::string_view target) {
    if (!target.empty() && target[0] != '/' && target[0] != '?' && target[0] != '#') {
        return std::unexpected(std::string("invalid port number"));
    }
    for (unsigned char c : target) {
        if (c <= 0x20 || c == 0x7F) return std::unexpected(std::string("invalid character in the request target"));
    }
    size_t hash = target.find('#');
    if (hash != std::string_view::npos) target = target.substr(0, hash);
    size_t q = target.find('?');
    if (q == std::string_view::npos) return std::string();
    return std::string(target.substr(q + 1));
}

std::expected<AuthUser, std::string> exchange_code(const std::string& code, const PkceParams& params,
                                                   const SignInOptions& options) {
    platform::ordered_json body = platform::ordered_json::object();
    body["code"] = code;
    body["code_verifier"] = params.code_verifier;
    std::string text = body.dump(-1, ' ', false, platform::ordered_json::error_handler_t::replace);
    std::unique_ptr<HttpClient> client;
    try {
        client = std::make_unique<HttpClient>(options.exchange_limits);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Exchange request failed: ") + e.what());
    }
    auto r = client->post_json(api_base() + "/api/auth/device/exchange", text);
    std::fill(text.begin(), text.end(), '\0');
    if (!r) return std::unexpected("Exchange request failed: " + r.error().text);
    if (r->status < 200 || r->status > 299) {
        std::string b = r->body_error ? std::string() : r->body;
        return std::unexpected("Exchange failed (HTTP " + status_text(r->status) + "): " + excerpt(b));
    }
    if (r->body_error) return std::unexpected("Failed to parse exchange response: " + r->body_error->text);
    auto parsed = parse_exchange_response(r->body);
    std::fill(r->body.begin(), r->body.end(), '\0');
    if (!parsed) return std::unexpected("Failed to parse exchange response: " + parsed.error());
    auto stored = store_credentials(*parsed);
    if (!stored) return std::unexpected(stored.error());
    return parsed->user;
}

}  // namespace

std::expected<AuthUser, std::string> do_auth_flow(const PkceParams& params, uint16_t /*port*/,
                                                  std::unique_ptr<CallbackListener> listener,
                                                  const SignInOptions& options) {
    auto first = listener->wait_first(options.callback_wait);
    if (!first) return std::unexpected("Server error: " + first.error());
    if (!*first) return std::unexpected(std::string("Auth timed out \xE2\x80\x94 no callback received within 5 minutes"));
    auto query = callback_query(**first);
    if (!query) {
        listener->respond(std::nullopt);
        return std::unexpected("Invalid callback URL: " + query.error());
    }
    auto params_in = decode_query(*query);
    auto code = params_in.find("code");
    if (code == params_in.end()) {
        listener->respond(std::nullopt);
        return std::unexpected(std::string("Missing code parameter in callback"));
    }
    auto state = params_in.find("state");
    if (state == params_in.end()) {
        listener->respond(std::nullopt);
        return std::unexpected(std::string("Missing state parameter in callback"));
    }
    if (!equal_constant_time(state->second, params.state)) {
        listener->respond(std::string(kStateMismatchPage));
        return std::unexpected(std::string("State mismatch \xE2\x80\x94 possible CSRF attack"));
    }
    // The browser learns of success only once the credentials are stored.
    auto user = exchange_code(code->second, params, options);
    listener->respond(std::string(user ? kSuccessPage : kFailurePage));
    std::fill(code->second.begin(), code->second.end(), '\0');
    return user;
}

std::expected<void, std::string> start_auth(framework::AppHandle& app, framework::Runtime& runtime,
                                            AuthState& state, const SignInOptions& options) {
    PkceParams params;
    try {
        params = generate_pkce();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Failed to start sign-in: ") + e.what());
    }
    auto opened = CallbackListener::open();
    if (!opened) {
        if (opened.error() == "Failed to get server address") return std::unexpected(opened.error());
        return std::unexpected("Failed to start loopback server: " + opened.error());
    }
    std::unique_ptr<CallbackListener> listener = std::move(*opened);
    uint16_t port = listener->port();
    {
        std::lock_guard lk(state.mu);
        state.params = params;
    }
    std::string url = browser_url(api_base(), port, params);
    auto shown = options.opener ? options.opener(url) : std::unexpected(std::string("no URL opener"));
    if (!shown) return std::unexpected("Failed to open browser: " + shown.error());

    framework::AppHandle* handle = &app;
    auto holder = std::make_shared<std::unique_ptr<CallbackListener>>(std::move(listener));
    bool spawned = runtime.spawn_blocking([params, port, holder, handle, options]() {
        platform::set_current_thread_name("auth-flow");
        std::expected<AuthUser, std::string> result = std::unexpected(std::string());
        try {
            result = do_auth_flow(params, port, std::move(*holder), options);
        } catch (const std::exception& e) {
            result = std::unexpected(std::string("Sign-in failed: ") + e.what());
        } catch (...) {
            result = std::unexpected(std::string("Sign-in failed"));
        }
        if (result) {
            handle->emit("auth-success", platform::dump_compact(user_json(*result)));
        } else {
            platform::stderr_line("Auth flow error: " + result.error());
            handle->emit("auth-error", platform::dump_compact(platform::ordered_json(result.error())));
        }
    });
    if (!spawned) return std::unexpected(std::string("Failed to start sign-in: the runtime is shut down"));
    return {};
}

}  // namespace tv::auth
