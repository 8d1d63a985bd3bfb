// A small application on the framework for its end-to-end tests and benchmarks:
// the product's window definition, the test page, and a few commands.
//   echo {any}                 answers its argument object
//   needs_key {name: text}     answers the text
//   stream {onMessage: channel, count: unsigned}
//                              a worker thread sends {"seq": i} for i in 0..count-1
//   stream_then_answer {onMessage: channel, other?: channel, count: unsigned, pauseMs?: unsigned}
//                              the same, odd messages on `other` when given, `pauseMs`
//                              between messages; answers from that thread after the last
//   emit_from_thread {event: text, payload: any}
//                              another thread emits the event; answers null
//   secret / secret_calls      counts calls of "secret" (the frame tests)
//   painted                    the page's first frame: prints "painted <ms since start>"
//   forget                     takes the command and drops its answer
//   pid                        answers this process's pid
//   opened                     the URLs the test opener received (see below)
// and a test plug-in named "opener": open_url records its "url" argument, and
// the framework hands it the page's requests for new windows.
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/app.hpp"
#include "platform/log.hpp"
#include "tests/framework/app_context.hpp"

using namespace tv::framework;
using tv::platform::json;

namespace {
const auto kStart = std::chrono::steady_clock::now();
std::atomic<int> secret_calls{0};
std::mutex opened_mu;
json opened = json::array();

void record_opened(const std::string& how, const std::string& url) {
    std::lock_guard lk(opened_mu);
    opened.push_back(how + " " + url);
}

class TestOpener final : public Plugin {
public:
    std::string name() const override { return "opener"; }
    void setup(PluginContext& ctx) override {
        *ctx.url_opener = [](const std::string& url) { record_opened("window", url); };
    }
    bool handle(std::string_view cmd, Invocation& inv) override {
        record_opened("call", std::string(cmd));
        if (cmd != "open_url") return false;
        auto url = inv.read_text("url");
        if (!url) return inv.resolver.reject(url.error()), true;
        record_opened("open_url", *url);
        return inv.resolver.resolve(json(nullptr)), true;
    }
};

bool handle(Invocation& inv) {
    const std::string& n = inv.name;
    if (n == "echo") return inv.resolver.resolve(inv.args), true;
    if (n == "needs_key") {
        auto v = inv.read_text("name");
        if (!v) return inv.resolver.reject(v.error()), true;
        return inv.resolver.resolve(json(*v)), true;
    }
    if (n == "stream") {
        auto ch = inv.read_channel("onMessage");
        if (!ch) return inv.resolver.reject(ch.error()), true;
        auto count = inv.read_unsigned("count");
        if (!count) return inv.resolver.reject(count.error()), true;
        std::thread([ch = *ch, c = *count] {
            for (uint64_t i = 0; i < c; ++i) ch->send("{\"seq\":" + std::to_string(i) + "}");
        }).detach();
        return inv.resolver.resolve(json(nullptr)), true;
    }
    if (n == "stream_then_answer") {
        auto ch = inv.read_channel("onMessage");
        if (!ch) return inv.resolver.reject(ch.error()), true;
        auto other = inv.read_opt_channel("other");
        if (!other) return inv.resolver.reject(other.error()), true;
        auto count = inv.read_unsigned("count");
        if (!count) return inv.resolver.reject(count.error()), true;
        auto pause = inv.read_opt_unsigned("pauseMs");
        if (!pause) return inv.resolver.reject(pause.error()), true;
        std::thread([ch = *ch, other = other->value_or(nullptr), c = *count, p = pause->value_or(0),
                     r = std::move(inv.resolver)]() mutable {
            for (uint64_t i = 0; i < c; ++i) {
                if (i && p) std::this_thread::sleep_for(std::chrono::milliseconds(p));
                (other && i % 2 ? other : ch)->send("{\"seq\":" + std::to_string(i) + "}");
            }
            r.resolve(json(c));
        }).detach();
        return true;
    }
    if (n == "emit_from_thread") {
        auto ev = inv.read_text("event");
        if (!ev) return inv.resolver.reject(ev.error()), true;
        auto payload = inv.read_opt_json("payload");
        if (!payload) return inv.resolver.reject(payload.error()), true;
        std::string text = payload->has_value() ? (*payload)->dump() : "null";
        AppHandle* app = inv.app;
        auto r = std::move(inv.resolver);
        std::thread([app, e = *ev, text, r = std::move(r)]() mutable {
            bool ok = app->emit(e, text);
            if (ok) r.resolve(json(nullptr));
            else r.reject("emit failed");
        }).detach();
        return true;
    }
    if (n == "secret") return inv.resolver.resolve(json(++secret_calls)), true;
    if (n == "secret_calls") return inv.resolver.resolve(json(secret_calls.load())), true;
    if (n == "painted") {
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStart).count();
        tv::platform::stderr_line("painted " + std::to_string(ms));
        return inv.resolver.resolve(json(ms)), true;
    }
    if (n == "opened") {
        std::lock_guard lk(opened_mu);
        return inv.resolver.resolve(opened), true;
    }
    if (n == "forget") {  // takes the command, then drops its resolver unanswered on a worker
        auto r = std::make_shared<Resolver>(std::move(inv.resolver));
        return inv.runtime->spawn([r]() mutable { r.reset(); }), true;
    }
    if (n == "pid") return inv.resolver.resolve(json(int(getpid()))), true;
    if (n == "async_echo") {
        Runtime* rt = inv.runtime;
        auto shared = std::make_shared<Invocation>(std::move(inv));
        return rt->spawn([shared] { shared->resolver.resolve(shared->args); }), true;
    }
    return false;
}
}  // namespace

int main(int argc, char** argv) {
    Builder b;
    b.command_line(argc, argv);
    b.plugin(std::make_unique<TestOpener>());
    b.invoke_handler(handle);
    const char* id = std::getenv("TV_TESTAPP_ID");
    auto ctx = testing::product_like_context("Framework Test", id && *id ? id : "com.tollivance.recorder.testapp");
    auto app = b.build(std::move(ctx));
    if (!app) {
        tv::platform::stderr_line("building the application failed: " + app.error());
        return 101;
    }
    (*app)->run([](AppHandle& h, RunEvent e) {
        if (e == RunEvent::Reopen) {
            tv::platform::stderr_line("run-event reopen");
            h.emit("dock-reopen", "null");
        }
    });
}
