// Stops that wait on the runtime's timers: a stop whose cleanup is held up and a
// concurrent stop on its latch hold no runtime thread, even on a pool of one.
#include <future>
#include <thread>

#include "capture_support.hpp"
#include "framework/runtime.hpp"

namespace tv::audio {
namespace {

using namespace std::chrono_literals;
using testing::CaptureTest;
using testing::kind_of;

struct Answer {
    std::promise<StopAnswer> promise;
    std::future<StopAnswer> future = promise.get_future();
    framework::Done<StopAnswer> done() {
        return [this](StopAnswer a) { promise.set_value(std::move(a)); };
    }
};

TEST_F(CaptureTest, StopWaitsHoldNoRuntimeThread) {
    auto options = capture_options(10s);
    options.timings.latch_wait = 300ms;
    AudioState s(options);
    ASSERT_EQ(kind_of(*start(s, "c1", "sess")), "legacyLive");
    auto stream = backend->last_stream();
    feed(*stream, 0.2);

    // An audio callback stuck inside its send keeps the cleanup from draining.
    StuckSend stuck(s.slot().lock()->context->bridge, inside_send, *stream);

    framework::AsioRuntime rt(1, 1);  // one task thread: any wait that held it would stall the rest
    auto waiter = framework::timer_waiter(rt);
    Answer first, second, later;
    ASSERT_TRUE(rt.spawn([&] { stop_capture(s, {"c1", 1}, waiter, first.done()); }));
    while (s.slot_state() != SlotState::Stopping) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(rt.spawn([&] { stop_capture(s, {"c1", std::nullopt}, waiter, second.done()); }));

    // The concurrent stop gives up on the latch after its wait, while the first
    // still waits for its cleanup; other work runs on the one thread meanwhile.
    auto stale = second.future.get();
    ASSERT_TRUE(stale);
    EXPECT_EQ(to_json_text(*stale),
              R"({"kind":"stale","captureRequestId":"c1","epoch":null,"reason":"restartRequired"})");
    std::promise<void> other;
    ASSERT_TRUE(rt.spawn([&] { other.set_value(); }));
    other.get_future().get();
    EXPECT_EQ(first.future.wait_for(0s), std::future_status::timeout);

    // The callback returns, the cleanup ends: the first stop answers its terminal,
    // which a later stop replays.
    stuck.release();
    auto terminal = first.future.get();
    ASSERT_TRUE(terminal) << terminal.error();
    ASSERT_EQ(kind_of(*terminal), "terminal") << to_json_text(*terminal);
    ASSERT_TRUE(rt.spawn([&] { stop_capture(s, {"c1", 1}, waiter, later.done()); }));
    auto replayed = later.future.get();
    ASSERT_TRUE(replayed);
    EXPECT_EQ(to_json_text(*replayed), to_json_text(*terminal));
    EXPECT_EQ(rt.pending_timers(), 0u);
}

// A concurrent stop on the latch answers as soon as the first stop commits.
TEST_F(CaptureTest, ConcurrentStopAnswersWhenTheFirstCommits) {
    AudioState s(capture_options(10s));
    ASSERT_EQ(kind_of(*start(s, "c1", "sess")), "legacyLive");
    auto stream = backend->last_stream();
    feed(*stream, 0.2);
    std::shared_ptr<EncoderGate> bridge = s.slot().lock()->context->bridge;
    std::promise<void> entered;
    std::promise<void> leave;
    auto leave_f = leave.get_future().share();
    *inside_send = [&, once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [&] {
            entered.set_value();
            leave_f.wait();
        });
    };
    std::thread callback([&] { stream->deliver(tone(480)); });
    entered.get_future().get();

    framework::AsioRuntime rt(1, 1);
    auto waiter = framework::timer_waiter(rt);
    Answer first, second;
    ASSERT_TRUE(rt.spawn([&] { stop_capture(s, {"c1", 1}, waiter, first.done()); }));
    while (s.slot_state() != SlotState::Stopping) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(rt.spawn([&] { stop_capture(s, {"c1", 1}, waiter, second.done()); }));
    while (rt.pending_timers() < 2) std::this_thread::sleep_for(1ms);  // both are waiting
    leave.set_value();
    callback.join();
    auto a = first.future.get();
    auto b = second.future.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(kind_of(*a), "terminal");
    EXPECT_EQ(to_json_text(*b), to_json_text(*a));
}

}  // namespace
}  // namespace tv::audio
