/*
 * Drives tv::auth's sign-in through a real loopback listener and a scripted DevService, then
 * checks the event, the browser's page, the credentials file and the exchange requests. start_auth
 * hands an opener a URL with the listener's port and a dstate value; the tests take both from it
 * and play the browser from a thread, a raw socket or a forked child under another uid. The
 * outcome arrives as an event on a RecordingApp. Attempts within one test share the environment,
 * the captured standard error and an AuthState. The peer tests read Linux's /proc, and those that
 * change uid need root.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "auth/commands.hpp"
#include "auth/credentials.hpp"
#include "auth/sign_in.hpp"
#include "dev_service.hpp"
#include "framework/testing.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tv::dev_service::DevService;
using tv::dev_service::Route;
using tv::dev_service::ScriptedAnswer;
using tv::framework::testing::RecordingApp;
using tv::framework::testing::ThreadRuntime;
using tv::test::connect_loopback;
using tv::test::ScopedEnv;
using tv::test::TempDir;

// Takes the text after the first "name=" up to the next '&'. When no '&' follows, npos - p still
// exceeds what is left, so substr runs to the end: in "?port=5&dstate=ab", "port" gives "5" and
// "dstate" gives "ab". The search ignores parameter borders, so "state" would match inside
// "dstate=" too. Nothing is percent-decoded.
std::string query_value(const std::string& url, const std::string& name) {
    auto p = url.find(name + "=");
    if (p == std::string::npos) return {};
    p += name.size() + 1;
    return url.substr(p, url.find('&', p) - p);
}

uint16_t url_port(const std::string& url) { return static_cast<uint16_t>(std::stoi(query_value(url, "port"))); }

struct BrowserAnswer {
    int status = 0;
    std::string body;
};

// One sign-in world: private config folder, the local service as API base, and
// standard error captured so that no secret can hide in it.
struct SignInFixture : testing::Test {
    TempDir config{"tvsignin"};
    ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().c_str()};
    DevService service;
    // Set in SetUp, because base_url() is asked for only once the service has started.
    std::unique_ptr<ScopedEnv> api;
    RecordingApp app;
    tv::auth::AuthState state;

    void SetUp() override {
        ASSERT_TRUE(service.start());
        api = std::make_unique<ScopedEnv>("TOLLIVANCE_API_URL", service.base_url().c_str());
        testing::internal::CaptureStderr();
    }
    std::string stderr_text;
    // Standard error up to now; the capture goes on.
    std::string stderr_so_far() {
        // GoogleTest allows one standard error capture at a time and ends it when the text is
        // fetched, so a new one must begin at once for TearDown to fetch. The pieces pile up in
        // stderr_text, which lets TearDown search the output of the whole test.
        stderr_text += testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return stderr_text;
    }
    void TearDown() override {
        stderr_text += testing::internal::GetCapturedStderr();
        // Codes and verifiers are taken from what the service received, so a test needs no list of
        // its own. With exceptions off, a body that is not JSON parses to a discarded value, which
        // the is_object test passes over.
        for (const auto& r : service.requests(Route::exchange)) {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (!body.is_object()) continue;
            for (const char* k : {"code", "code_verifier"}) {
                if (body.contains(k)) {
                    EXPECT_EQ(stderr_text.find(body[k].get<std::string>()), std::string::npos) << k;
                }
            }
        }
        EXPECT_EQ(stderr_text.find("tvdt_"), std::string::npos) << stderr_text;
    }
    fs::path cred_file() const { return config.path() / "com.tollivance.recorder" / "credentials.json"; }

    // Returns the first event, or an empty one after 60 s without any: EXPECT_TRUE records the
    // failure but goes on, and front() on an empty vector would be undefined.
    RecordingApp::Event wait_event() {
        EXPECT_TRUE(app.wait_for_count(1, 60s));
        auto ev = app.events();
        return ev.empty() ? RecordingApp::Event{} : ev.front();
    }
};

// An opener that plays the browser's callback with a query of the test's making.
tv::auth::UrlOpener callback_opener(std::function<std::string(const std::string& state)> target,
                                    std::shared_ptr<BrowserAnswer> seen, std::vector<std::thread>& threads) {
    // start_auth waits for the opener's result, so the request goes out on a thread of its own and
    // the opener returns at once. port and t are worked out before that thread starts, as url is
    // only a reference. threads is captured by reference and must outlive the opener; the caller
    // joins it before reading seen, which is written without a lock.
    return [target, seen, &threads](const std::string& url) -> std::expected<void, std::string> {
        uint16_t port = url_port(url);
        std::string t = target(query_value(url, "dstate"));
        threads.emplace_back([port, t, seen] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(60, 0);
            auto r = c.Get(t);
            if (r) *seen = {r->status, r->body};
        });
        return {};
    };
}

const std::string kValidExchange =
    R"({"token":"tvdt_scripted_token","user":{"id":"u9","name":null,"email":"s@example.test","image":"i.png"}})";

TEST(Pkce, ChallengeOfTheRfcVectorAndFreshParameters) {
    EXPECT_EQ(tv::auth::code_challenge_for("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    auto a = tv::auth::generate_pkce();
    auto b = tv::auth::generate_pkce();
    // Unpadded base64url carries 6 bits a character, so 43 characters hold 32 bytes (256 / 6 =
    // 42.7, rounded up) and 22 hold 16 (128 / 6 = 21.3).
    EXPECT_EQ(a.code_verifier.size(), 43u);
    EXPECT_EQ(a.code_challenge.size(), 43u);
    EXPECT_EQ(a.state.size(), 22u);
    EXPECT_EQ(a.code_challenge, tv::auth::code_challenge_for(a.code_verifier));
    EXPECT_NE(a.code_verifier, b.code_verifier);
    EXPECT_NE(a.state, b.state);
    for (char c : a.code_verifier + a.state)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
    // The fields are verifier, challenge and state, and the verifier "v" must not turn up in the
    // URL. The expected text also pins that a base ending in '/' keeps it, giving "//auth", that a
    // space becomes %20, and that '-', '_' and '~' stay as they are.
    tv::auth::PkceParams p{"v", "ch-_~", "s t"};
    EXPECT_EQ(tv::auth::browser_url("http://h/", 5, p), "http://h//auth/desktop?port=5&dstate=s%20t&dchallenge=ch-_~");
}

TEST_F(SignInFixture, EndToEndWithTheStandInBrowser) {
    ScopedEnv opener("TOLLIVANCE_URL_OPENER", TV_FAKE_BROWSER);
    ThreadRuntime runtime;
    auto r = tv::auth::start_auth(app, runtime, state);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto ev = wait_event();
    EXPECT_EQ(ev.name, "auth-success");
    EXPECT_EQ(ev.payload, R"({"id":"user-1","name":"Test Tutor","email":"tutor@example.test","image":null})");
    struct stat st {};
    ASSERT_EQ(::stat(cred_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto creds = tv::auth::read_credentials();
    ASSERT_TRUE(creds && creds->has_value());
    EXPECT_TRUE((*creds)->token.starts_with("tvdt_"));
    EXPECT_EQ(tv::auth::check_auth_status()->dump(),
              std::string(R"({"authenticated":true,"user":)") + ev.payload + "}");
    // The exchange carried exactly the code and the verifier, with no authorization.
    auto ex = service.requests(Route::exchange);
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].status, 200);
    EXPECT_TRUE(ex[0].authorization.empty());
    EXPECT_TRUE(ex[0].body.starts_with(R"({"code":")")) << ex[0].body;
    EXPECT_NE(ex[0].body.find(R"(","code_verifier":")"), std::string::npos);
    // A finished sign-in leaves its parameters in state. sign_out() takes no AuthState and is
    // called with this lock still held, so it must not come to need the mutex.
    std::lock_guard lk(state.mu);
    ASSERT_TRUE(state.params.has_value());
    ASSERT_TRUE(tv::auth::sign_out().has_value());
    EXPECT_FALSE(fs::exists(cred_file()));
}

TEST_F(SignInFixture, CallbackTable) {
    // target builds the request target from the attempt's real state, so a row can send it back,
    // alter it or drop it. exchange is empty where the callback must be turned down before any
    // exchange, and exchanges is then 0. payload_prefix opens with a quote in the error rows, as
    // the payload is JSON.
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> target;
        std::optional<ScriptedAnswer> exchange;
        const char* event;
        std::string payload_prefix;
        int browser_status;
        std::string page;
        size_t exchanges;
    };
    const std::string failure_page = tv::auth::kFailurePage;
    // Failures reach the browser in two ways: a callback whose target or parameters cannot be used
    // gets 500 with an empty body, while a wrong state or a failed exchange gets 200 with a page.
    // When state is repeated, the last value counts.
    const Case cases[] = {
        {"wrong state", [](auto&) { return "/cb?code=abc&state=WRONG"; }, std::nullopt, "auth-error",
         "\"State mismatch \u2014 possible CSRF attack\"", 200, tv::auth::kStateMismatchPage, 0},
        {"missing code", [](auto& s) { return "/cb?error=access_denied&state=" + s; }, std::nullopt, "auth-error",
         "\"Missing code parameter in callback\"", 500, "", 0},
        {"no query", [](auto&) { return "/favicon.ico"; }, std::nullopt, "auth-error",
         "\"Missing code parameter in callback\"", 500, "", 0},
        {"target that is not a path", [](auto& s) { return "cb?code=abc&state=" + s; }, std::nullopt, "auth-error",
         "\"Invalid callback URL: ", 500, "", 0},
        {"missing state", [](auto&) { return "/?code=abc"; }, std::nullopt, "auth-error",
         "\"Missing state parameter in callback\"", 500, "", 0},
        {"state repeated, the last one right, any path",
         [](auto& s) { return "/some/file.html?state=bad&code=a%2Bb+c&state=" + s; },
         ScriptedAnswer{.status = 200, .body = kValidExchange}, "auth-success",
         R"({"id":"u9","name":null,"email":"s@example.test","image":"i.png"})", 200, tv::auth::kSuccessPage, 1},
        {"exchange answered 401", [](auto& s) { return "/?code=abc&state=" + s; },
         ScriptedAnswer{.status = 401, .body = "code expired", .content_type = "text/plain"}, "auth-error",
         "\"Exchange failed (HTTP 401 Unauthorized): code expired\"", 200, failure_page, 1},
        {"user without e-mail", [](auto& s) { return "/?code=abc&state=" + s; },
         ScriptedAnswer{.status = 200, .body = R"({"token":"tvdt_nomail","user":{"id":"u"}})"}, "auth-error",
         "\"Failed to parse exchange response: missing field `email`", 200, failure_page, 1},
        {"exchange connection dropped", [](auto& s) { return "/?code=abc&state=" + s; },
         ScriptedAnswer{.status = 200, .body = kValidExchange, .drop = true}, "auth-error",
         "\"Failed to parse exchange response: ", 200, failure_page, 1},
    };
    // Written before each case, so that the end of the loop can tell whether a failed attempt left
    // the file byte for byte alone and a good one replaced it.
    const std::string earlier = R"({"token":"tvdt_earlier","user":{"id":"e","email":"e@x"}})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(cred_file().parent_path());
        std::ofstream(cred_file()) << earlier;
        RecordingApp local_app;
        auto seen = std::make_shared<BrowserAnswer>();
        std::vector<std::thread> browsers;
        size_t before = service.requests(Route::exchange).size();
        if (c.exchange) service.script(Route::exchange, {*c.exchange});
        {
            ThreadRuntime runtime;
            tv::auth::SignInOptions opt;
            opt.opener = callback_opener(c.target, seen, browsers);
            ASSERT_TRUE(tv::auth::start_auth(local_app, runtime, state, opt).has_value());
            ASSERT_TRUE(local_app.wait_for_count(1, 60s));
        }
        // Joining first makes the threads' writes to *seen visible here; the app's event alone
        // does not say that the browser has its answer yet.
        for (auto& t : browsers) t.join();
        auto ev = local_app.events().front();
        EXPECT_EQ(ev.name, c.event);
        EXPECT_TRUE(ev.payload.starts_with(c.payload_prefix)) << ev.payload;
        EXPECT_EQ(seen->status, c.browser_status);
        EXPECT_EQ(seen->body, c.page);
        EXPECT_EQ(service.requests(Route::exchange).size() - before, c.exchanges);
        std::ifstream f(cred_file());
        std::string now((std::istreambuf_iterator<char>(f)), {});
        if (std::string(c.event) == "auth-error") EXPECT_EQ(now, earlier);
        else EXPECT_NE(now.find("tvdt_scripted_token"), std::string::npos);
    }
}

TEST_F(SignInFixture, TimeLimitClosesTheListener) {
    std::string url;
    tv::auth::SignInOptions opt;
    // The event's text below still says 5 minutes: it is fixed, not built from this value.
    opt.callback_wait = 300ms;
    opt.opener = [&](const std::string& u) -> std::expected<void, std::string> {
        url = u;
        return {};
    };
    {
        ThreadRuntime runtime;
        ASSERT_TRUE(tv::auth::start_auth(app, runtime, state, opt).has_value());
        ASSERT_TRUE(app.wait_for_count(1, 60s));
    }
    auto ev = app.events().front();
    EXPECT_EQ(ev.name, "auth-error");
    EXPECT_EQ(ev.payload, "\"Auth timed out \u2014 no callback received within 5 minutes\"");
    httplib::Client c("127.0.0.1", url_port(url));
    EXPECT_FALSE(c.Get("/?code=a&state=b"));
}

TEST_F(SignInFixture, StalledExchangeIsCutOff) {
    service.script(Route::exchange, {ScriptedAnswer{.status = 200, .body = kValidExchange, .delay = 20s}});
    auto seen = std::make_shared<BrowserAnswer>();
    std::vector<std::thread> browsers;
    tv::auth::SignInOptions opt;
    opt.exchange_limits.head = 300ms;
    opt.opener = callback_opener([](auto& s) { return "/?code=abc&state=" + s; }, seen, browsers);
    {
        ThreadRuntime runtime;
        ASSERT_TRUE(tv::auth::start_auth(app, runtime, state, opt).has_value());
        ASSERT_TRUE(app.wait_for_count(1, 60s));
    }
    for (auto& t : browsers) t.join();
    auto ev = app.events().front();
    EXPECT_EQ(ev.name, "auth-error");
    EXPECT_EQ(ev.payload, "\"Exchange request failed: timed out waiting for the response\"");
    EXPECT_EQ(seen->body, tv::auth::kFailurePage);
    EXPECT_FALSE(fs::exists(cred_file()));
}

TEST_F(SignInFixture, OpenerFailureFailsTheCommandWithoutAnEvent) {
    uint16_t port = 0;
    tv::auth::SignInOptions opt;
    // The failure comes back as start_auth's return value, the opener's text after a fixed prefix,
    // and so not as an event as well. The opener notes the port before it fails, which lets the
    // test see that the listener is closed again.
    opt.opener = [&](const std::string& u) -> std::expected<void, std::string> {
        port = url_port(u);
        return std::unexpected(std::string("no browser here"));
    };
    ThreadRuntime runtime;
    auto r = tv::auth::start_auth(app, runtime, state, opt);
    EXPECT_EQ(r.error(), "Failed to open browser: no browser here");
    httplib::Client c("127.0.0.1", port);
    EXPECT_FALSE(c.Get("/"));
    ScopedEnv missing("TOLLIVANCE_URL_OPENER", "/nonexistent/opener");
    auto sys = tv::auth::open_url_with_system_opener("http://127.0.0.1/");
    ASSERT_FALSE(sys.has_value());
    EXPECT_NE(sys.error().find("/nonexistent/opener"), std::string::npos);
    EXPECT_TRUE(app.events().empty());
}

TEST_F(SignInFixture, TwoAttemptsEachOnItsOwnPort) {
    // One AuthState serves both attempts and ends up with the second one's parameters, yet the
    // first listener must still accept its own state. It therefore cannot compare against
    // state.params.
    std::vector<std::string> urls;
    tv::auth::SignInOptions opt;
    opt.opener = [&](const std::string& u) -> std::expected<void, std::string> {
        urls.push_back(u);
        return {};
    };
    // Answers are used in the order the exchanges arrive. The success goes to the second attempt,
    // since its callback is sent first and Get waits for the page before the other one is sent.
    service.script(Route::exchange,
                   {ScriptedAnswer{.status = 200, .body = kValidExchange},
                    ScriptedAnswer{.status = 401, .body = "second refused", .content_type = "text/plain"}});
    ThreadRuntime runtime;
    ASSERT_TRUE(tv::auth::start_auth(app, runtime, state, opt).has_value());
    ASSERT_TRUE(tv::auth::start_auth(app, runtime, state, opt).has_value());
    ASSERT_EQ(urls.size(), 2u);
    ASSERT_NE(url_port(urls[0]), url_port(urls[1]));
    {
        std::lock_guard lk(state.mu);
        EXPECT_EQ(state.params->state, query_value(urls[1], "dstate"));
    }
    // The second attempt's callback first, then the first's with its own state.
    // The codes are long enough that no random name in standard error holds them
    // (the fixture looks for every exchanged code there).
    httplib::Client second("127.0.0.1", url_port(urls[1]));
    auto r2 = second.Get("/?code=code-of-attempt-two&state=" + query_value(urls[1], "dstate"));
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body, tv::auth::kSuccessPage);
    httplib::Client first("127.0.0.1", url_port(urls[0]));
    auto r1 = first.Get("/?code=code-of-attempt-one&state=" + query_value(urls[0], "dstate"));
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->body, tv::auth::kFailurePage);
    ASSERT_TRUE(app.wait_for_count(2, 60s));
    // The two attempts announce from their own workers, in either order.
    auto ev = app.events();
    // Descending by name puts "auth-success" before "auth-error", as 's' sorts after 'e', so the
    // indexes below are fixed.
    std::sort(ev.begin(), ev.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
    EXPECT_EQ(ev[0].name, "auth-success");
    EXPECT_EQ(ev[0].payload, R"({"id":"u9","name":null,"email":"s@example.test","image":"i.png"})");
    EXPECT_EQ(ev[1].name, "auth-error");
    EXPECT_EQ(ev[1].payload, "\"Exchange failed (HTTP 401 Unauthorized): second refused\"");
    auto ex = service.requests(Route::exchange);
    ASSERT_EQ(ex.size(), 2u);
    EXPECT_NE(ex[0].body.find("\"code\":\"code-of-attempt-two\""), std::string::npos);
    EXPECT_NE(ex[1].body.find("\"code\":\"code-of-attempt-one\""), std::string::npos);
}

// ---- what other peers on this machine can do ----------------------------------

// Sends `request` to the listener from a child process running as `uid`, and
// answers what the listener sent back. Only system calls run in the child.
std::string request_as_user(uint16_t port, const std::string& request, uid_t uid, gid_t gid) {
    // The test process has other threads, one of which may hold the allocator's lock at the fork,
    // so the child keeps to async-signal-safe calls. The request is built beforehand, and _exit
    // skips the exit handlers and buffered output inherited from the parent.
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        // Groups and gid go first, as a process that has switched to an ordinary uid may no longer
        // change them. A failed step ends the child, so the request is never sent as the wrong
        // user.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) _exit(4);
        char buf[512];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
            if (::write(pipefd[1], buf, static_cast<size_t>(n)) != n) _exit(5);
        }
        _exit(0);
    }
    ::close(pipefd[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Shows the raw wait status, not the exit code: on Linux _exit(3) appears as 768, which is 3 *
    // 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) got += "[child exit " + std::to_string(status) + "]";
    return got;
}

// The thread of this process with the given name (as the system holds it),
// or 0. A thread names itself once it runs, so it is looked for a while.
pid_t thread_named(const std::string& name) {
    // A thousand rounds of 10 ms make about 10 s. Linux keeps 15 characters of a thread name;
    // "auth-callback" has 13 and so compares whole. A thread that ends during the walk leaves comm
    // empty, which does not match.
    for (int i = 0; i < 1000; ++i) {
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream f(e.path() / "comm");
            std::string comm;
            std::getline(f, comm);
            if (comm == name) return static_cast<pid_t>(std::stol(e.path().filename().string()));
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// Whether thread `tid` of process `pid` is stopped. System calls only.
bool thread_stopped(pid_t pid, pid_t tid) {
    // Put together by hand because snprintf is not async-signal-safe and this runs in a forked
    // child. The longest path takes 6 + 19 + 6 + 19 + 5 characters and the final zero, 56 bytes,
    // so it fits. Digits come out lowest first and are copied backwards, so the numbers must not
    // be negative.
    char path[64] = "/proc/";
    size_t n = 6;
    auto put = [&](long v) {
        char digits[24];
        size_t k = 0;
        do digits[k++] = static_cast<char>('0' + v % 10);
        while ((v /= 10) > 0);
        while (k > 0) path[n++] = digits[--k];
    };
    put(pid);
    for (char c : std::string_view("/task/")) path[n++] = c;
    put(tid);
    for (char c : std::string_view("/stat")) path[n++] = c;
    path[n] = '\0';
    char buf[512];
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t len = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // "tid (name) S ...": the state follows the last ')'.
    for (ssize_t i = len - 1; i > 0; --i) {
        if (buf[i] == ')') return i + 2 < len && buf[i + 2] == 'T';
    }
    return false;
}

// Sends `request` to the listener from a process running as `uid` and closes
// that socket before the listener can look at the connection: this whole
// process, the listener's thread with it, is stopped meanwhile, and the close
// waits until the listener's side has acknowledged it, so the sender's socket
// is already gone (a time-wait entry) when the listener accepts. Answers the
// sender's port, 0 on failure. Only system calls run in the children.
uint16_t send_and_close_while_stopped(uint16_t port, const std::string& request, uid_t uid, gid_t gid,
                                      pid_t listener_thread) {
    // Two more processes are needed. The child keeps its uid, as it must be allowed to stop and
    // wake this process, which cannot wake itself; the grandchild changes its uid and plays the
    // sender. The sender's port comes back through the pipe.
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return 0;
    const pid_t self = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        if (::kill(self, SIGSTOP) != 0) _exit(2);
        // The stop does not reach all threads at the same instant, so the child waits, for about 5
        // s at most, until the listener's thread is seen stopped. A thread still running could
        // accept the connection too early.
        for (int i = 0; i < 5000 && !thread_stopped(self, listener_thread); ++i) ::usleep(1000);
        pid_t sender = ::fork();
        if (sender == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(3);
            // The kernel completes the handshake and queues data for a listening socket by itself,
            // so connect and write work although the listener's process is stopped.
            int fd = connect_loopback(port);
            if (fd < 0) _exit(4);
            if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) _exit(5);
            ::shutdown(fd, SHUT_WR);
            // FIN_WAIT2 means that the FIN has been acknowledged, and with it the bytes sent
            // before. info starts zeroed, so if getsockopt never succeeds, the check after the
            // loop still ends the sender.
            tcp_info info{};
            for (int i = 0; i < 5000; ++i) {
                socklen_t il = sizeof info;
                if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &il) == 0 && info.tcpi_state == TCP_FIN_WAIT2) break;
                ::usleep(1000);
            }
            if (info.tcpi_state != TCP_FIN_WAIT2) _exit(6);
            sockaddr_in me{};
            socklen_t ml = sizeof me;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml);
            uint16_t sender_port = ntohs(me.sin_port);
            ::close(fd);
            _exit(::write(pipefd[1], &sender_port, sizeof sender_port) == sizeof sender_port ? 0 : 7);
        }
        // The child wakes this process whatever became of the sender; otherwise the whole test run
        // would stay stopped. Exit codes 3 to 7 come from the sender, 2 and 8 from the child
        // itself.
        int st = 0;
        ::waitpid(sender, &st, 0);
        ::kill(self, SIGCONT);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 8);
    }
    ::close(pipefd[1]);
    // Stays 0 when the sender ended before it wrote its port. The read and the wait are repeated
    // on EINTR, since this process is stopped and continued in the meantime.
    uint16_t sender_port = 0;
    ssize_t n;
    do n = ::read(pipefd[0], &sender_port, sizeof sender_port);
    while (n < 0 && errno == EINTR);
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "sender failed: " << status;
        return 0;
    }
    return sender_port;
}

// Waits until the listener has read what the connection from `peer_port`
// sent it (its end holds nothing unread, or is closed).
void wait_until_read(uint16_t port, uint16_t peer_port) {
    // /proc/net/tcp shows a port as four upper-case hex digits after the address, so 8080 is
    // looked for as ":1F90". Taking the listener's port as local and the peer's as remote picks
    // the listener's end; the peer's own row has them the other way round.
    char local[16], remote[16];
    std::snprintf(local, sizeof local, ":%04X", port);
    std::snprintf(remote, sizeof remote, ":%04X", peer_port);
    for (int i = 0; i < 2000; ++i) {
        std::ifstream f("/proc/net/tcp");
        std::string line;
        // Stays false when no row matches, so a connection already gone counts as read. The fifth
        // column holds the send and receive queues as two 8-digit hex numbers, and an ending of
        // ":00000000" means nothing waits to be received. Callers come here after the peer's close
        // was acknowledged, so its bytes arrived before the first look.
        bool unread = false;
        while (std::getline(f, line)) {
            std::istringstream cols(line);
            std::string sl, l, r, st, queues;
            cols >> sl >> l >> r >> st >> queues;
            if (l.ends_with(local) && r.ends_with(remote)) unread = !queues.ends_with(":00000000");
        }
        if (!unread) return;
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the listener never read the request";
}

long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

// Peers that open a request and send it one byte at a time, never finishing.
struct Dribblers {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    Dribblers(uint16_t port, int count, std::chrono::milliseconds longest) {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this, port, longest] {
                int fd = connect_loopback(port);
                if (fd < 0) return;
                // These 45 characters, one per 50 ms, take about 2.25 s. After that the header
                // value goes on with 'a', and the blank line that would end the request never
                // comes.
                const std::string text = "GET /?code=slow&state=slow HTTP/1.1\r\nX-Slow: ";
                auto end = std::chrono::steady_clock::now() + longest;
                for (size_t i = 0; !stop && std::chrono::steady_clock::now() < end; ++i) {
                    char c = i < text.size() ? text[i] : 'a';
                    // MSG_NOSIGNAL turns a send on a connection the listener has closed into an
                    // error; the SIGPIPE raised otherwise would by default end the test process.
                    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
                    std::this_thread::sleep_for(50ms);
                }
                ::close(fd);
            });
        }
    }
    ~Dribblers() {
        // The flag must be set before the joins, or they could last until longest has passed. A
        // thread looks at it once per byte, about every 50 ms.
        stop = true;
        for (auto& t : threads) t.join();
    }
};

// Starts attempts whose opener only notes the URL, so the test decides who calls back and when.
// runtime is declared last and so destroyed first, before url and the base's app, state and
// service.
struct AttemptFixture : SignInFixture {
    std::string url;
    ThreadRuntime runtime;
    void start(tv::auth::SignInOptions opt = {}) {
        service.script(Route::exchange, {ScriptedAnswer{.status = 200, .body = kValidExchange}});
        // Replaces any opener that opt carried. url is set by the time start_auth returns, since
        // the opener runs within that call. A failed ASSERT_TRUE below leaves only start(), not
        // the test that called it.
        opt.opener = [this](const std::string& u) -> std::expected<void, std::string> {
            url = u;
            return {};
        };
        ASSERT_TRUE(tv::auth::start_auth(app, runtime, state, opt).has_value());
    }
    uint16_t port() const { return url_port(url); }
    std::string own_callback(const std::string& code) {
        httplib::Client c("127.0.0.1", port());
        c.set_read_timeout(30, 0);
        auto r = c.Get("/?code=" + code + "&state=" + query_value(url, "dstate"));
        return r ? r->body : "no answer";
    }
    // The callback from a dual-stack socket, which reaches the IPv4 listener at
    // the mapped address; answers all the listener sent back.
    std::string callback_over_mapped_ipv6(const std::string& code) {
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return "no socket";
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port());
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            answer = std::string("connect: ") + std::strerror(errno);
        } else {
            const std::string req = "GET /?code=" + code + "&state=" + query_value(url, "dstate") +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
                char buf[4096];
                ssize_t n;
                while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
            }
        }
        ::close(fd);
        return answer;
    }
};

TEST_F(AttemptFixture, CallbackOfAnotherUserIsRefusedAndTheAttemptGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the sender under another user";
    start();
    // Carries the attempt's right state, so its sender is all that speaks against it.
    const std::string evil = "GET /?code=foreign&state=" + query_value(url, "dstate") +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // nobody/nogroup: any uid that is not ours will do.
    std::string answer = request_as_user(port(), evil, 65534, 65534);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(own_callback("own"), tv::auth::kSuccessPage);
    auto ev = wait_event();
    EXPECT_EQ(ev.name, "auth-success");
    auto ex = service.requests(Route::exchange);
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_NE(ex[0].body.find("\"code\":\"own\""), std::string::npos) << ex[0].body;
}

TEST_F(AttemptFixture, CallbackFromAClosedSocketOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the sender under another user";
    start();
    // Looked up before the fork, because walking /proc with the C++ library allocates memory,
    // which the child must not do.
    pid_t listener = thread_named("auth-callback");
    ASSERT_NE(listener, 0);
    const std::string evil = "GET /?code=foreign&state=" + query_value(url, "dstate") +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // nobody/nogroup. Its closed socket lingers as a time-wait entry owned by uid 0, as we are.
    uint16_t sender = send_and_close_while_stopped(port(), evil, 65534, 65534, listener);
    ASSERT_NE(sender, 0);
    wait_until_read(port(), sender);
    // The firmer proof comes at the end: a foreign callback taken after this line would still show
    // there as a second exchange or as the wrong code.
    EXPECT_TRUE(app.events().empty());
    // The attempt goes on, and our own user's callback is taken.
    EXPECT_EQ(own_callback("own"), tv::auth::kSuccessPage);
    EXPECT_EQ(wait_event().name, "auth-success");
    auto ex = service.requests(Route::exchange);
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_NE(ex[0].body.find("\"code\":\"own\""), std::string::npos) << ex[0].body;
}

TEST_F(AttemptFixture, CallbackOverAnIpv6SocketOfOurOwnUserIsTaken) {
    // A dual-stack socket reaches the IPv4 listener at the mapped address; its
    // owner is found all the same.
    start();
    std::string answer = callback_over_mapped_ipv6("over-v6");
    EXPECT_NE(answer.find(tv::auth::kSuccessPage), std::string::npos) << answer;
    EXPECT_EQ(wait_event().name, "auth-success");
}

// Where the kernel's socket diagnostics do not answer (here: the sandbox
// refuses their socket family), each attempt reads the peers' owners from the
// connection tables instead: our own callbacks are taken, over IPv4 and over
// a mapped IPv6 address; another user's connection is refused, and so is one
// the peer closed before it was looked at, whose row the kernel shows as
// root's; after each refusal the attempt goes on.
TEST_F(AttemptFixture, WithoutSocketDiagnosticsTheConnectionTablesDecide) {
    enum class Peer { own, own_over_ipv6, another_user, another_user_closed };
    const struct {
        const char* name;
        Peer peer;
    } cases[] = {
        {"our own callback", Peer::own},
        {"our own callback over a mapped IPv6 address", Peer::own_over_ipv6},
        {"another user's connection", Peer::another_user},
        {"another user's connection, closed before it is looked at", Peer::another_user_closed},
    };
    tv::auth::SignInOptions opt;
    opt.callback_wait = 20s;  // a refused callback of ours ends the attempt soon
    opt.socket_diagnostics = [] {
        errno = EAFNOSUPPORT;
        return -1;
    };
    size_t attempts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool another_user = c.peer == Peer::another_user || c.peer == Peer::another_user_closed;
        // Passes over this row only; GTEST_SKIP would leave the whole test, although the first two
        // rows need no root.
        if (another_user && ::geteuid() != 0) {
            std::printf("skipped without root (the sender runs under another user): %s\n", c.name);
            continue;
        }
        const size_t before = app.events().size();
        start(opt);
        ++attempts;
        // A code per attempt ties the last exchange to this case: as root they run from table-1 to
        // table-4, without root to table-2.
        const std::string code = "table-" + std::to_string(attempts);
        if (c.peer == Peer::own) {
            EXPECT_EQ(own_callback(code), tv::auth::kSuccessPage);
        } else if (c.peer == Peer::own_over_ipv6) {
            std::string answer = callback_over_mapped_ipv6(code);
            EXPECT_NE(answer.find(tv::auth::kSuccessPage), std::string::npos) << answer;
        } else {
            const std::string evil = "GET /?code=foreign&state=" + query_value(url, "dstate") +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            if (c.peer == Peer::another_user) {
                // nobody/nogroup: any uid that is not ours will do.
                std::string answer = request_as_user(port(), evil, 65534, 65534);
                EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
            } else {
                pid_t listener = thread_named("auth-callback");
                ASSERT_NE(listener, 0);
                uint16_t sender = send_and_close_while_stopped(port(), evil, 65534, 65534, listener);
                ASSERT_NE(sender, 0);
                wait_until_read(port(), sender);
            }
            EXPECT_EQ(app.events().size(), before);
            EXPECT_EQ(own_callback(code), tv::auth::kSuccessPage);
        }
        ASSERT_TRUE(app.wait_for_count(before + 1, 60s));
        EXPECT_EQ(app.events().back().name, "auth-success");
        auto ex = service.requests(Route::exchange);
        ASSERT_FALSE(ex.empty());
        EXPECT_NE(ex.back().body.find("\"code\":\"" + code + "\""), std::string::npos) << ex.back().body;
    }
    // One decision, said once, per attempt.
    const std::string said = "peer check of callbacks: socket diagnostics do not answer here, reading /proc/net/tcp";
    // The two refusal cases make two connections each, so as root there are six connections in
    // four attempts; a line said per connection would give a count of six and fail.
    std::string err = stderr_so_far();
    size_t count = 0;
    for (size_t p = err.find(said); p != std::string::npos; p = err.find(said, p + 1)) ++count;
    EXPECT_EQ(count, attempts) << err;
}

// Connections from a child process running as `uid`, each sending `request`:
// once constructed, all of them are connected and their requests sent; then
// `answers` gives the start of what the listener sent back on each. Only
// system calls run in the child.
struct PeersOfAnotherUser {
    // "HTTP/1.1 403" is 12 characters long, so kShown keeps just the protocol and the status. kMax
    // is the size of the child's socket array, fixed because the child must not allocate; count is
    // cut down to it.
    static constexpr size_t kMax = 32, kShown = 12;
    pid_t pid = -1;
    int from_child = -1;
    size_t count;
    PeersOfAnotherUser(uint16_t port, size_t n, const std::string& request, uid_t uid) : count(std::min(n, kMax)) {
        int pipefd[2];
        if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(pipefd[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(2);
            int fds[kMax];
            for (size_t i = 0; i < count; ++i) {
                fds[i] = connect_loopback(port);
                if (fds[i] < 0) _exit(3);
                if (::write(fds[i], request.data(), request.size()) != static_cast<ssize_t>(request.size())) _exit(4);
            }
            // The pipe carries one 'r' once all requests are sent, then a record of kShown bytes
            // per connection, padded with zeros. ready() must therefore be called before
            // answers(), or the 'r' would be read as the start of the first record.
            if (::write(pipefd[1], "r", 1) != 1) _exit(5);
            for (size_t i = 0; i < count; ++i) {
                char shown[kShown] = {};
                size_t got = 0;
                ssize_t n;
                char buf[512];
                while ((n = ::read(fds[i], buf, sizeof buf)) > 0) {
                    for (ssize_t k = 0; k < n && got < kShown; ++k) shown[got++] = buf[k];
                }
                if (::write(pipefd[1], shown, kShown) != static_cast<ssize_t>(kShown)) _exit(6);
            }
            _exit(0);
        }
        ::close(pipefd[1]);
        from_child = pipefd[0];
    }
    // Whether all the connections are made and their requests sent.
    bool ready() {
        char c = 0;
        return pid > 0 && ::read(from_child, &c, 1) == 1 && c == 'r';
    }
    std::vector<std::string> answers() {
        std::vector<std::string> a;
        char shown[kShown];
        for (size_t i = 0; i < count; ++i) {
            // A pipe may hand over part of a record, so reading goes on until 12 bytes are there.
            // If the child ended early, read returns 0 and the string stays short, which fails the
            // caller's comparison.
            size_t got = 0;
            ssize_t n = 1;
            while (got < kShown && (n = ::read(from_child, shown + got, kShown - got)) > 0)
                got += static_cast<size_t>(n);
            a.emplace_back(shown, got);
        }
        return a;
    }
    ~PeersOfAnotherUser() {
        if (from_child >= 0) ::close(from_child);
        // pid is still -1 when the pipe or the fork failed, and kill(-1) would signal every
        // process this one may signal, so the guard is needed. The child is killed first because
        // it may still be waiting for an answer; waitpid then reaps it.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Where the socket diagnostics do not answer, one read of the connection
// tables answers every connection accepted before it began: while the listener
// reads for a first connection, another user's connections and then our
// callback arrive; one more read settles them all, theirs refused, ours taken.
TEST_F(AttemptFixture, WithoutSocketDiagnosticsOneTableReadServesEveryWaitingConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peers under another user";
    // The tables' reads, the first held until the others have connected.
    struct Reads {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> tables;
        bool released = false;
    };
    // Shared ownership, as the hook below goes to the attempt, and runtime, a fixture member,
    // outlives this test's locals.
    auto reads = std::make_shared<Reads>();
    tv::auth::SignInOptions opt;
    opt.socket_diagnostics = [] {
        errno = EAFNOSUPPORT;
        return -1;
    };
    opt.connection_tables = [reads](const char* table) {
        std::unique_lock lk(reads->mu);
        reads->tables.emplace_back(table);
        reads->cv.notify_all();
        reads->cv.wait(lk, [&] { return reads->released; });
        lk.unlock();
        return tv::auth::open_connection_table(table);
    };
    start(opt);
    // Sends nothing: being accepted is enough to make the listener look for its owner, which
    // starts the read that is held.
    const int first = connect_loopback(port());
    ASSERT_GE(first, 0);
    {
        std::unique_lock lk(reads->mu);
        ASSERT_TRUE(reads->cv.wait_for(lk, 30s, [&] { return !reads->tables.empty(); }));
    }
    const std::string evil = "GET /?code=foreign&state=" + query_value(url, "dstate") +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // nobody: any uid that is not ours will do. Fewer than the listener holds
    // at once, so that none of them needs to give way.
    PeersOfAnotherUser foreign(port(), 12, evil, 65534);
    ASSERT_TRUE(foreign.ready());
    const int ours = connect_loopback(port(), 30s);
    ASSERT_GE(ours, 0);
    const std::string request = "GET /?code=own-among-others&state=" + query_value(url, "dstate") +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(ours, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    {
        // Released only when the twelve foreign connections and ours are made and their requests
        // sent. One that came after the second read had begun would need a third, and the list of
        // reads at the end would not match.
        std::lock_guard lk(reads->mu);
        reads->released = true;
        reads->cv.notify_all();
    }
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(ours, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(ours);
    EXPECT_NE(answer.find(tv::auth::kSuccessPage), std::string::npos) << answer;
    for (const auto& a : foreign.answers()) EXPECT_EQ(a, "HTTP/1.1 403");
    EXPECT_EQ(wait_event().name, "auth-success");
    {
        // The listener's side writes this list, hence the lock. One read per connection would have
        // left fourteen entries.
        std::lock_guard lk(reads->mu);
        // The first connection's read, then one for the thirteen that waited.
        EXPECT_EQ(reads->tables, (std::vector<std::string>{"/proc/net/tcp", "/proc/net/tcp"}));
    }
    ::close(first);
}

TEST_F(AttemptFixture, HeaderFloodIsCutOffWithoutGrowingMemory) {
    start();
    long before = rss_kib();
    int fd = connect_loopback(port());
    ASSERT_GE(fd, 0);
    // If the listener stopped reading but kept the connection, send would block for good; with the
    // timeout it fails after 20 s and the loop ends. The local name tv does not hide the namespace
    // in tv::auth below, as only namespaces, types and templates are looked up before a "::".
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string line = "X-Flood: " + std::string(1000, 'f') + "\r\n";
    std::string head = "GET /?code=flood&state=x HTTP/1.1\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // 128 MiB, about 132,800 lines of 1011 bytes. The loop has to end before that, through a send
    // that fails.
    constexpr size_t kFlood = 128u << 20;
    size_t sent = 0;
    while (sent < kFlood) {
        ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::close(fd);
    EXPECT_LT(sent, kFlood) << "the listener read the whole flood";
    // Both sides are in KiB: 32 * 1024 is 32 MiB, a quarter of the flood, so a listener that
    // stored all the lines would go past it. It is a thread of this process, so the process's own
    // memory shows what it keeps.
    EXPECT_LT(rss_kib() - before, 32 * 1024) << "KiB grown";
    EXPECT_EQ(own_callback("after-flood"), tv::auth::kSuccessPage);
    EXPECT_EQ(wait_event().name, "auth-success");
}

TEST_F(AttemptFixture, SlowPeersHoldNeitherTheCallbackNorTheTimeLimit) {
    {
        start();
        // These peers could go on for 40 s, longer than the 30 s own_callback waits and the 20 s
        // allowed for the event, so success cannot come from outlasting them. The end of the block
        // destroys slow and so stops them before the second half.
        Dribblers slow(port(), 4, 40s);
        std::vector<int> idle;  // connections that never send anything
        for (int i = 0; i < 40; ++i) idle.push_back(connect_loopback(port()));
        std::this_thread::sleep_for(200ms);  // let the slow ones take their places first
        EXPECT_EQ(own_callback("beside-slow-peers"), tv::auth::kSuccessPage);
        EXPECT_TRUE(app.wait_for_count(1, 20s));
        for (int fd : idle) ::close(fd);
    }
    // A new app, since app already holds the first half's event, and a direct call to start_auth,
    // because start() is tied to app.
    RecordingApp limited;
    std::string url2;
    tv::auth::SignInOptions opt;
    opt.callback_wait = 300ms;
    opt.opener = [&](const std::string& u) -> std::expected<void, std::string> {
        url2 = u;
        return {};
    };
    ASSERT_TRUE(tv::auth::start_auth(limited, runtime, state, opt).has_value());
    // At one byte per 50 ms, each peer has sent about 6 of its first 45 characters when the 300 ms
    // are over, so the limit falls in the middle of unfinished requests.
    Dribblers slow(url_port(url2), 4, 40s);
    // The attempt ends at its limit while the slow peers are still sending.
    ASSERT_TRUE(limited.wait_for_count(1, 20s));
    EXPECT_EQ(limited.events().front().payload, "\"Auth timed out \u2014 no callback received within 5 minutes\"");
}

}  // namespace
