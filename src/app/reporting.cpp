/*
 * Sends error events to a Sentry address in the background and captures exceptions that reach
 * std::terminate or a reporting catch-all. The address comes from the options or the environment
 * and is parsed into a Dsn; without a valid one the client is disabled and captures answer an
 * empty id. Events pass through Impl::capture, which fills in common fields, lets before_send edit
 * them and queues the finished envelope. One sender thread posts each envelope a single time. The
 * mutex mu guards the queue, its counters and the breadcrumbs, and the destructor flushes, stops
 * and joins the thread.
 */
#include "app/reporting.hpp"

#include <curl/curl.h>
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <typeinfo>

#include "app/scrubbing.hpp"
#include "platform/caught_failure.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "platform/thread_name.hpp"
#include "platform/thread_starter.hpp"
#include "platform/utf8.hpp"

#ifndef TV_PRODUCT_VERSION
#error "TV_PRODUCT_VERSION must be set by the build"
#endif

namespace tv::app::reporting {

using platform::ascii_lower;
using platform::json;

const std::string& release_name() {
    // A function-local static is initialised exactly once, safely against
    // concurrent first calls, and lives until the process ends.
    static const std::string release = std::string("tollivance-recorder") + "@" + TV_PRODUCT_VERSION;
    return release;
}

// ---- address ---------------------------------------------------------------

namespace {

// The IPv6 form has brackets because parse_dsn stores the host with them. The comparison is exact,
// so the caller lower-cases the host first.
bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// An empty text fails, so each part of an address tested with this must have at least one
// character.
bool all_of(std::string_view s, bool (*ok)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), ok); }

// The cast matters: std::isalnum is undefined for the negative values that a plain char can hold.
bool key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }
bool digit_char(char c) { return c >= '0' && c <= '9'; }
bool path_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_';
}

}  // namespace

// The path starts and ends with a slash, so "api/" can follow it directly: path /a/ and project 42
// give /a/api/42/envelope/ after the host.
std::string Dsn::envelope_url() const {
    std::string url = scheme + "://" + host;
    if (!port.empty()) url += ":" + port;
    return url + path + "api/" + project_id + "/envelope/";
}

// Rebuilds the address from the parsed parts. A second key after the colon was never stored, so it
// does not appear here or in the envelope header made from this text.
std::string Dsn::text() const {
    std::string t = scheme + "://" + public_key + "@" + host;
    if (!port.empty()) t += ":" + port;
    return t + path + project_id;
}

// Splits the text from left to right and answers nullopt at the first part that breaks a rule. A
// query or fragment is refused as well, since no part admits its characters.
std::optional<Dsn> parse_dsn(std::string_view text) {
    Dsn d;
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    d.scheme = ascii_lower(text.substr(0, sep));
    if (d.scheme != "https" && d.scheme != "http") return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    auto at = rest.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = userinfo.find(':');
    std::string_view key = userinfo.substr(0, colon);
    if (!all_of(key, key_char)) return std::nullopt;
    // A second key is checked for its form and then dropped. A colon with nothing after it fails.
    if (colon != std::string_view::npos && !all_of(userinfo.substr(colon + 1), key_char)) return std::nullopt;
    d.public_key = std::string(key);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view hostport = rest.substr(0, slash);
    std::string_view path = rest.substr(slash);
    // Kept apart from d.port so that a colon without digits is refused: has_port is then true and
    // the empty port fails the digit test.
    bool has_port = false;
    if (hostport.starts_with("[")) {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The closing bracket belongs to the host: [::1]:9000 gives the host [::1] and leaves
        // :9000 for the port.
        d.host = std::string(hostport.substr(0, close + 1));
        if (d.host != "[::1]") return std::nullopt;  // only the loopback IPv6 literal
        hostport = hostport.substr(close + 1);
        if (!hostport.empty()) {
            if (hostport[0] != ':') return std::nullopt;
            has_port = true;
            d.port = std::string(hostport.substr(1));
        }
    } else {
        auto pc = hostport.find(':');
        d.host = std::string(hostport.substr(0, pc));
        if (!all_of(d.host, host_char)) return std::nullopt;
        if (pc != std::string_view::npos) {
            has_port = true;
            d.port = std::string(hostport.substr(pc + 1));
        }
    }
    if (has_port) {
        // The tests for digits and length come before std::stoul, which would throw on an empty
        // text or an overflowing number. 65535 passes; 0 and 65536 do not.
        if (!all_of(d.port, digit_char) || d.port.size() > 5 || std::stoul(d.port) == 0 || std::stoul(d.port) > 65535) {
            return std::nullopt;
        }
    }
    // Unencrypted http is accepted for this machine only. The host is stored as typed, so a
    // lower-cased copy is compared.
    if (d.scheme == "http" && !is_loopback_host(ascii_lower(d.host))) return std::nullopt;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // With trailing slashes gone, the last slash separates the project from its prefix: /a/b/42/
    // was cut to /a/b/42 and gives path /a/b/ and project 42. A bare slash leaves an empty
    // project, which is refused below.
    auto last = path.rfind('/');
    d.path = std::string(path.substr(0, last + 1));
    d.project_id = std::string(path.substr(last + 1));
    if (!all_of(d.project_id, key_char)) return std::nullopt;
    if (!all_of(d.path, path_char) || d.path.find("..") != std::string::npos) return std::nullopt;
    return d;
}

// A variable set to nothing gives an empty string and an unset one nullopt; select_report_address
// relies on the difference.
std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> select_report_address(const EnvLookup& env) {
    std::optional<std::string> chosen;
    // The order of this list is the precedence. A value that is not valid UTF-8 is passed over
    // like an unset one, but an empty value ends the search: an empty native variable answers
    // nullopt even when the frontend's holds an address.
    for (const char* var : {kNativeDsnVar, kFrontendDsnVar}) {
        auto v = env(var);
        if (v && platform::valid_utf8(*v)) {
            chosen = std::move(v);
            break;
        }
    }
    if (chosen && chosen->empty()) return std::nullopt;
    return chosen;
}

// ---- client ----------------------------------------------------------------

namespace {

// nullopt when the system gives no random bytes.
std::optional<std::string> random_hex32() {
    std::optional<std::string> out = platform::random_hex(16);
    if (!out) return std::nullopt;
    (*out)[12] = '4';  // a version-4 identifier
    return out;
}

double unix_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string demangle(const char* name) {
    int status = 0;
    // The demangler allocates its result with malloc, hence the free below, which also accepts
    // null. If demangling fails, the raw name is used.
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : name;
    std::free(d);
    return out;
}

// Rethrows the exception to learn its dynamic type and text. A null pointer stands for a
// std::terminate call without an exception.
json exception_entry(const std::exception_ptr& e) {
    json ex = json::object();
    if (!e) {
        ex["type"] = "terminate";
        ex["value"] = "std::terminate called without an active exception";
        return ex;
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        ex["type"] = demangle(typeid(x).name());
        ex["value"] = x.what();
    } catch (...) {
        // Inside the handler the C++ runtime still knows what was thrown, so even throw 42 is
        // reported with the type int.
        std::type_info* t = abi::__cxa_current_exception_type();
        ex["type"] = t ? demangle(t->name()) : std::string("unknown");
        ex["value"] = "an exception of a type that is not std::exception";
    }
    return ex;
}

// libcurl takes any count other than the one it passed as a write error, so the full size is
// returned although nothing is kept.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// Used as a function-local static in the Client constructor, so the global set-up runs once and
// before a sender thread uses libcurl.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// State shared by the client, its sender thread and the caught-failure sink. The constructor
// settles options and dsn, which are then read without a lock; queue, in_flight, stop and
// breadcrumbs need mu.
struct Client::Impl {
    ClientOptions options;
    std::optional<Dsn> dsn;

    std::mutex mu;
    std::condition_variable cv;       // work for the sender
    std::condition_variable idle_cv;  // the queue went empty
    std::deque<std::string> queue;    // envelope bodies
    // Bodies taken off the queue whose post has not returned. flush needs this count, because an
    // empty queue alone does not mean that everything was sent.
    size_t in_flight = 0;
    bool stop = false;
    // Atomic because the progress callback reads it during a transfer, while the sender does not
    // hold mu.
    std::atomic<bool> abort_transfer{false};
    std::deque<json> breadcrumbs;
    std::thread sender;

    void send_loop();
    bool post(const std::string& body);
    std::string capture(json event);
    std::string envelope(const std::string& event_id, const json& event) const;
};

// Three lines: envelope header, item header, payload. The length counts the payload's bytes
// without the closing newline, so it must come from the same dumped text that is appended.
std::string Client::Impl::envelope(const std::string& event_id, const json& event) const {
    json header = {{"event_id", event_id}, {"dsn", dsn->text()}};
    std::string payload = platform::dump_compact(event);
    json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    return platform::dump_compact(header) + "\n" + platform::dump_compact(item) + "\n" + payload + "\n";
}

bool Client::Impl::post(const std::string& body) {
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    std::string auth = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=tollivance-recorder/" +
                       std::string(TV_PRODUCT_VERSION) + ", sentry_key=" + dsn->public_key;
    headers = curl_slist_append(headers, auth.c_str());
    const std::string url = dsn->envelope_url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A redirect is not followed, so a 3xx answer counts as a failed post.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only this pointer, so body must stay unchanged until curl_easy_perform
    // returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    // The progress callback runs only with this option at 0. Its nonzero return aborts the
    // transfer, which lets the destructor end a slow post before the 15-second limit.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_transfer);
    curl_easy_setopt(
        curl, CURLOPT_XFERINFOFUNCTION, +[](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
            return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
        });
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK && status >= 200 && status < 300;
}

void Client::Impl::send_loop() {
    std::unique_lock lk(mu);
    for (;;) {
        cv.wait(lk, [&] { return stop || !queue.empty(); });
        // Setting stop does not discard queued bodies: the loop ends only when the queue is empty.
        if (queue.empty()) return;  // stop with nothing left
        std::string body = std::move(queue.front());
        queue.pop_front();
        // Counted before the lock is released; otherwise flush could find the queue empty while
        // this body is still being sent.
        ++in_flight;
        lk.unlock();
        bool ok = false;
        // An exception leaving the thread's function would end the process through std::terminate.
        try {
            ok = post(body);
        } catch (...) {
        }
        (void)ok;  // a failed report is dropped: reporting never retries or logs the event
        lk.lock();
        --in_flight;
        if (queue.empty() && in_flight == 0) idle_cv.notify_all();
    }
}

namespace {

// The client whose terminate capture is installed.
std::mutex g_active_mu;
std::terminate_handler g_previous_terminate = nullptr;
Client* g_active_client = nullptr;

// Writes the standard-error line of an escaped exception with its text scrubbed:
// the runtime's own handler would print the exception's text as it is.
void terminate_line(const std::exception_ptr& e) noexcept {
    try {
        if (!e) {
            platform::stderr_line("terminate called without an active exception");
            return;
        }
        json ex = exception_entry(e);
        std::string value = ex["value"].get<std::string>();
        if (auto r = telemetry_scrub_str(value)) value = *r;
        platform::stderr_line("terminate called after throwing an instance of '" + ex["type"].get<std::string>() + "'");
        platform::stderr_line("  what():  " + value);
    } catch (...) {
    }
}

[[noreturn]] void on_terminate() noexcept {
    static std::atomic<bool> entered{false};
    // Only the first entry reports. A later one, from another thread or from a failure in here,
    // goes straight to abort.
    if (!entered.exchange(true)) {
        std::exception_ptr e = std::current_exception();
        terminate_line(e);
        try {
            Client* client = nullptr;
            {
                std::lock_guard lk(g_active_mu);
                client = g_active_client;
            }
            if (client) {
                // Capturing only queues the event, so flush gives the sender up to two seconds
                // before abort ends the process. With a disabled client nothing is queued and this
                // adds no wait.
                client->capture_exception(e, false);
                client->flush(std::chrono::milliseconds(2000));
            }
        } catch (...) {
        }
    }
    std::abort();
}

}  // namespace

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>()) {
    static CurlGlobal curl_global;
    impl_->options = std::move(options);
    // An address that cannot be parsed is dropped, as if none had been given;
    // then the client's own variable is consulted (ignored too when unparsable).
    if (impl_->options.dsn) impl_->dsn = parse_dsn(*impl_->options.dsn);
    if (!impl_->dsn && impl_->options.env) {
        if (auto standard = impl_->options.env(kStandardDsnVar)) impl_->dsn = parse_dsn(*standard);
    }
    if (impl_->dsn) {
        // The thread gets a plain pointer, which holds because the destructor joins it before
        // impl_ is released.
        auto sender = platform::start_named_thread("error-report-sender", [impl = impl_.get()] { impl->send_loop(); });
        if (sender) {
            impl_->sender = std::move(*sender);
        } else {
            // Nothing would ever send what is queued: the program runs on without reports.
            platform::stderr_line("[reporting] error reports are off: " + sender.error());
            impl_->dsn.reset();
        }
    }
    // Does not depend on an address: without one, the standard-error line of an escaped exception
    // is still scrubbed.
    if (impl_->options.capture_terminate) {
        std::lock_guard lk(g_active_mu);
        g_active_client = this;
        std::terminate_handler prev = std::set_terminate(on_terminate);
        // A second client finds on_terminate already installed. Storing that as the previous
        // handler would make the destructor restore this handler instead of the one from before.
        if (prev != on_terminate) g_previous_terminate = prev;
        // Failures that catch-alls turn into outcomes are reported too. The sink
        // holds the client's state weakly: a report racing the client's end is dropped.
        platform::set_caught_failure_sink(
            [weak = std::weak_ptr<Impl>(impl_)](std::string_view source, const std::exception_ptr& e) {
                if (auto impl = weak.lock()) impl->capture(caught_failure_event(source, e));
            });
    }
}

Client::~Client() {
    if (impl_->options.capture_terminate) {
        std::lock_guard lk(g_active_mu);
        // The hooks come off before the flush, and only if no newer client has taken them over.
        if (g_active_client == this) {
            g_active_client = nullptr;
            std::set_terminate(g_previous_terminate);
            platform::set_caught_failure_sink(nullptr);
        }
    }
    flush(impl_->options.shutdown_timeout);
    {
        std::lock_guard lk(impl_->mu);
        impl_->stop = true;
        // Drops what the flush could not send in time; otherwise the sender would go on posting
        // and the join would wait for it.
        impl_->queue.clear();
    }
    impl_->abort_transfer = true;
    impl_->cv.notify_all();
    if (impl_->sender.joinable()) impl_->sender.join();
}

bool Client::enabled() const noexcept { return impl_->dsn.has_value(); }
const std::optional<Dsn>& Client::dsn() const noexcept { return impl_->dsn; }

// Keeps the newest max_breadcrumbs entries and drops the oldest. A crumb that is not an object is
// ignored.
void Client::add_breadcrumb(json crumb) {
    if (!crumb.is_object()) return;
    if (!crumb.contains("timestamp")) crumb["timestamp"] = unix_seconds();
    std::lock_guard lk(impl_->mu);
    impl_->breadcrumbs.push_back(std::move(crumb));
    while (impl_->breadcrumbs.size() > impl_->options.max_breadcrumbs) impl_->breadcrumbs.pop_front();
}

std::string Client::capture_event(json event) { return impl_->capture(std::move(event)); }

// Answers the event's id once it is queued, which does not mean delivered. An empty id means it
// was dropped: client disabled, not an object, sampled out, no random bytes, or already stopping.
std::string Client::Impl::capture(json event) {
    if (!dsn || !event.is_object()) return {};
    const double rate = options.sample_rate;
    if (rate < 1.0) {
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        // The draw lies between 0 and 1: at a rate of 0.25 a draw of 0.1 is kept and 0.3 dropped,
        // and at 0 each event is dropped. The generator is per thread, so it needs no lock.
        if (std::uniform_real_distribution<double>(0.0, 1.0)(rng) >= rate) return {};
    }
    std::optional<std::string> made = random_hex32();
    if (!made) return {};
    std::string id = std::move(*made);
    event["event_id"] = id;
    if (!event.contains("timestamp")) event["timestamp"] = unix_seconds();
    if (!event.contains("platform")) event["platform"] = "native";
    if (!event.contains("level")) event["level"] = "error";
    // Release, environment and sdk replace whatever the caller set, whereas timestamp, platform,
    // level and breadcrumbs only fill gaps.
    event["release"] = options.release;
    event["environment"] = options.environment;
    event["sdk"] = {{"name", "tollivance-recorder.native"}, {"version", TV_PRODUCT_VERSION}};
    {
        std::lock_guard lk(mu);
        if (!event.contains("breadcrumbs") && !breadcrumbs.empty()) {
            event["breadcrumbs"] = {{"values", json(breadcrumbs)}};
        }
    }
    // Runs after the breadcrumbs are merged, so a scrubber sees them too, and outside mu, so it
    // does not hold up other threads.
    if (options.before_send) options.before_send(event);
    std::string body = envelope(id, event);
    {
        std::lock_guard lk(mu);
        // A report through the sink can race the destructor; after stop it must not be queued.
        if (stop) return {};
        queue.push_back(std::move(body));
    }
    cv.notify_one();
    return id;
}

std::string Client::capture_message(std::string_view message, std::string_view level) {
    return capture_event(json{{"message", std::string(message)}, {"level", std::string(level)}});
}

std::string Client::capture_exception(const std::exception_ptr& e, bool handled) {
    json ex = exception_entry(e);
    ex["mechanism"] = {{"type", handled ? "generic" : "terminate"}, {"handled", handled}};
    return capture_event(json{{"level", handled ? "error" : "fatal"}, {"exception", {{"values", json::array({ex})}}}});
}

// The thread tag names the calling thread, so the event has to be built on the thread that caught
// the failure.
json caught_failure_event(std::string_view source, const std::exception_ptr& e) {
    json ex = exception_entry(e);
    ex["mechanism"] = {{"type", "catch_all"}, {"handled", true}};
    return json{{"level", "error"},
                {"exception", {{"values", json::array({ex})}}},
                {"tags", {{"source", std::string(source)}, {"thread", platform::current_thread_name()}}}};
}

std::string Client::capture_caught_failure(std::string_view source, const std::exception_ptr& e) {
    return capture_event(caught_failure_event(source, e));
}

// Waits until nothing is queued or being sent; false means the time ran out first. Failed posts
// count as done.
bool Client::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->mu);
    return impl_->idle_cv.wait_for(lk, timeout, [&] { return impl_->queue.empty() && impl_->in_flight == 0; });
}

// The caller must keep the returned guard for as long as reports are wanted, since destroying it
// ends the client. The lookup is passed on as well, so that the constructor can try the standard
// variable when no usable address was selected.
ReportGuard start_error_reporting(const EnvLookup& env) {
    ClientOptions o;
    o.dsn = select_report_address(env);
    o.release = release_name();
    o.environment = "production";
    o.before_send = scrub_event;
    o.env = env;
    return std::make_unique<Client>(std::move(o));
}

}  // namespace tv::app::reporting
