/*
 * Checks the framework's parts without opening a window: access rules, argument reading,
 * single-use answers, embedded files, security policy, navigation, worker pools and the
 * main-thread queue. The rule-like parts are tested with tables of inputs and expected results,
 * often including the exact error text. The asynchronous parts are tested through promises, joined
 * threads and polling, so results are read only once the work that produces them is done.
 * Resolvers, one-shot senders and queued jobs share one contract: whoever waits gets one answer,
 * even when the sender is destroyed unused.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "framework/access.hpp"
#include "framework/app.hpp"
#include "framework/embedded.hpp"
#include "framework/invocation.hpp"
#include "framework/main_queue.hpp"
#include "framework/main_thread.hpp"
#include "framework/navigation.hpp"
#include "framework/runtime.hpp"
#include "framework/testing.hpp"
#include "support/report_endpoint.hpp"

using namespace tv::framework;
using tv::platform::json;

TEST(AccessRules, CommandsOfTheMainWindow) {
    const AccessRules rules = application_access_rules();
    // The exact count makes any command added to or removed from the rules show up here, even if
    // the table below does not name it.
    EXPECT_EQ(rules.allowed.size(), 132u);
    // A command passes only if its name, window label and local flag all fit. The same set_size is
    // refused from "other" and when local is false, and "plugin:Window" fails because names are
    // case-sensitive.
    struct Case {
        const char* command;
        const char* label;
        bool local;
        bool allowed;
    } cases[] = {
        {"plugin:window|set_size", "main", true, true},
        {"plugin:window|start_dragging", "main", true, true},
        {"plugin:window|minimize", "main", true, true},
        {"plugin:window|unminimize", "main", true, true},
        {"plugin:window|set_always_on_top", "main", true, true},
        {"plugin:window|set_decorations", "main", true, true},
        {"plugin:window|set_focus", "main", true, true},
        {"plugin:window|set_position", "main", true, true},
        {"plugin:window|set_shadow", "main", true, true},
        {"plugin:window|set_visible_on_all_workspaces", "main", true, true},
        {"plugin:event|listen", "main", true, true},
        {"plugin:store|set", "main", true, true},
        {"plugin:macos-permissions|check_microphone_permission", "main", true, true},
        {"plugin:window|close", "main", true, false},
        {"plugin:window|set_resizable", "main", true, false},
        {"plugin:window|hide", "main", true, false},
        {"plugin:window|create", "main", true, false},
        {"plugin:webview|create_webview_window", "main", true, false},
        {"plugin:opener|open_path", "main", true, false},
        {"plugin:window|set_size", "other", true, false},
        {"plugin:event|listen", "other", true, false},
        {"plugin:window|set_size", "main", false, false},
        {"plugin:Window|set_size", "main", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rules.allows(c.command, c.label, c.local), c.allowed) << c.command << " from " << c.label;
    EXPECT_TRUE(is_framework_command("plugin:window|set_size"));
    EXPECT_FALSE(is_framework_command("get_device_token"));
}

// The scheme decides. A bare path has none, and "HTTPS//x" lacks the colon, so neither counts as a
// web address.
TEST(AccessRules, OpenerScope) {
    const AccessRules rules = application_access_rules();
    for (const char* ok : {"https://example.com/a?b", "http://127.0.0.1:8080/", "mailto:a@b.c", "tel:+1555"})
        EXPECT_TRUE(rules.opener_allows(ok)) << ok;
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "/etc/passwd", "ftp://x", "HTTPS//x", ""})
        EXPECT_FALSE(rules.opener_allows(bad)) << bad;
}

namespace {
// Reduces results of different value types to one string, so a single table can hold readers of
// every kind. An unexpected success becomes "(no error)", which matches none of the expected
// messages.
template <class R>
std::string error_of(const R& r) {
    return r ? std::string("(no error)") : r.error();
}

// Fills the raw text and the parsed form from the same JSON, so the two cannot disagree. No
// channel factory is set; a test that reads a valid channel has to install make_channel itself.
Invocation call(const char* name, const char* args) {
    Invocation inv;
    inv.name = name;
    inv.args_text = args;
    inv.args = json::parse(args);
    return inv;
}
}  // namespace

TEST(Invocation, FrameworkTexts) {
    // The name is echoed exactly as sent, including the odd final capital, so the page sees what
    // it actually asked for.
    EXPECT_EQ(not_found_message("get_device_tokeN"), "Command get_device_tokeN not found");
    auto inv = call("start_mic_capture", R"({"onLevel":"__CHANNEL__:3"})");
    auto r = inv.read_text("sessionId");
    ASSERT_FALSE(r);
    // A missing key has its own wording, with the command named twice, unlike the "invalid type"
    // messages for a value of the wrong kind.
    EXPECT_EQ(r.error(),
              "invalid args `sessionId` for command `start_mic_capture`: command start_mic_capture missing required "
              "key sessionId");
}

TEST(Invocation, ArgumentReaders) {
    auto inv = call("cmd", R"({"t":"x","n":1.5,"i":7,"neg":-1,"b":true,"l":["a","b"],"bad":["a",1],
                               "o":{"k":1},"nul":null,"ch":"__CHANNEL__:42"})");
    EXPECT_EQ(inv.read_text("t").value(), "x");
    EXPECT_EQ(inv.read_number("n").value(), 1.5);
    // An integer is accepted where a number is wanted, so 7 reads as 7.0. The reverse is refused:
    // read_unsigned rejects 1.5 in the table below.
    EXPECT_EQ(inv.read_number("i").value(), 7.0);
    EXPECT_EQ(inv.read_unsigned("i").value(), 7u);
    EXPECT_TRUE(inv.read_bool("b").value());
    EXPECT_EQ(inv.read_texts("l").value(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(inv.read_record("o").value()["k"], 1);
    EXPECT_EQ(inv.read_json("l").value().size(), 2u);
    // Optional: missing and null are both absent; a wrong kind is still an error.
    EXPECT_EQ(inv.read_opt_unsigned("missing").value(), std::nullopt);
    EXPECT_EQ(inv.read_opt_unsigned("nul").value(), std::nullopt);
    EXPECT_EQ(inv.read_opt_text("t").value(), "x");
    EXPECT_FALSE(inv.read_opt_unsigned("t"));

    // The readers are plain function pointers, so the lambdas must not capture anything; the
    // invocation comes in as the parameter. For a list the message names the offending element,
    // not the list: ["a",1] reports integer `1`.
    struct Bad {
        std::string (*read)(const Invocation&);
        const char* error;
    } bad[] = {
        {[](const Invocation& i) { return error_of(i.read_unsigned("neg")); },
         "invalid args `neg` for command `cmd`: invalid value: integer `-1`, expected u64"},
        {[](const Invocation& i) { return error_of(i.read_unsigned("n")); },
         "invalid args `n` for command `cmd`: invalid type: floating point `1.5`, expected u64"},
        {[](const Invocation& i) { return error_of(i.read_unsigned("t")); },
         "invalid args `t` for command `cmd`: invalid type: string \"x\", expected u64"},
        {[](const Invocation& i) { return error_of(i.read_text("nul")); },
         "invalid args `nul` for command `cmd`: invalid type: null, expected a string"},
        {[](const Invocation& i) { return error_of(i.read_bool("i")); },
         "invalid args `i` for command `cmd`: invalid type: integer `7`, expected a boolean"},
        {[](const Invocation& i) { return error_of(i.read_texts("bad")); },
         "invalid args `bad` for command `cmd`: invalid type: integer `1`, expected a string"},
        {[](const Invocation& i) { return error_of(i.read_record("l")); },
         "invalid args `l` for command `cmd`: invalid type: sequence, expected a map"},
        {[](const Invocation& i) { return error_of(i.read_channel("t")); },
         "invalid args `t` for command `cmd`: invalid type: string \"x\", expected a channel"},
    };
    for (const auto& b : bad) EXPECT_EQ(b.read(inv), b.error);
}

// The text after "__CHANNEL__:" is the channel id. Reading "__CHANNEL__:42" calls make_channel
// with 42 and returns the very object the factory gave.
TEST(Invocation, ChannelArgument) {
    auto inv = call("cmd", R"({"ch":"__CHANNEL__:42"})");
    auto fake = std::make_shared<tv::framework::testing::RecordingChannel>(42);
    uint32_t asked = 0;
    inv.make_channel = [&](uint32_t id) -> ChannelPtr {
        asked = id;
        return fake;
    };
    auto ch = inv.read_channel("ch");
    ASSERT_TRUE(ch);
    EXPECT_EQ(asked, 42u);
    EXPECT_EQ(ch->get(), fake.get());
    // The id must be all digits, be present and fit in 32 bits: 99999999999 is above 4294967295. A
    // bare number 42 is no channel, because the prefix is required.
    for (const char* s :
         {"\"__CHANNEL__:\"", "\"__CHANNEL__:x\"", "\"__CHANNEL__:1x\"", "42", "\"__CHANNEL__:99999999999\""})
        EXPECT_EQ(parse_channel_value(json::parse(s)), std::nullopt) << s;
}

TEST(Resolver, AnswersExactlyOnceAndRejectsWhenDropped) {
    std::vector<std::pair<bool, std::string>> got;
    auto sink = [&](bool ok, std::string t) { got.emplace_back(ok, std::move(t)); };
    {
        Resolver r("echo", sink);
        EXPECT_TRUE(r.resolve(json{{"a", 1}}));
        // The first answer wins. A later one returns false and does not reach the sink, and
        // destroying the answered resolver adds nothing either.
        EXPECT_FALSE(r.reject("late"));
    }
    {
        Resolver r("lost", sink);
        // Moving passes on the duty to answer. Both objects are destroyed here, yet only one
        // rejection may arrive, so the moved-from resolver must stay silent.
        Resolver moved = std::move(r);
    }
    ASSERT_EQ(got.size(), 2u);
    // A resolved value reaches the sink as JSON text, while the rejection below is a plain
    // message.
    EXPECT_EQ(got[0], std::make_pair(true, std::string(R"({"a":1})")));
    EXPECT_EQ(got[1], std::make_pair(false, std::string("command lost was dropped without an answer")));
}

TEST(OneShot, DroppedSenderCancels) {
    std::vector<std::optional<int>> seen;
    {
        auto tx = make_oneshot<int>([&](std::optional<int> v) { seen.push_back(v); });
        tx.send(5);
        // The second send is refused, and since 5 was already delivered, the destructor must not
        // report a cancellation as well. That leaves two entries in all: 5 and nullopt.
        EXPECT_FALSE(tx.send(6));
    }
    {
        auto tx = make_oneshot<int>([&](std::optional<int> v) { seen.push_back(v); });
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], 5);
    EXPECT_EQ(seen[1], std::nullopt);
}

TEST(Embedded, FilesRoundTripAndUnknownPathsAreAbsent) {
    const auto& assets = embedded_assets();
    const auto root = std::filesystem::path(TV_TEST_PAGE_DIR);
    for (const char* name : {"index.html", "app.js"}) {
        const EmbeddedFile* f = assets.find(std::string("/") + name);
        ASSERT_NE(f, nullptr) << name;
        // Binary mode keeps the bytes as they are on disk, so the comparison with the decompressed
        // copy is exact.
        std::ifstream in(root / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(decompress(*f).value(), ss.str());
        // Shows that the stored form really is compressed, not merely copied.
        EXPECT_LT(f->size, f->original_size);
    }
    // Lookup is by exact key: the leading slash is required, "/" does not stand for the index
    // page, and ".." is not resolved.
    for (const char* p : {"/nope.html", "index.html", "/", "", "/../page/index.html"})
        EXPECT_EQ(assets.find(p), nullptr) << p;
    // A damaged stream is refused, not served.
    const EmbeddedFile* f = assets.find("/index.html");
    // Both damaged entries reuse the real data pointer. This one ends the stream halfway; the next
    // keeps it whole but claims one byte more than it unpacks to, so decompress must also compare
    // the final length.
    EmbeddedFile cut{f->path, f->data, f->size / 2, f->original_size};
    EXPECT_EQ(decompress(cut), std::nullopt);
    EmbeddedFile lying{f->path, f->data, f->size, f->original_size + 1};
    EXPECT_EQ(decompress(lying), std::nullopt);
}

// The extension is matched without regard to case, as in ".CSS", and is looked for only in the
// last path segment, so "/dir.js/noext" gets the fallback type.
TEST(Embedded, MimeTypes) {
    struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8"},   {"/assets/index-DUQWNawe.js", "text/javascript; charset=utf-8"},
        {"/assets/x.CSS", "text/css; charset=utf-8"},  {"/brand/icon-light@2x.png", "image/png"},
        {"/brand/logo.svg", "image/svg+xml"},          {"/noext", "application/octet-stream"},
        {"/dir.js/noext", "application/octet-stream"},
    };
    for (auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

TEST(SecurityPolicy, DirectivesInOrder) {
    const std::string p = application_security_policy();
    size_t at = 0;
    // Each search starts where the previous match began, so a directive that is present but out of
    // order is reported as not found.
    for (const char* d : {"default-src 'self'; ", "script-src 'self' 'unsafe-inline' https://", "; frame-src https://",
                          "; connect-src 'self' ", "; style-src 'self' 'unsafe-inline'; ",
                          "img-src 'self' data: https://", "; base-uri 'none'; form-action 'none'"}) {
        auto f = p.find(d, at);
        ASSERT_NE(f, std::string::npos) << d << " in " << p;
        at = f;
    }
    // With no font-src of its own, font loading falls back to default-src.
    EXPECT_EQ(p.find("font-src"), std::string::npos);
    EXPECT_EQ(p.find("unsafe-eval"), std::string::npos);
}

// The page's service address (the API base read at start-up) is admitted to
// connect-src when it is an https URL; nothing else of it reaches the policy.
TEST(SecurityPolicy, TheServiceAddressOriginIsAdmittedToConnectSrc) {
    // Cuts out one directive, from its name up to but not including the next semicolon, so other
    // directives cannot affect the comparison.
    const auto connect_src = [](const std::string& p) {
        const auto at = p.find("connect-src ");
        return p.substr(at, p.find(';', at) - at);
    };
    // The origin keeps the port but loses the path: "/api/v1" must not appear in the policy.
    EXPECT_EQ(connect_src(application_security_policy("https://staging.example.test:8443/api/v1")),
              connect_src(application_security_policy()) + " https://staging.example.test:8443");
    // A refused address leaves the whole policy unchanged, not just connect-src. A semicolon
    // matters most here, since it would end the directive and start a new one.
    for (const char* unadmitted : {"http://service.example.test", "https://a.test; script-src *", "https://u@evil.test",
                                   "https://", "ftp://files.test", ""})
        EXPECT_EQ(application_security_policy(unadmitted), application_security_policy()) << unadmitted;
    EXPECT_EQ(https_origin("https://api.example.test/x?y#z"), "https://api.example.test");
}

// The page's error-report address is one build setting: the page is built
// with it and the policy admits the origin it posts to.
TEST(SecurityPolicy, TheErrorReportAddressOriginIsAdmittedToConnectSrc) {
    const std::string base = application_security_policy({}, "");
    // Calling with no arguments must equal passing the build setting explicitly, which ties the
    // default to the address the page is built with.
    EXPECT_EQ(application_security_policy(), application_security_policy({}, TV_PAGE_ERROR_REPORT_DSN));
    const std::string with = application_security_policy({}, "https://k3y@reports.example.test/42");
    // The user part before "@" and the path "/42" are dropped. The surrounding text pins the
    // origin as the last source of connect-src. Unlike the service address, a user part is
    // accepted here.
    EXPECT_NE(with.find(" https://localhost:* https://reports.example.test; style-src"), std::string::npos) << with;
    for (const char* unadmitted :
         {"http://k@reports.example.test/1", "https://k@/1", "https://k@a.test;x/1", "not an address"})
        EXPECT_EQ(application_security_policy({}, unadmitted), base) << unadmitted;
}

TEST(Navigation, OnlyTheApplicationAndTheFramesThePolicyAdmits) {
    // A source without a port means the scheme's default, so js.pay.test matches ":443" but not
    // ":444", while hooks.pay.test needs 8443 spelled out. Hosts compare without regard to case
    // and must match to the end, so a longer name that merely begins with an admitted host fails.
    const std::string policy =
        "default-src 'self'; frame-src https://js.pay.test https://hooks.pay.test:8443 https://*.frames.test; "
        "connect-src 'self' http://127.0.0.1:*";
    struct Case {
        const char* uri;
        bool allowed;
    } cases[] = {
        {"app://localhost/index.html", true},
        {"app://localhost", true},
        {"about:blank", true},
        {"about:srcdoc", true},
        {"https://js.pay.test/v3/frame.html", true},
        {"https://JS.Pay.Test/v3", true},
        {"https://js.pay.test:443/", true},
        {"https://hooks.pay.test:8443/x", true},
        {"https://a.frames.test/", true},
        {"app://localhost.evil.test/", false},
        {"app://other/index.html", false},
        {"http://js.pay.test/", false},       // the scheme counts
        {"https://js.pay.test:444/", false},  // and the port
        {"https://hooks.pay.test/x", false},
        {"https://frames.test/", false},  // a wildcard wants a subdomain
        {"https://evilframes.test/", false},
        {"https://js.pay.test.evil.test/", false},
        {"http://127.0.0.1:8080/", false},  // connect-src admits fetches, not documents
        {"file:///etc/passwd", false},
        {"data:text/html,x", false},
        {"javascript:alert(1)", false},
        {"not a url", false},
    };
    for (auto& c : cases) EXPECT_EQ(detail::navigation_allowed(c.uri, policy), c.allowed) << c.uri;
    // Without a frame-src, only the application's own documents.
    EXPECT_FALSE(detail::navigation_allowed("https://js.pay.test/", "default-src 'self'"));
    // The application's own pages do not depend on the policy text, so even an empty policy lets
    // them load.
    EXPECT_TRUE(detail::navigation_allowed("app://localhost/a", ""));
    // The product's policy admits the payment frames it names.
    EXPECT_TRUE(detail::navigation_allowed(TV_TEST_PAYMENT_FRAME, application_security_policy()));
    // A blank subframe is allowed, but it is no document of the application:
    // the main frame may not show it (the real window's test shows it reloads).
    EXPECT_FALSE(detail::is_app_uri("about:blank"));
    EXPECT_FALSE(detail::is_app_uri("about:srcdoc"));
}

TEST(Runtime, PoolsTimersAndShutdown) {
    AsioRuntime rt(2, 2);
    std::promise<std::string> a, b, t;
    // The throwing task goes in first: its exception must stay inside the pool, and the work
    // queued after it must still run.
    EXPECT_TRUE(rt.spawn([] { throw std::runtime_error("task failure"); }));
    EXPECT_TRUE(rt.spawn([&] { a.set_value("task"); }));
    EXPECT_TRUE(rt.spawn_blocking([&] { b.set_value("blocking"); }));
    auto timer = rt.after(std::chrono::milliseconds(1), [&] { t.set_value("timer"); });
    std::atomic<bool> cancelled_ran{false};
    auto never = rt.after(std::chrono::hours(1), [&] { cancelled_ran = true; });
    // These waits also protect the locals, because the tasks hold references to the promises.
    EXPECT_EQ(a.get_future().get(), "task");
    EXPECT_EQ(b.get_future().get(), "blocking");
    EXPECT_EQ(t.get_future().get(), "timer");
    // Cancel returns true only while the timer is still pending. The short timer has already
    // delivered its value above, so cancelling it returns false.
    EXPECT_TRUE(never->cancel());
    EXPECT_FALSE(timer->cancel());
    rt.shutdown();
    // After shutdown new work is refused through the return value, false or a null timer, rather
    // than by an exception.
    EXPECT_FALSE(rt.spawn([] {}));
    EXPECT_FALSE(rt.spawn_blocking([] {}));
    EXPECT_EQ(rt.after(std::chrono::milliseconds(1), [] {}), nullptr);
    EXPECT_FALSE(cancelled_ran);
}

// A task that fails, on either pool, reaches error reporting once, scrubbed.
TEST(Runtime, FailedTasksReachErrorReporting) {
    AsioRuntime rt(1, 1);
    auto reports = tv::test::reports_of(
        [&] {
            EXPECT_TRUE(rt.spawn([] { throw std::runtime_error(tv::test::kSecretText); }));
            EXPECT_TRUE(rt.spawn_blocking([] { throw std::runtime_error(tv::test::kSecretText); }));
        },
        2);
    ASSERT_EQ(reports.size(), 2u);
    // The two pools run independently, so the reports can arrive in either order. Sorting by
    // source puts "runtime blocking" before "runtime task" and fixes the indexes used below.
    std::sort(reports.begin(), reports.end(),
              [](const auto& a, const auto& b) { return a.event["tags"]["source"] < b.event["tags"]["source"]; });
    tv::test::expect_caught_failure_report(reports[0], "runtime blocking", tv::test::kSecretPart);
    tv::test::expect_caught_failure_report(reports[1], "runtime task", tv::test::kSecretPart);
}

// Only the order within one producer is promised; how the four interleave is left open, so each
// gets its own list.
TEST(MainQueue, OrderPerProducerAndShutdown) {
    MainQueue q;
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<std::thread> producers;
    std::vector<std::vector<int>> seen(kThreads);
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            // Nothing is popped until the producers are joined, so the queue has to hold all 4 *
            // 5000 = 20000 jobs. The jobs run later on this thread, which is why the lists need no
            // lock.
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.post([&seen, t, i] { seen[t].push_back(i); }));
        });
    for (auto& p : producers) p.join();
    QueueItem it;
    while (q.pop(it)) it.job();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kEach));
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
    }
    // A job dropped unrun cancels the one-shot answer it owns.
    std::vector<std::optional<int>> answers;
    ASSERT_TRUE(q.post(
        [tx = make_oneshot<int>([&](std::optional<int> v) { answers.push_back(v); })]() mutable { tx.send(1); }));
    // Close must destroy the waiting job before it returns, since the answer is read right after.
    // The result is nullopt, not 1, because the job never ran.
    q.close();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::nullopt);
    auto late = q.post([] {});
    ASSERT_FALSE(late);
    // A late post fails with a fixed text, so callers can pass on the same message wherever the
    // refusal happens.
    EXPECT_EQ(late.error(), kMainThreadGone);
}

// A push under a raised flag (a pending hand-over timer that drains later) does
// not wake the consumer; one under a lowered flag does; both stay in order.
TEST(MainQueue, QuietPushWakesOnlyWhenTheFlagIsDown) {
    MainQueue q;
    // A zero timeout makes poll return at once, so this reads the wake-up state of the descriptor
    // without waiting or consuming it.
    auto readable = [&] {
        pollfd p{q.fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    // Builds the node by hand because post takes only a job, while this needs a channel message
    // and the flag. The node is handed to the queue and not freed here.
    auto push = [&](std::string text, const std::atomic<bool>* flag) {
        auto* n = new MainQueue::Node;
        n->item.kind = QueueItem::ChannelMsg;
        n->item.text = std::move(text);
        return q.push(n, flag);
    };
    std::atomic<bool> pending{true};
    ASSERT_TRUE(push("a", &pending));
    ASSERT_TRUE(push("b", &pending));
    // Two items are queued, yet the descriptor stays quiet, because the raised flag says that
    // someone will drain them anyway.
    EXPECT_FALSE(readable());
    pending = false;
    ASSERT_TRUE(push("c", &pending));
    // The flag is read at each push: the same pointer now shows false, so "c" wakes the consumer.
    EXPECT_TRUE(readable());
    q.rearm();
    std::string order;
    // A single drain must also return the two quiet items, ahead of the one that caused the
    // wake-up.
    for (QueueItem it; q.pop(it);) order += it.text;
    EXPECT_EQ(order, "abc");
}

// The capacity counts waiting items. With room for two the third is refused, and popping one frees
// its place at once, even though the popped job is never run.
TEST(MainQueue, RefusesWhenFull) {
    MainQueue q(2);
    EXPECT_TRUE(q.post([] {}));
    EXPECT_TRUE(q.post([] {}));
    EXPECT_FALSE(q.post([] {}));
    QueueItem it;
    ASSERT_TRUE(q.pop(it));
    EXPECT_TRUE(q.post([] {}));
}
