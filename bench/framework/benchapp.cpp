// The benchmark page on the framework: echo, stream, painted and report.
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/framework/proc_tree.hpp"
#include "framework/app.hpp"
#include "tests/framework/app_context.hpp"

using namespace tv::framework;
using tv::platform::json;

namespace {
// Answers the page's benchmark calls through the framework's resolver and channels, and prints the
// results as one JSON line. Calls enter through handle, which runs the measurements and starts
// detached threads for channel messages. The report relies on state left by earlier calls: mark
// for memory and cycles, painted for the paint time, stream or paced for the CPU baseline and
// message count.
const auto kStart = std::chrono::steady_clock::now();
double painted_ms = -1;
// Borrowed pointer: main keeps the owner and sets this after build and before run, so handle can
// use it in report.
App* the_app = nullptr;
tv::bench::CycleClock cycles;
tv::bench::PacedCost paced;
uint64_t paced_count = 0;
long rss_at_mark = -1;

// Returns true once a command has been resolved or rejected, and false for a name it does not
// know.
bool handle(Invocation& inv) {
    // The comma chain runs left to right: stamp the arrival, send the answer, then yield true.
    if (inv.name == "echo") return cycles.mark(), inv.resolver.resolve(inv.args), true;
    if (inv.name == "mark")
        return cycles.reset(), rss_at_mark = tv::bench::tree_rss_kib(), inv.resolver.resolve(json(nullptr)), true;
    if (inv.name == "painted") {
        painted_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStart).count();
        return inv.resolver.resolve(json(nullptr)), true;
    }
    if (inv.name == "stream") {
        auto ch = inv.read_channel("onMessage");
        auto n = inv.read_unsigned("count");
        // Rejects before any baseline or thread is started, so a bad call leaves the measurements
        // as they were.
        if (!ch || !n) return inv.resolver.reject("bad arguments"), true;
        paced.start();
        paced_count = *n;
        // The thread holds its own copies, since the locals are gone once handle returns.
        std::thread([ch = *ch, n = *n] {
            for (uint64_t i = 0; i < n; ++i) ch->send("{\"seq\":" + std::to_string(i) + "}");
        }).detach();
        return inv.resolver.resolve(json(nullptr)), true;
    }
    if (inv.name == "paced") {
        auto ch = inv.read_channel("onMessage");
        auto n = inv.read_unsigned("count");
        if (!ch || !n) return inv.resolver.reject("bad arguments"), true;
        paced.start();
        paced_count = *n;
        std::thread([ch = *ch, n = *n] {
            for (uint64_t i = 0; i < n; ++i) {
                // Messages are at least 33 ms apart, with no wait before the first.
                if (i) std::this_thread::sleep_for(std::chrono::milliseconds(33));
                ch->send("{\"seq\":" + std::to_string(i) + "}");
            }
        }).detach();
        return inv.resolver.resolve(json(nullptr)), true;
    }
    if (inv.name == "report") {
        json r = inv.args;
        r["firstPaintMs"] = painted_ms;
        r["rssKiB"] = rss_at_mark;
        auto [p50, p99] = cycles.percentiles();
        r["p50"] = p50;
        r["p99"] = p99;
        // CPU used since the baseline divided by the count: 50 ms over 100 messages gives 0.5, and
        // a count of 0 gives -1.
        r["webMsPerPacedMsg"] = paced.per_message(paced_count);
        std::printf("%s\n", r.dump().c_str());
        std::fflush(stdout);
        inv.resolver.resolve(json(nullptr));
        the_app->exit(0);
        return true;
    }
    return false;
}
}  // namespace

int main(int argc, char** argv) {
    Builder b;
    b.command_line(argc, argv);
    b.invoke_handler(handle);
    auto ctx = testing::product_like_context("Framework Bench", "com.tollivance.recorder.bench");
    // The handler has to be on the builder by now, and ctx is moved from here.
    auto app = b.build(std::move(ctx));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 101;
    }
    the_app = app->get();
    (*app)->run({});
}
