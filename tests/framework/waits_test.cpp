// Runtime timers, waiting without a thread, and the main loop's next-iteration post.
#include <gtest/gtest.h>
#include <glib.h>

#include <dirent.h>
#include <atomic>
#include <future>
#include <thread>

#include "framework/main_queue.hpp"
#include "framework/runtime.hpp"
#include "framework/waits.hpp"

using namespace tv::framework;
using namespace std::chrono_literals;

namespace {

// Threads of this process.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Counts how it ended: run, or destroyed unrun (what cancels a one-shot answer it owns).
struct Outcome {
    std::atomic<int> ran{0};
    std::atomic<int> dropped{0};
    std::atomic<bool> on_runtime_thread{false};
};
struct Tracked {
    Outcome* o;
    bool armed = true;
    explicit Tracked(Outcome* out) : o(out) {}
    Tracked(Tracked&& t) noexcept : o(t.o), armed(std::exchange(t.armed, false)) {}
    ~Tracked() {
        if (armed) ++o->dropped;
    }
};
Step tracked_step(Outcome& o, std::promise<void>* done = nullptr) {
    return [t = Tracked(&o), done]() mutable {
        t.armed = false;
        ++t.o->ran;
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        t.o->on_runtime_thread = std::string(name) == "tv-runtime";
        if (done) done->set_value();
    };
}

}  // namespace

TEST(RuntimeTimers, ManyPendingTimersHoldNoThreadAndShutdownDropsTheirSteps) {
    AsioRuntime rt(2, 2);
    const int before = thread_count();
    Outcome waiting, cancelled, fired;
    std::promise<void> fired_done;
    std::vector<TimerPtr> timers;
    for (int i = 0; i < 500; ++i) timers.push_back(rt.after(1h, tracked_step(waiting)));
    auto to_cancel = rt.after(1h, tracked_step(cancelled));
    rt.after(1ms, tracked_step(fired, &fired_done));
    fired_done.get_future().get();
    EXPECT_EQ(thread_count(), before);
    EXPECT_EQ(rt.pending_timers(), 501u);

    EXPECT_TRUE(to_cancel->cancel());
    EXPECT_FALSE(to_cancel->cancel());
    EXPECT_EQ(cancelled.dropped, 1);

    rt.shutdown();
    EXPECT_EQ(waiting.dropped, 500);
    EXPECT_EQ(waiting.ran, 0);
    EXPECT_EQ(rt.pending_timers(), 0u);
    EXPECT_FALSE(timers.front()->cancel());  // a handle kept past the shutdown holds nothing
    Outcome refused;
    EXPECT_EQ(rt.after(1ms, tracked_step(refused)), nullptr);
    EXPECT_EQ(refused.dropped, 1);
    EXPECT_EQ(fired.ran, 1);
    EXPECT_TRUE(fired.on_runtime_thread);
}

TEST(Waiters, EventOrDeadlineOnTheRuntime) {
    AsioRuntime rt(2, 2);
    auto waiter = timer_waiter(rt);

    // The event first: the step runs at once on the runtime, not on the raising
    // thread, and its timer is gone.
    {
        OnceEvent ev;
        Outcome o;
        std::promise<void> done;
        waiter->until(ev, SteadyClock::now() + 1h, tracked_step(o, &done));
        EXPECT_EQ(rt.pending_timers(), 1u);
        std::thread([&] { ev.raise(); }).join();
        done.get_future().get();
        EXPECT_EQ(o.ran, 1);
        EXPECT_TRUE(o.on_runtime_thread);
        EXPECT_EQ(rt.pending_timers(), 0u);
    }
    // The deadline first: the step runs once; the event raised later does nothing.
    {
        OnceEvent ev;
        Outcome o;
        std::promise<void> done;
        waiter->until(ev, SteadyClock::now() + 5ms, tracked_step(o, &done));
        done.get_future().get();
        ev.raise();
        EXPECT_EQ(o.ran, 1);
        EXPECT_EQ(o.dropped, 0);
    }
    // Already raised: the step runs without waiting for the deadline.
    {
        OnceEvent ev;
        ev.raise();
        Outcome o;
        std::promise<void> done;
        waiter->until(ev, SteadyClock::now() + 1h, tracked_step(o, &done));
        done.get_future().get();
        EXPECT_EQ(o.ran, 1);
    }
    // A pause, then a shutdown with a race still open: the step goes unrun.
    {
        Outcome paused;
        std::promise<void> done;
        waiter->pause(1ms, tracked_step(paused, &done));
        done.get_future().get();
        EXPECT_EQ(paused.ran, 1);
        OnceEvent never;
        Outcome open;
        waiter->until(never, SteadyClock::now() + 1h, tracked_step(open));
        rt.shutdown();
        EXPECT_EQ(open.dropped, 1);
        never.raise();
        EXPECT_EQ(open.ran, 0);
    }
}

TEST(Waiters, BlockingWaiterRunsOnTheCallingThread) {
    OnceEvent ev;
    std::thread raiser([&] {
        std::this_thread::sleep_for(5ms);
        ev.raise();
    });
    const auto caller = std::this_thread::get_id();
    std::optional<bool> raised_then;
    blocking_waiter()->until(ev, SteadyClock::now() + 1h, [&] {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        raised_then = ev.raised();
    });
    raiser.join();
    EXPECT_EQ(raised_then, true);
    std::vector<std::chrono::milliseconds> pauses;
    blocking_waiter([&](std::chrono::milliseconds d) { pauses.push_back(d); })->pause(300ms, [&] {
        pauses.push_back(0ms);
    });
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{300ms, 0ms}));
}

TEST(RuntimeTimers, AStepPostedToTheMainThreadAfterADelay) {
    AsioRuntime rt(1, 1);
    MainQueue q;
    Outcome on_main, cancelled;
    auto timer = after_on_main(rt, q, 1ms, tracked_step(on_main));
    ASSERT_NE(timer, nullptr);
    auto later = after_on_main(rt, q, 1h, tracked_step(cancelled));
    EXPECT_TRUE(later->cancel());
    EXPECT_EQ(cancelled.dropped, 1);
    // It reaches the queue, and runs on the thread that drains it.
    QueueItem it;
    while (!q.pop(it)) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(on_main.ran, 0);
    it.job();
    EXPECT_EQ(on_main.ran, 1);
    EXPECT_FALSE(on_main.on_runtime_thread);
    // The event loop gone when the timer fires: the step goes unrun.
    Outcome gone;
    q.close();
    after_on_main(rt, q, 1ms, tracked_step(gone));
    while (rt.pending_timers() > 0) std::this_thread::sleep_for(1ms);
    rt.shutdown();
    EXPECT_EQ(gone.dropped, 1);
    EXPECT_EQ(gone.ran, 0);
}

TEST(MainQueueNextIteration, RunsOnALaterPassThanAPlainPostFromARunningJob) {
    MainQueue q;
    std::vector<std::string> order;
    ASSERT_TRUE(q.post([&] {
        order.push_back("job");
        ASSERT_TRUE(q.post([&] { order.push_back("posted"); }));
        ASSERT_TRUE(q.post_next_iteration([&] { order.push_back("next iteration"); }));
    }));
    // One drain, as the event loop does it.
    QueueItem it;
    while (q.pop(it)) it.job();
    EXPECT_EQ(order, (std::vector<std::string>{"job", "posted"}));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(order, (std::vector<std::string>{"job", "posted", "next iteration"}));

    // Closing drops what has not run yet, cancelling the one-shot answers it owns.
    std::vector<std::optional<int>> answers;
    ASSERT_TRUE(q.post_next_iteration(
        [tx = make_oneshot<int>([&](std::optional<int> v) { answers.push_back(v); })]() mutable { tx.send(1); }));
    q.close();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::nullopt);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(answers.size(), 1u);
    auto late = q.post_next_iteration([] {});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), kMainThreadGone);
}
