// Many commands waiting at once on the runtime's timers: 1,000 concurrent timed
// waits of 100 ms on the program's runtime (4 task threads), against one such
// wait alone (the reference: the best any number of waits can do), and against
// the same waits sleeping on the task threads as commands used to.
// Run: <build>/bench/framework/tv-timed-waits-bench
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "framework/runtime.hpp"
#include "framework/waits.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Run {
    double wall_ms = 0;
    int threads_during = 0;
};

// `n` commands, each a task that waits 100 ms then answers; the wall time until
// the last answer.
template <class Wait>
Run commands(tv::framework::AsioRuntime& rt, int n, Wait wait) {
    std::atomic<int> left{n};
    std::promise<void> all;
    auto answer = [&] {
        if (--left == 0) all.set_value();
    };
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) rt.spawn([&] { wait(answer); });
    std::this_thread::sleep_for(50ms);
    Run r;
    r.threads_during = thread_count();
    all.get_future().get();
    r.wall_ms = ms_since(t0);
    return r;
}

}  // namespace

int main() {
    tv::framework::AsioRuntime rt;  // the program's pools
    auto waiter = tv::framework::timer_waiter(rt);
    auto on_timer = [&](auto answer) { waiter->pause(100ms, [answer] { answer(); }); };
    auto sleeping = [](auto answer) {
        std::this_thread::sleep_for(100ms);
        answer();
    };
    (void)commands(rt, 4, on_timer);  // warm-up: every pool thread has run once
    const int threads_before = thread_count();

    const Run one = commands(rt, 1, on_timer);
    const Run many = commands(rt, 1000, on_timer);
    const int threads_after = thread_count();
    const Run held = commands(rt, 40, sleeping);

    std::printf("one timed wait of 100 ms (reference):        %8.1f ms\n", one.wall_ms);
    std::printf("1,000 concurrent timed waits of 100 ms:       %8.1f ms  (%.2fx the reference)\n", many.wall_ms,
                many.wall_ms / one.wall_ms);
    std::printf("threads: before %d, while waiting %d, after %d\n", threads_before, many.threads_during, threads_after);
    std::printf(
        "40 waits sleeping on the 4 task threads:      %8.1f ms  (%.2fx the reference; 1,000 would take "
        "about %.0f ms)\n",
        held.wall_ms, held.wall_ms / one.wall_ms, held.wall_ms * 1000.0 / 40.0);
    return threads_after == threads_before && many.threads_during == threads_before ? 0 : 1;
}
