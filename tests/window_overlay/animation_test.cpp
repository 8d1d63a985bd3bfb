// Paced window animation on the fake desktop with a virtual clock: the schedule,
// the values a fade and a move apply, the paths that change the window at once,
// superseding, and the errors of a step.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <variant>

#include "platform/window/fake_desktop.hpp"
#include "window_overlay/animation.hpp"
#include "window_overlay/named_window.hpp"

namespace {

namespace pw = tv::platform::window;
namespace wo = tv::window_overlay;
using namespace std::chrono_literals;

// A runtime whose tasks and timers run only when the test turns the loop, on the
// fake desktop's clock.
class ManualRuntime final : public tv::framework::Runtime {
public:
    explicit ManualRuntime(pw::FakeDesktop& d) : desktop_(d) {}
    bool spawn(std::function<void()> task) override {
        tasks_.push_back(std::move(task));
        return true;
    }
    bool spawn_blocking(std::function<void()> task) override { return spawn(std::move(task)); }
    tv::framework::TimerPtr after(std::chrono::steady_clock::duration delay, tv::framework::Step step) override {
        ++timers_made;
        timers_.emplace(desktop_.now() + delay, std::move(step));
        return std::make_shared<NoCancel>();
    }
    // Runs tasks and main-thread jobs until none is ready, then fires the next
    // timer (the clock jumps to its time, plus `late`); false when nothing is left.
    bool turn(std::chrono::steady_clock::duration late = 0ms) {
        for (bool busy = true; busy;) {
            busy = false;
            while (!tasks_.empty()) {
                auto t = std::move(tasks_.front());
                tasks_.pop_front();
                t();
                busy = true;
            }
            while (desktop_.step()) busy = true;
        }
        if (timers_.empty()) return false;
        auto it = timers_.begin();
        if (it->first > desktop_.now()) desktop_.advance(it->first - desktop_.now());
        desktop_.advance(late);
        auto step = std::move(it->second);
        timers_.erase(it);
        step();
        return true;
    }
    int timers_made = 0;

private:
    struct NoCancel final : tv::framework::TimerHandle {
        bool cancel() override { return false; }
    };
    pw::FakeDesktop& desktop_;
    std::deque<std::function<void()>> tasks_;
    std::multimap<std::chrono::steady_clock::time_point, tv::framework::Step> timers_;
};

struct Result {
    std::optional<wo::Outcome> outcome;
    std::string text() const {
        if (!outcome) return "unanswered";
        return *outcome ? (*outcome)->dump() : "error " + outcome->error();
    }
};

class PacedAnimation : public ::testing::Test {
protected:
    pw::FakeDesktop desktop;
    ManualRuntime runtime{desktop};
    std::shared_ptr<tv::test::NamedWindow> window = std::make_shared<tv::test::NamedWindow>();
    pw::FakeWindow& native = desktop.window_of(*window);

    // The pill's window: no title bar, so a requested frame is the outer frame.
    void SetUp() override { native.set_extents({}); }

    wo::AnimationContext ctx() { return {desktop, runtime, window}; }
    static wo::Answer into(const std::shared_ptr<Result>& r) {
        return [r](wo::Outcome o) { r->outcome = std::move(o); };
    }
    std::shared_ptr<Result> fade(double target, std::optional<uint64_t> ms) {
        auto r = std::make_shared<Result>();
        wo::set_window_alpha(ctx(), target, ms, "alpha operation was cancelled", into(r));
        return r;
    }
    std::shared_ptr<Result> move(pw::RectF f, bool animate, std::optional<double> ms) {
        auto r = std::make_shared<Result>();
        wo::set_frame_animated(ctx(), f, animate, ms, "frame operation was cancelled", into(r));
        return r;
    }
    void settle(std::chrono::steady_clock::duration late = 0ms) {
        while (runtime.turn(late)) {
        }
    }
    std::vector<std::string> changes() const {
        std::vector<std::string> out;
        for (auto& c : desktop.calls())
            if (c.starts_with("set_")) out.push_back(c);
        return out;
    }
};

std::vector<std::string> polled(double total, std::vector<double> at) {
    wo::PacedSchedule s(total);
    std::vector<std::string> out;
    for (double e : at) {
        auto n = s.poll(e);
        if (std::holds_alternative<wo::PacedSchedule::Done>(n)) out.push_back("done");
        else if (auto* w = std::get_if<wo::PacedSchedule::Wait>(&n))
            out.push_back("wait " + std::to_string(int(w->ms)));
        else {
            auto st = std::get<wo::PacedStep>(n);
            out.push_back((st.final ? "final " : "step ") + std::to_string(st.index) + "@" +
                          std::to_string(int(st.elapsed_ms)));
        }
    }
    return out;
}

TEST(PacedSchedule, StepsFallDueEvenlyAndLateOnesAreSkipped) {
    struct Case {
        const char* what;
        double total;
        std::vector<double> at;
        std::vector<std::string> expected;
    } cases[] = {
        {"first step after a twelfth", 300, {0, 10, 25}, {"wait 25", "wait 15", "step 1@25"}},
        {"woken late: steps jump ahead",
         120,
         {0, 110, 110, 120, 130},
         {"wait 10", "step 11@110", "wait 10", "final 12@120", "done"}},
        {"woken past the end: only the final", 120, {300, 300}, {"final 12@300", "done"}},
        {"a poll before the next due time waits for it", 120, {50, 40}, {"step 5@50", "wait 20"}},
        {"zero duration: one final step", 0, {0, 0}, {"final 12@0", "done"}},
        {"negative duration: one final step", -5, {0}, {"final 12@0"}},
        {"not a number: one final step", std::nan(""), {0}, {"final 12@0"}},
        {"capped at ten seconds", 1e12, {0, 10'000}, {"wait 833", "final 12@10000"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(polled(c.total, c.at), c.expected);
    }
    // Polled at every due time: eleven intermediate steps and the final one.
    wo::PacedSchedule s(300);
    int steps = 0;
    for (double e = 0;; e += 25) {
        auto n = s.poll(e);
        if (std::holds_alternative<wo::PacedSchedule::Done>(n)) break;
        if (auto* st = std::get_if<wo::PacedStep>(&n)) {
            ++steps;
            EXPECT_EQ(st->index, uint64_t(steps));
            EXPECT_EQ(st->final, steps == 12);
        }
    }
    EXPECT_EQ(steps, 12);
}

TEST_F(PacedAnimation, FadeAppliesTwelveLinearValuesEndingExactlyOnTarget) {
    native.set_alpha(0);
    auto r = fade(1, 300);
    settle();
    EXPECT_EQ(r->text(), "null");
    auto c = changes();
    ASSERT_EQ(c.size(), 13u);  // the scripted 0, then the fade
    EXPECT_EQ(c[1], "set_alpha 0.08333333333333333");
    EXPECT_EQ(c[6], "set_alpha 0.5");
    EXPECT_EQ(c.back(), "set_alpha 1");
}

TEST_F(PacedAnimation, LateFadeSkipsStepsAndStillEndsOnTarget) {
    native.set_alpha(0.2);
    auto r = fade(0.9, 120);
    settle(100ms);
    EXPECT_EQ(r->text(), "null");
    auto c = changes();
    EXPECT_LE(c.size(), 3u);
    EXPECT_EQ(c.back(), "set_alpha 0.9");
}

TEST_F(PacedAnimation, ImmediatePathsChangeTheWindowOnceWithoutATimer) {
    native.set_alpha(0.4);
    struct Case {
        const char* what;
        std::function<std::shared_ptr<Result>()> call;
        const char* change;
    } cases[] = {
        {"fade without duration", [&] { return fade(0.5, std::nullopt); }, "set_alpha 0.5"},
        {"fade of 0 ms", [&] { return fade(0.25, 0); }, "set_alpha 0.25"},
        {"fade to the current value", [&] { return fade(0.25, 500); }, "set_alpha 0.25"},
        {"target above 1 is clamped", [&] { return fade(7, std::nullopt); }, "set_alpha 1"},
        {"target below 0 is clamped", [&] { return fade(-1, std::nullopt); }, "set_alpha 0"},
        {"move without animation",
         [&] {
             return move({{1, 2}, {3, 4}}, false, std::nullopt);
         },
         "set_outer_frame 1 2 3 4"},
        {"animation without duration",
         [&] {
             return move({{5, 6}, {7, 8}}, true, std::nullopt);
         },
         "set_outer_frame 5 6 7 8"},
        {"duration without animation",
         [&] {
             return move({{9, 9}, {9, 9}}, false, 300);
         },
         "set_outer_frame 9 9 9 9"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = changes().size();
        auto r = c.call();
        settle();
        EXPECT_EQ(r->text(), "null");
        auto after = changes();
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back(), c.change);
    }
    EXPECT_EQ(runtime.timers_made, 0);
}

TEST_F(PacedAnimation, PacedMoveIsEasedAndEndsOnTheExactFrame) {
    native.place({{0, 0}, {400, 440}});
    auto r = move({{120, 0}, {36, 76}}, true, 120);
    settle();
    EXPECT_EQ(r->text(), "null");
    auto c = changes();
    ASSERT_EQ(c.size(), 12u);
    // After a twelfth of the time the ease-out has covered 1 - (11/12)^3 of the way.
    const double eased = 1 - std::pow(11.0 / 12, 3);
    EXPECT_EQ(native.outer_frame(), (pw::RectF{{120, 0}, {36, 76}}));
    EXPECT_EQ(c.back(), "set_outer_frame 120 0 36 76");
    pw::FakeDesktop probe;
    pw::FakeWindow expected(probe);
    expected.set_outer_frame({{120 * eased, 0}, {400 + (36 - 400) * eased, 440 + (76 - 440) * eased}});
    EXPECT_EQ(c[0], probe.calls().back());

    // A duration of 0 or less: one paced step onto the target.
    for (double ms : {0.0, -10.0}) {
        const auto before = changes().size();
        auto z = move({{1, 1}, {50, 50}}, true, ms);
        settle();
        EXPECT_EQ(z->text(), "null");
        EXPECT_EQ(changes().size(), before + 1);
        EXPECT_EQ(changes().back(), "set_outer_frame 1 1 50 50");
    }
}

TEST_F(PacedAnimation, NewerRequestsSupersedeARunningAnimation) {
    native.place({{0, 0}, {400, 440}});
    // A newer move: the older answers null and applies nothing more.
    auto first = move({{100, 100}, {36, 76}}, true, 300);
    ASSERT_TRUE(runtime.turn());  // the command's job ran; the first step's job is posted
    ASSERT_FALSE(first->outcome);
    const auto applied = changes().size();
    auto second = move({{7, 7}, {70, 70}}, false, std::nullopt);
    settle();
    EXPECT_EQ(first->text(), "null");
    EXPECT_EQ(second->text(), "null");
    EXPECT_EQ(changes().size(), applied + 2);  // the first's one step, then the second
    EXPECT_EQ(changes().back(), "set_outer_frame 7 7 70 70");

    // A drag (or its cancellation) bumps the generation: a step already posted
    // skips itself.
    auto dragged = move({{100, 100}, {36, 76}}, true, 300);
    ASSERT_TRUE(runtime.turn());  // the first step's job is posted, not yet run
    const auto before = changes().size();
    wo::supersede_frame_animations();
    settle();
    EXPECT_EQ(dragged->text(), "null");
    EXPECT_EQ(changes().size(), before);

    // A newer fade supersedes an older one.
    native.set_alpha(0);
    auto slow = fade(1, 10'000);
    ASSERT_TRUE(runtime.turn());
    auto fast = fade(0.5, std::nullopt);
    settle();
    EXPECT_EQ(slow->text(), "null");
    EXPECT_EQ(fast->text(), "null");
    EXPECT_EQ(changes().back(), "set_alpha 0.5");
}

// A step that failed is the answer even when a newer request took over before
// the animation heard of the failure.
TEST_F(PacedAnimation, AFailedStepOfASupersededAnimationAnswersItsError) {
    native.place({{0, 0}, {400, 440}});
    struct Case {
        const char* what;
        std::function<void()> fail;  // runs once the first step's job is posted
        std::function<void()> mend;
        const char* answer;
    } cases[] = {
        {"the step's window is gone, superseded before its job ran",
         [&] {
             desktop.fail_native_window("gone");
             wo::supersede_frame_animations();
         },
         [&] { desktop.fail_native_window(std::nullopt); }, "error could not access native window: gone"},
        {"the step's frame never landed, superseded while it was on its way",
         [&] {
             desktop.hold_frames(true);
             ASSERT_TRUE(desktop.step());  // the step's job: its frame is on its way
             ASSERT_EQ(desktop.frames_on_way(), 1u);
             wo::supersede_frame_animations();
             desktop.release_frames("the window manager did not apply the frame");
         },
         [&] { desktop.hold_frames(false); }, "error the window manager did not apply the frame"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = move({{100, 100}, {36, 76}}, true, 300);
        ASSERT_TRUE(runtime.turn());  // the command's job ran; the first step's job is posted
        c.fail();
        settle();
        c.mend();
        EXPECT_EQ(r->text(), c.answer);
    }
}

TEST_F(PacedAnimation, ErrorsOfTheCommandAndOfItsSteps) {
    desktop.set_screens({});
    const auto generation = wo::frame_animation_generation();
    auto none = move({{1, 1}, {2, 2}}, false, std::nullopt);
    settle();
    EXPECT_EQ(none->text(), "error no primary screen is available");
    EXPECT_EQ(wo::frame_animation_generation(), generation);
    desktop.set_screens({pw::Monitor{std::string("fake"), {{0, 0}, {1440, 900}}, {{0, 0}, {1440, 900}}, 1}});

    // A step job off the main thread, without its window, refused or dropped.
    struct Case {
        const char* what;
        std::function<void()> fault;
        std::function<void()> mend;
        const char* alpha;
        const char* frame;
    } cases[] = {
        {"off the main thread", [&] { desktop.run_off_main(true); }, [&] { desktop.run_off_main(false); },
         "error set_window_alpha did not run on the main thread",
         "error set_frame_animated did not run on the main thread"},
        {"no window", [&] { desktop.fail_native_window("gone"); }, [&] { desktop.fail_native_window(std::nullopt); },
         "error could not access native window: gone", "error could not access native window: gone"},
        {"post refused", [&] { desktop.fail_posts("loop gone"); }, [&] { desktop.fail_posts(std::nullopt); },
         "error loop gone", "error loop gone"},
        {"step dropped", [&] { desktop.drop(); }, [] {}, "error alpha operation was cancelled",
         "error frame operation was cancelled"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool frame : {false, true}) {
            native.set_alpha(0);
            auto r = frame ? move({{50, 50}, {60, 60}}, true, 120) : fade(1, 120);
            ASSERT_TRUE(runtime.turn());  // the command's job ran; the first step's job is posted
            c.fault();
            settle();
            c.mend();
            EXPECT_EQ(r->text(), frame ? c.frame : c.alpha);
        }
    }
}

}  // namespace
