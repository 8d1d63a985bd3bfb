/*
 * Runs an HTTP server on the loopback address that plays sign-in, uploads, sessions, updates and
 * billing for the program under test. A request to a scriptable route first takes one scripted
 * answer, which may delay it or reply in its place; otherwise the route does its real work, and
 * the request is recorded with its status. The state sits in `Impl` and its changing parts are
 * shared by handlers and callers under one mutex. `start` registers the routes, binds the port and
 * listens on its own thread; `stop` wakes sleeping handlers and joins that thread.
 */
#include "dev_service.hpp"

#include <algorithm>

#include "billing.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace tv::dev_service {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Compared letter for letter at presign and at upload, and part of the signed text, so all three
// have to agree on it.
constexpr const char* kContentType = "audio/webm;codecs=opus";

std::string random_bytes_text(size_t n, bool hex_form);

// Base64 in the URL alphabet without padding signs, so 32 bytes give 43 characters.
std::string b64url(const unsigned char* d, size_t n) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        // Old bits run out at the top of `acc`, which does no harm: at most 4 are left over from
        // before, so no more than 12 matter here.
        acc = (acc << 8) | d[i];
        bits += 8;
        while (bits >= 6) {
            out += abc[(acc >> (bits - 6)) & 63];
            bits -= 6;
        }
    }
    // The 2 or 4 bits left over are filled up with zeros on the right. The single byte 0xFF gives
    // 63 and then 48, which is "_w".
    if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
    return out;
}

// Lower case matters: upload signatures are compared as text.
std::string hex(const unsigned char* d, size_t n) {
    static const char* h = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += h[d[i] >> 4];
        s += h[d[i] & 15];
    }
    return s;
}

// `n` counts random bytes, not characters: 32 bytes give 64 hex digits, 24 bytes give 32
// characters in the other form.
std::string random_bytes_text(size_t n, bool hex_form) {
    std::vector<unsigned char> b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return hex_form ? hex(b.data(), n) : b64url(b.data(), n);
}

// The S256 challenge of PKCE: the verifier's SHA-256 digest in base64url. It has 43 characters
// whatever the verifier's length.
std::string s256(const std::string& verifier) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
    return b64url(d, sizeof d);
}

// For equal lengths the time taken doesn't tell where the texts differ. Two empty texts count as
// equal, so a caller must rule out an empty expected value itself.
bool same(const std::string& a, const std::string& b) {
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

// Escapes byte by byte and leaves the unreserved URL characters alone: a space becomes %20, an
// ampersand %26.
std::string pct(const std::string& s) {
    static const char* h = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += h[c >> 4];
            out += h[c & 15];
        }
    }
    return out;
}

// The id becomes a part of the object key and so of the upload URL. Without slashes, dots or
// question marks it can't change the shape of either.
bool safe_id(const std::string& s) {
    if (s.empty() || s.size() > 200) return false;
    for (unsigned char c : s)
        if (!(isalnum(c) || c == '-' || c == '_')) return false;
    return true;
}

json error_body(const std::string& text) { return json{{"error", text}}; }

// Whole days in UTC, so the date changes at midnight UTC and not at local midnight.
std::chrono::sys_days today() { return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()); }

// The routes the program's page calls itself, from its own origin.
bool page_route(const std::string& path) {
    // Used for the preflight and for the answers after it, so that both cover the same paths.
    return path.starts_with("/api/billing/") || path == "/api/desktop/telemetry";
}

// The names that `/control/requests/` understands. Routes not listed here, such as uploads, can be
// read through `requests` in the same process.
constexpr std::pair<Route, const char*> kPageRouteNames[] = {
    {Route::balance, "balance"},     {Route::refill_price, "refill_price"}, {Route::refill, "refill"},
    {Route::grace, "grace"},         {Route::checkout, "checkout"},         {Route::portal, "portal"},
    {Route::telemetry, "telemetry"}, {Route::preflight, "preflight"},
};

std::optional<Route> page_route_named(const std::string& name) {
    for (const auto& [r, n] : kPageRouteNames)
        if (name == n) return r;
    return std::nullopt;
}

std::string lower(std::string s) {
    // The cast to unsigned matters: `tolower` is undefined for negative values, which a plain
    // `char` may hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A preflight may ask only for what the page's calls use.
bool preflight_asks_allowed(const httplib::Request& req) {
    // A missing header reads as empty text and is refused with the other methods.
    const std::string method = req.get_header_value("Access-Control-Request-Method");
    if (method != "GET" && method != "POST") return false;
    std::string headers = lower(req.get_header_value("Access-Control-Request-Headers"));
    size_t at = 0;
    // The comparison allows `at` to equal the length, so an empty list or a trailing comma gives
    // one last empty item, which is skipped. "authorization, content-type" is cut at 13 and its
    // second item is trimmed.
    while (at <= headers.size()) {
        size_t comma = headers.find(',', at);
        std::string h = headers.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        // For an item of blanks this erases everything; the next line then starts at 0 on empty
        // text, which is allowed.
        h.erase(0, h.find_first_not_of(' '));
        h.erase(h.find_last_not_of(' ') + 1);
        if (!h.empty() && h != "authorization" && h != "content-type") return false;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return true;
}

// Writes a fresh random token into `path`, a new file readable by its owner only.
std::optional<std::string> write_control_token(const fs::path& path) {
    // Fails if something is already at the path, a link included, so an old token file is never
    // reused. The mode is set at creation, which leaves no moment with wider access.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    std::string token = random_bytes_text(32, true);
    // A short write counts as a failure, since half a token would be of no use to the reader.
    bool ok = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
    // `close` stands first in the condition so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return token;
}

}  // namespace

// State shared between the server's handlers and the callers of `DevService`. `mu` guards the
// parts that change while requests run. `opt` and `storage` are set in the constructor and
// `secret` at creation, and they are read without it.
struct DevService::Impl {
    DevServiceOptions opt;
    mutable std::mutex mu;
    std::condition_variable cv;
    // Set under `mu` by `stop`; both `pause` and the slow answers look at it to end early.
    bool stopping = false;
    std::map<Route, std::deque<ScriptedAnswer>> scripts;
    std::map<Route, std::vector<RecordedRequest>> recorded;
    // Expiry uses the steady clock, so setting the system time neither revives nor ends a code.
    struct Code {
        std::string challenge;
        std::chrono::steady_clock::time_point expires;
    };
    std::map<std::string, Code> codes;
    // Each token keeps the user as it was when issued; a later `set_user` doesn't change it.
    std::map<std::string, json> tokens;
    // Maps the object key to the file in storage, and is filled only once an upload is complete.
    std::map<std::string, fs::path> objects;
    std::map<std::string, std::string> sessions;  // recordingAttemptId -> id
    json accepted_sessions = json::array();       // {"id", "payload"} per accepted creation
    json user = {{"id", "user-1"}, {"name", "Test Tutor"}, {"email", "tutor@example.test"}, {"image", nullptr}};
    // Drawn anew for each service, so an upload URL signed by another instance is refused.
    std::string secret = random_bytes_text(32, true);
    fs::path storage;
    uint64_t object_counter = 0;
    std::optional<PublishedUpdate> update;
    // The day seeds the first period end. Later calls pass their own day.
    Billing billing{today()};
    std::string control_token;

    // The origin must equal a listed one exactly, scheme and port included. A request without the
    // header doesn't qualify.
    bool allowed_origin(const httplib::Request& req) const {
        return req.has_header("Origin") &&
               std::ranges::find(opt.page_origins, req.get_header_value("Origin")) != opt.page_origins.end();
    }

    // Control requests carry the control token and come from no web page.
    bool controller(const httplib::Request& req) const {
        const std::string h = req.get_header_value("Authorization");
        // The test for an empty token matters: with no token set, "Bearer " followed by nothing
        // would otherwise compare equal. The 7 is the length of that prefix.
        return !control_token.empty() && !req.has_header("Origin") && h.starts_with("Bearer ") &&
               same(h.substr(7), control_token);
    }

    // Hands out one scripted answer per request, in the order scripted. With an empty queue the
    // route behaves normally.
    std::optional<ScriptedAnswer> take(Route r) {
        std::lock_guard lk(mu);
        auto& q = scripts[r];
        if (q.empty()) return std::nullopt;
        ScriptedAnswer a = std::move(q.front());
        q.pop_front();
        return a;
    }

    void pause(std::chrono::milliseconds d) {
        std::unique_lock lk(mu);
        // Waiting releases `mu`, so other requests go on meanwhile. The wait ends after `d`, or at
        // once when the service stops.
        cv.wait_for(lk, d, [&] { return stopping; });
    }

    // Takes `mu` itself, so no caller may hold it: the mutex isn't recursive. The entry is built
    // before locking, which keeps the copying of the body out of the lock.
    void record(Route r, const httplib::Request& req, int status, bool keep_body = true) {
        RecordedRequest rr;
        rr.method = req.method;
        rr.target = req.target;
        rr.authorization = req.get_header_value("Authorization");
        rr.origin = req.get_header_value("Origin");
        rr.content_type = req.get_header_value("Content-Type");
        if (req.has_header("Content-Length")) {
            rr.content_length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
        }
        // Keeps the first 64 KiB at most. Uploads and update downloads pass false and record no
        // body.
        if (keep_body) rr.body = req.body.substr(0, 64 * 1024);
        rr.status = status;
        std::lock_guard lk(mu);
        recorded[r].push_back(std::move(rr));
    }

    // Returns a copy of the user, so the result stays valid after the lock is gone. The scheme
    // name is matched with its exact case.
    std::optional<json> bearer_user(const httplib::Request& req) {
        std::string h = req.get_header_value("Authorization");
        if (!h.starts_with("Bearer ")) return std::nullopt;
        std::string tok = h.substr(7);
        std::lock_guard lk(mu);
        auto it = tokens.find(tok);
        if (it == tokens.end()) return std::nullopt;
        return it->second;
    }

    std::string sign(const std::string& key, uint64_t size, long long exp) {
        // Newlines keep the fields apart: without them, size 1 with expiry 23 would give the same
        // text as size 12 with expiry 3. A change to key, size or expiry therefore changes the
        // signature.
        std::string msg = key + "\n" + std::to_string(size) + "\n" + kContentType + "\n" + std::to_string(exp);
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
        return hex(mac, len);
    }

    // Answers a scripted reply; true when it did.
    bool scripted(Route r, const httplib::Request& req, httplib::Response& res, const std::optional<ScriptedAnswer>& a,
                  bool keep_body = true) {
        // Status 0 marks an entry that only adds a delay or a redirect query; the route then goes
        // on with its real work.
        if (!a || a->status == 0) return false;
        res.status = a->status;
        if (a->drop) {
            // An empty body is replaced by 64 spaces, so that there is a promised length left to
            // break. The provider gives up at once, and the client sees the headers and then a cut
            // connection.
            auto body = std::make_shared<std::string>(a->body.empty() ? std::string(64, ' ') : a->body);
            res.set_content_provider(body->size(), a->content_type,
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
        } else if (a->drip.count() > 0) {
            // The body is shared with the provider, because that runs after this method has
            // returned.
            auto body = std::make_shared<std::string>(a->body);
            res.set_content_provider(body->size(), a->content_type,
                                     [this, body, drip = a->drip](size_t offset, size_t, httplib::DataSink& sink) {
                                         // One byte follows each pause, so a body of 100 bytes
                                         // with a 50 ms drip takes about 5 seconds.
                                         pause(drip);
                                         {
                                             std::lock_guard lk(mu);
                                             // Ends the answer early on a stop, or `stop` would
                                             // have to wait for the remaining bytes.
                                             if (stopping) return false;
                                         }
                                         return sink.write(body->data() + offset, 1);
                                     });
        } else {
            res.set_content(a->body, a->content_type);
        }
        // Recorded before a cut or slow body goes out, with the status the script named and not
        // how the transfer ended.
        record(r, req, a->status, keep_body);
        return true;
    }

    // What gets recorded is the request and the status; the answer's body is not kept. Call it
    // without holding `mu`, as `record` locks it.
    void answer_json(Route r, const httplib::Request& req, httplib::Response& res, int status, const json& body,
                     bool keep_body = true) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
        record(r, req, status, keep_body);
    }
};

DevService::DevService(DevServiceOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->opt = std::move(options);
    storage_dir_ = impl_->opt.storage_dir;
    if (storage_dir_.empty()) {
        const char* t = std::getenv("TMPDIR");
        // TMPDIR counts only when it is an absolute path; otherwise the folder goes below /tmp.
        std::string tmpl = std::string(t && *t == '/' ? t : "/tmp") + "/tv-dev-storage-XXXXXX";
        // `mkdtemp` writes the chosen name over the X's, so it needs a changeable copy with an end
        // mark.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (::mkdtemp(buf.data())) {
            storage_dir_ = buf.data();
            // Set only for a folder made here, so the destructor leaves a folder named in the
            // options alone.
            own_storage_ = true;
        }
    } else {
        fs::create_directories(storage_dir_);
    }
    impl_->storage = storage_dir_;
}

DevService::~DevService() {
    // The server has to be down before the folder goes, or a handler could still be writing an
    // upload into it.
    stop();
    if (own_storage_) {
        // The form with an error code doesn't throw, which matters in a destructor.
        std::error_code ec;
        fs::remove_all(storage_dir_, ec);
    }
}

// The port is known only after `start` has bound it, so ask for the URL after that.
std::string DevService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Adds behind the answers still queued for this route; it doesn't replace them.
void DevService::script(Route route, std::vector<ScriptedAnswer> answers) {
    std::lock_guard lk(impl_->mu);
    auto& q = impl_->scripts[route];
    for (auto& a : answers) q.push_back(std::move(a));
}

void DevService::set_user(json user) {
    std::lock_guard lk(impl_->mu);
    impl_->user = std::move(user);
}

std::string DevService::issue_token() {
    // The prefix comes from the options, followed by 32 random characters.
    std::string tok = impl_->opt.token_prefix + random_bytes_text(24, false);
    std::lock_guard lk(impl_->mu);
    impl_->tokens[tok] = impl_->user;
    return tok;
}

// Replaces the earlier update. The manifest and the file route both read this one record, so they
// switch together.
void DevService::publish_update(PublishedUpdate update) {
    std::lock_guard lk(impl_->mu);
    impl_->update = std::move(update);
}

// Takes the same lock as the billing routes, so a patch can't fall into the middle of a request.
std::optional<std::string> DevService::configure_billing(const json& patch) {
    std::lock_guard lk(impl_->mu);
    return impl_->billing.configure(patch);
}

json DevService::billing_report() const {
    std::lock_guard lk(impl_->mu);
    return impl_->billing.report();
}

// Returns a copy, so a test can go through it while further requests arrive.
std::vector<RecordedRequest> DevService::requests(Route route) const {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->recorded.find(route);
    return it == impl_->recorded.end() ? std::vector<RecordedRequest>{} : it->second;
}

// Takes the key that presign returned. The result is empty until that upload has succeeded.
std::optional<fs::path> DevService::stored_object(const std::string& key) const {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->objects.find(key);
    if (it == impl_->objects.end()) return std::nullopt;
    return it->second;
}

// Does its work in a fixed order: routes first, then the token file, the port and the listening
// thread. A running service answers true without doing anything. After a failed token file or bind
// `svr_` is empty again, so the object doesn't look started.
bool DevService::start() {
    if (svr_) return true;
    svr_ = std::make_unique<httplib::Server>();
    // Handlers keep this raw pointer. It stays valid because the destructor stops the server and
    // joins its thread before `impl_` goes.
    Impl* im = impl_.get();
    auto& svr = *svr_;
    // One byte of room above the largest object, so that the library's own limit doesn't get in
    // the way of an upload of exactly that size.
    svr.set_payload_max_length(kMaxObjectBytes + 1);
    svr.set_read_timeout(std::chrono::seconds(30));
    // Idle connections close soon, so that stopping never waits long for them.
    svr.set_keep_alive_timeout(1);

    svr.Get("/auth/desktop", [im](const httplib::Request& req, httplib::Response& res) {
        // The opening of a scriptable route: take one entry, sit out its delay, then let it answer
        // if it has a status. `a` stays in use below for the redirect query.
        auto a = im->take(Route::desktop);
        if (a && a->delay.count() > 0) im->pause(a->delay);
        if (im->scripted(Route::desktop, req, res, a)) return;
        std::string port = req.get_param_value("port");
        std::string state = req.get_param_value("dstate");
        std::string challenge = req.get_param_value("dchallenge");
        char* end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        // `*end` rejects trailing text such as "80x", and the range rejects 0 and 65536. A
        // challenge must have 43 characters because that is the length of a SHA-256 digest in
        // base64url.
        if (port.empty() || *end || p < 1 || p > 65535 || state.empty() || challenge.size() != 43) {
            res.status = 400;
            res.set_content("<html><body><p>Bad sign-in request.</p></body></html>", "text/html");
            im->record(Route::desktop, req, 400);
            return;
        }
        std::string code = random_bytes_text(32, false);
        {
            std::lock_guard lk(im->mu);
            // Ties the code to the challenge for two minutes; the exchange has to present the
            // matching verifier in that time.
            im->codes[code] = {challenge, std::chrono::steady_clock::now() + std::chrono::minutes(2)};
        }
        // A script may replace the query while the redirect itself still happens. The state
        // arrives decoded, so it is escaped again, or an ampersand in it would start a new
        // parameter.
        std::string query = (a && a->redirect_query) ? *a->redirect_query : "code=" + code + "&state=" + pct(state);
        res.status = 302;
        // Built from the parsed number, and the host is fixed, so the redirect can only lead to
        // this machine.
        res.set_header("Location", "http://127.0.0.1:" + std::to_string(p) + "/callback?" + query);
        im->record(Route::desktop, req, 302);
    });

    svr.Post("/api/auth/device/exchange", [im](const httplib::Request& req, httplib::Response& res) {
        auto a = im->take(Route::exchange);
        if (a && a->delay.count() > 0) im->pause(a->delay);
        if (im->scripted(Route::exchange, req, res, a)) return;
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("code") || !body["code"].is_string() ||
            !body.contains("code_verifier") || !body["code_verifier"].is_string()) {
            im->answer_json(Route::exchange, req, res, 400, error_body("code and code_verifier are required"));
            return;
        }
        std::string code = body["code"];
        std::string verifier = body["code_verifier"];
        // Held from the lookup to the erase, so that two requests with the same code can't both
        // get a token.
        std::unique_lock lk(im->mu);
        auto it = im->codes.find(code);
        if (it == im->codes.end() || it->second.expires < std::chrono::steady_clock::now()) {
            // Released first because `answer_json` records the request and locks `mu` itself;
            // still holding it would deadlock.
            lk.unlock();
            im->answer_json(Route::exchange, req, res, 401, error_body("unknown or expired code"));
            return;
        }
        // Copied because the erase below ends the life of the entry.
        std::string challenge = it->second.challenge;
        im->codes.erase(it);  // single use
        // By now the code is gone, so a wrong verifier uses it up and the client has to sign in
        // again. 43 to 128 characters is the length PKCE allows for a verifier.
        if (verifier.size() < 43 || verifier.size() > 128 || !same(s256(verifier), challenge)) {
            lk.unlock();
            im->answer_json(Route::exchange, req, res, 401, error_body("code verifier does not match"));
            return;
        }
        std::string token = im->opt.token_prefix + random_bytes_text(24, false);
        im->tokens[token] = im->user;
        // Built under the lock, so the answer shows the same user that was stored with the token.
        json answer = {{"token", token}, {"user", im->user}};
        lk.unlock();
        im->answer_json(Route::exchange, req, res, 200, answer);
    });

    svr.Post("/api/upload/presign", [im, this](const httplib::Request& req, httplib::Response& res) {
        auto a = im->take(Route::presign);
        if (a && a->delay.count() > 0) im->pause(a->delay);
        if (im->scripted(Route::presign, req, res, a)) return;
        // The token is checked before the body, so a request without one gets 401 even when its
        // body is broken.
        if (!im->bearer_user(req)) {
            im->answer_json(Route::presign, req, res, 401, error_body("unauthorized"));
            return;
        }
        json b = json::parse(req.body, nullptr, false);
        // Four fields are required and the size must be 4, so an extra field is refused too. The
        // declared size must be a whole number from 1 to `kMaxObjectBytes`; negative numbers and
        // fractions fail the unsigned test.
        bool ok = b.is_object() && b.size() == 4 && b.contains("contentType") && b["contentType"] == kContentType &&
                  b.contains("declaredSize") && b["declaredSize"].is_number_unsigned() &&
                  b["declaredSize"].get<uint64_t>() >= 1 && b["declaredSize"].get<uint64_t>() <= kMaxObjectBytes &&
                  b.contains("fileType") && (b["fileType"] == "tab" || b["fileType"] == "mic") &&
                  b.contains("sessionId") && b["sessionId"].is_string() && safe_id(b["sessionId"]);
        if (!ok) {
            im->answer_json(Route::presign, req, res, 400, error_body("invalid presign request"));
            return;
        }
        // Lets a test refuse one kind of recording, for example "mic", while the other still goes
        // through.
        if (std::ranges::find(im->opt.refused_uploads, b["fileType"].get<std::string>()) !=
            im->opt.refused_uploads.end()) {
            im->answer_json(Route::presign, req, res, 403, error_body("upload refused"));
            return;
        }
        uint64_t size = b["declaredSize"];
        std::string key;
        {
            std::lock_guard lk(im->mu);
            // The counter keeps keys distinct even when the same session asks twice for the same
            // file type; raising it needs the lock.
            key = "recordings/" + b["sessionId"].get<std::string>() + "/" + b["fileType"].get<std::string>() + "-" +
                  std::to_string(++im->object_counter) + "-" + random_bytes_text(4, true) + ".webm";
        }
        // In seconds of the system clock, which is what the upload route compares it with.
        long long exp = static_cast<long long>(std::time(nullptr)) + im->opt.url_expiry.count();
        // The key needs no escaping: it is made of letters, digits, dashes, underscores, dots and
        // slashes. Size and expiry are readable in the URL but covered by the signature.
        std::string url = base_url() + "/storage/" + key + "?size=" + std::to_string(size) +
                          "&exp=" + std::to_string(exp) + "&sig=" + im->sign(key, size, exp);
        im->answer_json(Route::presign, req, res, 200, json{{"url", url}, {"key", key}, {"expiresIn", 300}});
    });

    svr.Put("/storage/(.+)", [im](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
        auto a = im->take(Route::put);
        if (a && a->delay.count() > 0) im->pause(a->delay);
        // Everything after `/storage/`, slashes included, which gives back the key as presign
        // built it.
        std::string key = req.matches[1];
        uint64_t size = std::strtoull(req.get_param_value("size").c_str(), nullptr, 10);
        long long exp = std::strtoll(req.get_param_value("exp").c_str(), nullptr, 10);
        std::string sig = req.get_param_value("sig");
        // Signs the URL's own values again and compares, so raising `size` or `exp` by hand ends
        // in 403. An upload in the very second of expiry is still accepted.
        bool signed_ok = same(im->sign(key, size, exp), sig) && exp >= static_cast<long long>(std::time(nullptr));
        // The length must be sent and must equal the signed size, so a chunked upload without it
        // is refused.
        bool headers_ok = req.get_header_value("Content-Type") == kContentType && req.has_header("Content-Length") &&
                          std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) == size &&
                          size <= kMaxObjectBytes;
        // When a script will answer or a check has failed, no file is opened and the body is read
        // and thrown away.
        bool store = !(a && a->status != 0) && signed_ok && headers_ok;
        // The random name keeps parallel uploads apart. The part lies in the same folder as the
        // final file, so the rename needs no copying.
        fs::path part = im->storage / ("object-" + random_bytes_text(8, true) + ".part");
        int fd = store ? ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
        uint64_t received = 0;
        bool write_ok = true;
        // The body is always read, so that the client sees the answer.
        reader([&](const char* data, size_t len) {
            // Counted even when nothing is stored. The total is compared with the signed size
            // further down.
            received += len;
            if (fd >= 0 && write_ok) {
                size_t off = 0;
                while (off < len) {
                    // `write` may take less than it was given, so the loop goes on from `off`
                    // until the piece is done.
                    ssize_t n = ::write(fd, data + off, len - off);
                    if (n <= 0) {
                        write_ok = false;
                        break;
                    }
                    off += static_cast<size_t>(n);
                }
            }
            // Goes on reading after a failed write too; `write_ok` remembers the failure for the
            // answer.
            return true;
        });
        if (fd >= 0) ::close(fd);
        // Comes after the body has been read, unlike in the other routes. A scripted status has
        // turned `store` off above, so there is no part file to remove.
        if (im->scripted(Route::put, req, res, a, false)) return;
        // Removes the part file whenever one may have been opened, so a refused upload leaves
        // nothing behind.
        auto refuse = [&](int status, const std::string& why) {
            if (store) ::unlink(part.c_str());
            res.status = status;
            res.set_content("<Error><Message>" + why + "</Message></Error>", "application/xml");
            im->record(Route::put, req, status, false);
        };
        // The signature comes first, so a request that fails on both counts gets 403 and not 400.
        if (!signed_ok) return refuse(403, "signature does not match or has expired");
        if (!headers_ok) return refuse(400, "content type or length does not match the signed upload");
        if (fd < 0 || !write_ok) return refuse(500, "storage failed");
        if (received != size) return refuse(400, "incomplete body");
        // The file name comes from a hash of the key, so the key's slashes don't create folders. A
        // second upload with the same key replaces the first.
        fs::path final_path = im->storage / ("object-" + std::to_string(std::hash<std::string>{}(key)) + ".webm");
        std::error_code ec;
        fs::rename(part, final_path, ec);
        if (ec) return refuse(500, "storage failed");
        {
            std::lock_guard lk(im->mu);
            // Entered after the rename, so `stored_object` doesn't hand out a file that is still
            // being written.
            im->objects[key] = final_path;
        }
        res.status = 200;
        res.set_header("ETag", "\"" + random_bytes_text(8, true) + "\"");
        im->record(Route::put, req, 200, false);
    });

    svr.Post("/api/sessions", [im](const httplib::Request& req, httplib::Response& res) {
        auto a = im->take(Route::sessions);
        if (a && a->delay.count() > 0) im->pause(a->delay);
        if (im->scripted(Route::sessions, req, res, a)) return;
        if (!im->bearer_user(req)) {
            im->answer_json(Route::sessions, req, res, 401, error_body("unauthorized"));
            return;
        }
        json b = json::parse(req.body, nullptr, false);
        auto str = [&](const char* k) { return b.contains(k) && b[k].is_string(); };
        auto str_or_null = [&](const char* k) { return b.contains(k) && (b[k].is_string() || b[k].is_null()); };
        // The object test has to stay first, because `value` throws on other JSON types. The audio
        // keys, tutor name and title may be null but must be present; only `languageCheckMode` may
        // be left out.
        bool ok = b.is_object() && str("startedAt") && str_or_null("tabAudioR2Key") && str_or_null("micAudioR2Key") &&
                  str("targetLanguage") && str_or_null("tutorName") && str_or_null("sessionTitle") &&
                  b.value("sessionType", json()) == "tutor" && b.value("recordingSource", json()) == "desktop_app" &&
                  str("recordingAttemptId") && b.contains("durationSeconds") &&
                  b["durationSeconds"].is_number_unsigned() &&
                  (!b.contains("languageCheckMode") || b["languageCheckMode"].is_string()) &&
                  b.contains("recorderMetadata") && b["recorderMetadata"].is_object();
        if (!ok) {
            im->answer_json(Route::sessions, req, res, 400, error_body("invalid session payload"));
            return;
        }
        std::string attempt = b["recordingAttemptId"];
        // Lookup and insertion share one lock, so two parallel posts of the same attempt get the
        // same id.
        std::unique_lock lk(im->mu);
        auto it = im->sessions.find(attempt);
        bool fresh = it == im->sessions.end();
        // A repeated attempt gets its first id back with 200 instead of 201, so a client may send
        // again after a lost answer.
        std::string id = fresh ? "sess_" + random_bytes_text(8, true) : it->second;
        if (fresh) im->sessions[attempt] = id;
        // Added for a repeat as well, so a test can see how often a session was sent and with
        // what.
        im->accepted_sessions.push_back(json{{"id", id}, {"payload", b}});
        lk.unlock();
        im->answer_json(Route::sessions, req, res, fresh ? 201 : 200, json{{"id", id}, {"status", "processing"}});
    });

    // Any event from a signed-in device is taken; the body is not checked
    // beyond being a JSON object.
    svr.Post("/api/desktop/telemetry", [im](const httplib::Request& req, httplib::Response& res) {
        auto a = im->take(Route::telemetry);
        if (a && a->delay.count() > 0) im->pause(a->delay);
        if (im->scripted(Route::telemetry, req, res, a)) return;
        if (!im->bearer_user(req)) {
            im->answer_json(Route::telemetry, req, res, 401, error_body("unauthorized"));
            return;
        }
        // Broken JSON becomes a discarded value, which is no object, so it gets 400 like a list or
        // a number.
        if (!json::parse(req.body, nullptr, false).is_object()) {
            im->answer_json(Route::telemetry, req, res, 400, error_body("invalid telemetry event"));
            return;
        }
        im->answer_json(Route::telemetry, req, res, 202, json::object());
    });

    svr.Get("/latest.json", [im, this](const httplib::Request& req, httplib::Response& res) {
        auto a = im->take(Route::update_manifest);
        if (a && a->delay.count() > 0) im->pause(a->delay);
        if (im->scripted(Route::update_manifest, req, res, a)) return;
        std::unique_lock lk(im->mu);
        if (!im->update) {
            lk.unlock();
            // With nothing published the answer is 204 without a body, which is how a client
            // learns that there is no update.
            res.status = 204;
            im->record(Route::update_manifest, req, 204);
            return;
        }
        // A reference into the shared record, so the manifest has to be finished before the lock
        // is released.
        const PublishedUpdate& u = *im->update;
        json m = {{"version", u.version},
                  {"notes", u.notes},
                  {"pub_date", "2026-01-01T00:00:00Z"},
                  {"platforms",
                   {{u.platform, {{"signature", u.signature}, {"url", base_url() + "/updates/" + pct(u.version)}}}}}};
        lk.unlock();
        im->answer_json(Route::update_manifest, req, res, 200, m);
    });

    svr.Get("/updates/(.+)", [im](const httplib::Request& req, httplib::Response& res) {
        auto a = im->take(Route::update_file);
        if (a && a->delay.count() > 0) im->pause(a->delay);
        if (im->scripted(Route::update_file, req, res, a, false)) return;
        std::unique_lock lk(im->mu);
        // The library decodes the path before matching, so the plain version is compared here
        // although the manifest's URL has it escaped: 1.0+2 travels as 1.0%2B2.
        if (!im->update || req.matches[1] != im->update->version) {
            lk.unlock();
            im->answer_json(Route::update_file, req, res, 404, error_body("no such update"), false);
            return;
        }
        // Copied so that the lock isn't held while sending, and a new update may be published
        // meanwhile.
        std::string bytes = im->update->bytes;
        lk.unlock();
        res.status = 200;
        res.set_content(std::move(bytes), "application/octet-stream");
        im->record(Route::update_file, req, 200, false);
    });
    // The page's calls: answered with CORS for the page's origin alone, errors
    // included, so that the page can read a refusal's status.
    svr.set_post_routing_handler([im](const httplib::Request& req, httplib::Response& res) {
        // Preflights are left out because their own route sets these headers. Scripted answers
        // pass through here as well and get them too.
        if (req.method != "OPTIONS" && page_route(req.path) && im->allowed_origin(req)) {
            res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
            // The answer depends on the asking origin, so a cache must not give it to another one.
            res.set_header("Vary", "Origin");
        }
    });
    svr.Options("/api/.*", [im](const httplib::Request& req, httplib::Response& res) {
        // Path, origin and the requested method and headers must all fit. A refusal carries no
        // CORS headers, and the browser then doesn't send the real call.
        const bool ok = page_route(req.path) && im->allowed_origin(req) && preflight_asks_allowed(req);
        res.status = ok ? 204 : 403;
        if (ok) {
            res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
            res.set_header("Access-Control-Allow-Methods", "GET, POST");
            res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
            // The browser may remember the permission for 10 minutes, so there can be fewer
            // recorded preflights than calls.
            res.set_header("Access-Control-Max-Age", "600");
            res.set_header("Vary", "Origin");
        }
        im->record(Route::preflight, req, res.status);
    });

    // The billing routes: a scripted answer first, then the device token, then
    // the account's billing. Nothing of theirs may be cached.
    auto billing_route = [im](Route r, auto act) {
        // Captures `act` by value, because the server keeps the handler after `start` has
        // returned.
        return [im, r, act](const httplib::Request& req, httplib::Response& res) {
            // Set before the script gets its turn, so scripted answers and refusals carry it too.
            res.set_header("Cache-Control", "no-store");
            auto a = im->take(r);
            if (a && a->delay.count() > 0) im->pause(a->delay);
            if (im->scripted(r, req, res, a)) return;
            if (!im->bearer_user(req)) {
                im->answer_json(r, req, res, 401, error_body("unauthorized"));
                return;
            }
            BillingAnswer out;
            {
                // `Billing` has no lock of its own, so the action runs under `mu`. The result is
                // kept in `out` and sent after the block, since recording locks again.
                std::lock_guard lk(im->mu);
                out = act(req, im->billing);
            }
            im->answer_json(r, req, res, out.status, out.body);
        };
    };
    svr.Get("/api/billing/balance",
            billing_route(Route::balance, [](const httplib::Request&, Billing& b) { return b.balance(today()); }));
    svr.Get("/api/billing/refill",
            billing_route(Route::refill_price, [](const httplib::Request&, Billing& b) { return b.refill_price(); }));
    svr.Post("/api/billing/refill", billing_route(Route::refill, [](const httplib::Request& req, Billing& b) {
                 return b.submit_refill(req.body);
             }));
    svr.Post("/api/billing/grace/start",
             billing_route(Route::grace, [](const httplib::Request&, Billing& b) { return b.start_grace(today()); }));
    svr.Post("/api/billing/checkout-session",
             billing_route(Route::checkout, [this](const httplib::Request& req, Billing& b) {
                 // The id has to fit the checkout page's pattern below: the fixed prefix and then
                 // lower-case hex digits, 16 of them here.
                 return b.checkout(req.body, base_url(), "cs_local_" + random_bytes_text(8, true));
             }));
    svr.Post("/api/billing/portal-session", billing_route(Route::portal, [this](const httplib::Request&, Billing& b) {
                 return b.portal(base_url());
             }));

    // The service's own web pages that the page opens in the browser: here
    // they only say where the browser is.
    auto web_page = [](const char* title) {
        // Keeps just the pointer, which is enough because the titles are string literals and live
        // as long as the program.
        return [title](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string("<!doctype html><html><head><title>") + title + "</title></head><body><h1>" +
                                title + "</h1><p>Tollivance local service.</p></body></html>",
                            "text/html");
        };
    };
    svr.Get("/billing/checkout/cs_local_[0-9a-f]+", web_page("Checkout"));
    svr.Get("/billing/portal", web_page("Billing portal"));
    svr.Get("/settings", web_page("Settings"));

    // Without a token file in the options the control routes aren't registered at all.
    if (!impl_->opt.control_token_file.empty()) {
        auto token = write_control_token(impl_->opt.control_token_file);
        if (!token) {
            // Gives up before a port is bound. Clearing `svr_` lets a later `start` try again
            // instead of taking the service for running.
            svr_.reset();
            return false;
        }
        impl_->control_token = *token;
        // Puts the token check in front of a handler. Control requests aren't recorded, so they
        // don't mix with the calls a test counts.
        auto control = [im](auto act) {
            return [im, act](const httplib::Request& req, httplib::Response& res) {
                if (!im->controller(req)) {
                    res.status = 403;
                    res.set_content(error_body("control token required").dump(), "application/json");
                    return;
                }
                act(req, res);
            };
        };
        svr.Post("/control/billing", control([im](const httplib::Request& req, httplib::Response& res) {
                     const json patch = json::parse(req.body, nullptr, false);
                     // Holding the lock to the end is fine here, because nothing below records the
                     // request. A body that isn't JSON is refused by `configure` as no object.
                     std::lock_guard lk(im->mu);
                     if (auto refused = im->billing.configure(patch)) {
                         res.status = 400;
                         res.set_content(error_body(*refused).dump(), "application/json");
                     } else {
                         res.status = 204;
                     }
                 }));
        svr.Get("/control/billing", control([im](const httplib::Request&, httplib::Response& res) {
                    std::lock_guard lk(im->mu);
                    res.set_content(im->billing.report().dump(), "application/json");
                }));
        svr.Post("/control/tokens", control([this](const httplib::Request&, httplib::Response& res) {
                     // `issue_token` takes the lock itself, so this handler must not hold it.
                     res.set_content(json{{"token", issue_token()}}.dump(), "application/json");
                 }));
        svr.Get("/control/requests/([a-z_]+)", control([im](const httplib::Request& req, httplib::Response& res) {
                    auto route = page_route_named(req.matches[1]);
                    if (!route) {
                        res.status = 404;
                        res.set_content(error_body("no such route").dump(), "application/json");
                        return;
                    }
                    json out = json::array();
                    std::lock_guard lk(im->mu);
                    for (const RecordedRequest& r : im->recorded[*route]) {
                        // Shows whether the token is known to the service instead of the token
                        // itself. A header without the Bearer scheme is looked up as empty text
                        // and counts as not authorized.
                        out.push_back(json{{"method", r.method},
                                           {"target", r.target},
                                           {"origin", r.origin},
                                           {"authorized", im->tokens.contains(r.authorization.starts_with("Bearer ")
                                                                                  ? r.authorization.substr(7)
                                                                                  : std::string())},
                                           {"body", r.body},
                                           {"status", r.status}});
                    }
                    res.set_content(out.dump(), "application/json");
                }));
    }

    // These routes let another process look at stored uploads and accepted sessions; they exist
    // only when the options ask for them.
    if (impl_->opt.inspect) {
        svr.Get("/inspect/objects/(.+)", [im](const httplib::Request& req, httplib::Response& res) {
            std::optional<fs::path> file;
            {
                std::lock_guard lk(im->mu);
                // Only the path is taken under the lock; the file is read after it, so a large
                // object doesn't hold up other requests.
                if (auto it = im->objects.find(req.matches[1]); it != im->objects.end()) file = it->second;
            }
            std::ifstream in;
            if (file) in.open(*file, std::ios::binary);
            if (!in.is_open()) {
                res.status = 404;
                res.set_content(error_body("no such object").dump(), "application/json");
                return;
            }
            res.set_content(std::string(std::istreambuf_iterator<char>(in), {}), "application/octet-stream");
        });
        svr.Get("/inspect/sessions", [im](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lk(im->mu);
            res.set_content(im->accepted_sessions.dump(), "application/json");
        });
    }

    // Address reuse alone, so that a port another listener holds is refused:
    // the library's default also allows port sharing, under which a second
    // service on the port silently takes part of the first one's connections.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Cleared so that the value read after the bind can't be left over from an earlier call.
    errno = 0;
    // Port 0 lets the system choose a free one. The fixed form reports just success, so it is
    // turned into the port itself or -1.
    int port = impl_->opt.port == 0 ? svr.bind_to_any_port("127.0.0.1")
                                    : (svr.bind_to_port("127.0.0.1", impl_->opt.port) ? impl_->opt.port : -1);
    // Tells the caller a busy port from other reasons for a failed start.
    port_taken_ = port <= 0 && errno == EADDRINUSE;
    if (port <= 0) {
        svr_.reset();
        return false;
    }
    // Set before the thread starts, because handlers read it through `base_url`.
    port_ = static_cast<uint16_t>(port);
    // Marks that listening is over. Without it the wait below would never end if listening failed
    // at once, as the server would not get to run.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, ended] {
        svr_->listen_after_bind();
        ended->store(true);
    });
    while (!svr.is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !ended->load();
}

// May be called more than once: the token file is removed once, and without a server the rest is
// skipped.
void DevService::stop() {
    // Stands before the check of `svr_`, so the file also goes when the token was written but the
    // port couldn't be bound.
    if (!impl_->control_token.empty()) {
        ::unlink(impl_->opt.control_token_file.c_str());
        impl_->control_token.clear();
    }
    if (!svr_) return;
    {
        // Wakes the sleeping handlers before the join, which would otherwise last as long as their
        // scripted delays. Changing the flag under the lock makes sure that a handler just about
        // to wait sees it.
        std::lock_guard lk(impl_->mu);
        impl_->stopping = true;
        impl_->cv.notify_all();
    }
    svr_->stop();
    // The thread uses `svr_`, so it has to end before the server is destroyed.
    if (thread_.joinable()) thread_.join();
    svr_.reset();
}

}  // namespace tv::dev_service
