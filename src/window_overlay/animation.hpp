#pragma once
// Paced window animation: a fade of the window's alpha and a move/resize of its
// outer frame, either at once or as at most twelve values spread evenly over a
// duration. Between values the animation waits on a runtime timer (no thread
// sleeps); each value is applied by one main-thread job, and the next is only
// computed after that job has answered. A task that wakes late skips the steps
// whose time has passed; the last value is always exactly the target.
//
// A newer frame request (or a pill drag) supersedes a running frame animation,
// and a newer fade a running fade: the older one applies nothing more and
// answers null, or the error of a step that failed. A frame step counts as
// applied once the window layer reports the frame landed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "framework/api.hpp"
#include "window_overlay/frame.hpp"

namespace tv::window_overlay {

inline constexpr uint64_t kPacedSteps = 12;
// The longest paced animation. A longer request is shortened to it, so that an
// absurd duration cannot hold a command (and everything waiting on it) for days.
inline constexpr double kMaxPacedMs = 10'000;

struct PacedStep {
    uint64_t index = 0;     // 1..11 intermediate, 12 final
    double elapsed_ms = 0;  // when it was taken, since the schedule began
    bool final = false;
    bool operator==(const PacedStep&) const = default;
};

// The clock of one paced animation, fed with elapsed times by its driver.
class PacedSchedule {
public:
    struct Wait {
        double ms = 0;
        bool operator==(const Wait&) const = default;
    };
    struct Done {
        bool operator==(const Done&) const = default;
    };
    using Next = std::variant<Done, Wait, PacedStep>;

    // Negative or not-a-number durations count as 0; longer than kMaxPacedMs, as that.
    explicit PacedSchedule(double duration_ms);
    double total_ms() const noexcept { return total_ms_; }
    // What to do at `elapsed_ms`: wait so long, apply the step, or nothing more.
    Next poll(double elapsed_ms);

private:
    double total_ms_ = 0;
    uint64_t next_step_ = 1;
    double last_elapsed_ms_ = 0;
    bool finished_ = false;
};

// Ease-out cubic: fast at first, settling into the end.
double ease_out_cubic(double p);

// The frame animations' generation: bumped on the main thread by every frame
// request that found the primary screen and by pill drags; a paced frame
// animation stops once it holds another value than its own.
uint64_t frame_animation_generation() noexcept;
uint64_t supersede_frame_animations() noexcept;

inline constexpr std::string_view kNoPrimaryScreen = "no primary screen is available";

struct AnimationContext {
    platform::window::Desktop& desktop;
    framework::Runtime& runtime;
    std::shared_ptr<const framework::Window> window;
};

// `target` is clamped to 0..1. Without a duration, with 0, or when the window
// already has the target, the value is set at once.
void set_window_alpha(AnimationContext ctx, double target, std::optional<uint64_t> duration_ms,
                      std::string_view cancelled, Answer answer);

// The window's size is its content's: a requested frame is the outer frame's
// top-left and the content's size, and the outer frame adds what surrounds the
// content at that moment (the title bar while it shows, nothing for the pill),
// so that a full window asked for after the pill has exactly its old content.
platform::window::RectF outer_frame_for_content(const platform::window::RectF& frame,
                                                const platform::window::Insets& extents);

// `frame`: logical, as above. Paced when `animate` and a duration are
// given; otherwise set at once (X11 window managers have no animated move of
// their own, so `animate` without a duration moves at once too).
void set_frame_animated(AnimationContext ctx, const platform::window::RectF& frame, bool animate,
                        std::optional<double> duration_ms, std::string_view cancelled, Answer answer);

}  // namespace tv::window_overlay
