#include "window_overlay/animation.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <utility>

#include "framework/waits.hpp"

namespace tv::window_overlay {

namespace pw = platform::window;

PacedSchedule::PacedSchedule(double duration_ms)
    : total_ms_(std::isnan(duration_ms) || duration_ms < 0 ? 0 : std::min(duration_ms, kMaxPacedMs)) {}

PacedSchedule::Next PacedSchedule::poll(double elapsed_ms) {
    if (finished_) return Done{};
    const double due = total_ms_ * double(next_step_) / double(kPacedSteps);
    if (due > elapsed_ms) return Wait{due - elapsed_ms};
    const double e = std::max(elapsed_ms, last_elapsed_ms_);
    last_elapsed_ms_ = e;
    if (total_ms_ <= 0 || e >= total_ms_) {
        finished_ = true;
        return PacedStep{kPacedSteps, e, true};
    }
    const double k = std::max(0.0, std::floor(e / total_ms_ * double(kPacedSteps)));
    // Rounding can put k one below a step whose due time has passed: a short
    // wait rather than a step handed out twice (or a busy loop).
    if (k < double(next_step_)) return Wait{std::max(due - e, 1.0)};
    const uint64_t index = std::min<uint64_t>(uint64_t(k), kPacedSteps - 1);
    next_step_ = index + 1;
    return PacedStep{index, e, false};
}

double ease_out_cubic(double p) {
    const double q = 1 - p;
    return 1 - q * q * q;
}

namespace {

std::atomic<uint64_t> g_frame_generation{0};
// Fades supersede each other in the same way, so that a long fade cannot hold
// its command past a newer one.
std::atomic<uint64_t> g_alpha_generation{0};

// A frame application's end as a command's answer.
pw::FrameApplied answer_on(Sender s) {
    return [s = std::move(s)](std::expected<void, std::string> r) mutable {
        s.send(r ? Outcome(nullptr) : Outcome(std::unexpected(std::move(r.error()))));
    };
}

// The command's texts, kept for the life of an animation.
struct OwnedTexts {
    std::string name;
    std::string cancelled;
};

// One paced animation: waits on runtime timers, applies each value in one
// main-thread job, and answers the command once.
class PacedRun : public std::enable_shared_from_this<PacedRun> {
public:
    PacedRun(AnimationContext ctx, OwnedTexts texts, double duration_ms, Sender sender)
        : ctx_(std::move(ctx)),
          texts_(std::move(texts)),
          schedule_(duration_ms),
          start_(ctx_.desktop.now()),
          sender_(std::move(sender)) {}
    virtual ~PacedRun() = default;

    static void advance(const std::shared_ptr<PacedRun>& self) {
        for (;;) {
            if (self->superseded()) return self->finish(nullptr);
            const double elapsed =
                std::chrono::duration<double, std::milli>(self->ctx_.desktop.now() - self->start_).count();
            auto next = self->schedule_.poll(elapsed);
            if (std::holds_alternative<PacedSchedule::Done>(next)) return self->finish(nullptr);
            if (auto* w = std::get_if<PacedSchedule::Wait>(&next)) {
                // Refused (runtime shut down): the step is dropped, and with the
                // last reference the command answers its cancelled text.
                const auto delay = std::chrono::ceil<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double, std::milli>(w->ms));
                (void)self->ctx_.runtime.after(delay, [self] { advance(self); });
                return;
            }
            const PacedStep step = std::get<PacedStep>(next);
            if (!self->prepare(step)) {
                if (step.final) return self->finish(nullptr);
                continue;
            }
            run_checked(
                self->ctx_.desktop, self->ctx_.window, CommandTexts{self->texts_.name, self->texts_.cancelled},
                [self](pw::NativeWindow& w, Sender s) {
                    // A step posted before a newer request, but run after it.
                    if (self->superseded()) {
                        s.send(nullptr);
                        return;
                    }
                    self->apply(w, std::move(s));
                },
                [self, final = step.final](Outcome o) {
                    // A step that failed says so, even when a newer request has
                    // taken over meanwhile.
                    if (!o) return self->finish(std::move(o));
                    if (self->superseded() || final) return self->finish(nullptr);
                    (void)framework::spawn_step(self->ctx_.runtime, [self] { advance(self); });
                });
            return;
        }
    }

protected:
    double total_ms() const { return schedule_.total_ms(); }
    // The share of the way at `step` (1 for the final one).
    double progress(const PacedStep& step) const {
        if (step.final || total_ms() <= 0) return 1;
        return std::clamp(step.elapsed_ms / total_ms(), 0.0, 1.0);
    }

private:
    virtual bool superseded() const = 0;
    // Computes the step's value; false when it equals the one applied last.
    virtual bool prepare(const PacedStep& step) = 0;
    // Applies the prepared value (main thread) and answers on `s` once the
    // window has it.
    virtual void apply(pw::NativeWindow& w, Sender s) = 0;

    void finish(Outcome o) { sender_.send(std::move(o)); }

    AnimationContext ctx_;
    OwnedTexts texts_;
    PacedSchedule schedule_;
    std::chrono::steady_clock::time_point start_;
    Sender sender_;
};

class PacedAlpha final : public PacedRun {
public:
    PacedAlpha(AnimationContext ctx, OwnedTexts texts, double from, double to, double duration_ms, uint64_t generation,
               Sender sender)
        : PacedRun(std::move(ctx), std::move(texts), duration_ms, std::move(sender)),
          from_(from),
          to_(to),
          generation_(generation) {}

private:
    bool superseded() const override { return g_alpha_generation.load() != generation_; }
    bool prepare(const PacedStep& step) override {
        const double v = step.final ? to_ : from_ + (to_ - from_) * progress(step);
        if (applied_ && *applied_ == v) return false;
        pending_ = v;
        return true;
    }
    void apply(pw::NativeWindow& w, Sender s) override {
        w.set_alpha(pending_);
        applied_ = pending_;
        s.send(nullptr);
    }

    double from_, to_;
    uint64_t generation_;
    double pending_ = 0;
    std::optional<double> applied_;
};

class PacedFrame final : public PacedRun {
public:
    PacedFrame(AnimationContext ctx, OwnedTexts texts, pw::RectF from, pw::RectF to, double duration_ms,
               uint64_t generation, Sender sender)
        : PacedRun(std::move(ctx), std::move(texts), duration_ms, std::move(sender)),
          from_(from),
          to_(to),
          generation_(generation) {}

private:
    bool superseded() const override { return g_frame_generation.load() != generation_; }
    bool prepare(const PacedStep& step) override {
        pw::RectF f = to_;
        if (!step.final) {
            const double eased = ease_out_cubic(progress(step));
            auto mix = [eased](double a, double b) { return a + (b - a) * eased; };
            f = {{mix(from_.origin.x, to_.origin.x), mix(from_.origin.y, to_.origin.y)},
                 {mix(from_.size.width, to_.size.width), mix(from_.size.height, to_.size.height)}};
        }
        if (applied_ && *applied_ == f) return false;
        pending_ = f;
        return true;
    }
    void apply(pw::NativeWindow& w, Sender s) override {
        applied_ = pending_;
        w.apply_outer_frame(pending_, answer_on(std::move(s)));
    }

    pw::RectF from_, to_;
    uint64_t generation_;
    pw::RectF pending_;
    std::optional<pw::RectF> applied_;
};

template <class Run, class... A>
void start(A&&... a) {
    PacedRun::advance(std::make_shared<Run>(std::forward<A>(a)...));
}

}  // namespace

pw::RectF outer_frame_for_content(const pw::RectF& frame, const pw::Insets& extents) {
    return pw::RectF{
        frame.origin,
        {frame.size.width + extents.left + extents.right, frame.size.height + extents.top + extents.bottom}};
}

uint64_t frame_animation_generation() noexcept { return g_frame_generation.load(); }
uint64_t supersede_frame_animations() noexcept { return g_frame_generation.fetch_add(1) + 1; }

void set_window_alpha(AnimationContext ctx, double target, std::optional<uint64_t> duration_ms,
                      std::string_view cancelled, Answer answer) {
    // Alpha lives in 0..1; the window layer would clamp anyway, and the
    // interpolation should end where the window does.
    target = std::clamp(target, 0.0, 1.0);
    OwnedTexts texts{"set_window_alpha", std::string(cancelled)};
    auto& desktop = ctx.desktop;
    auto window = ctx.window;
    run_checked(
        desktop, std::move(window), CommandTexts{texts.name, texts.cancelled},
        [ctx, texts, target, duration_ms](pw::NativeWindow& w, Sender s) mutable {
            const uint64_t generation = g_alpha_generation.fetch_add(1) + 1;
            const double from = w.alpha();
            if (duration_ms && *duration_ms > 0 && from != target)
                return start<PacedAlpha>(std::move(ctx), texts, from, target, double(*duration_ms), generation,
                                         std::move(s));
            w.set_alpha(target);
            s.send(nullptr);
        },
        std::move(answer));
}

void set_frame_animated(AnimationContext ctx, const pw::RectF& frame, bool animate, std::optional<double> duration_ms,
                        std::string_view cancelled, Answer answer) {
    OwnedTexts texts{"set_frame_animated", std::string(cancelled)};
    auto& desktop = ctx.desktop;
    auto window = ctx.window;
    run_checked(
        desktop, std::move(window), CommandTexts{texts.name, texts.cancelled},
        [ctx, texts, frame, animate, duration_ms](pw::NativeWindow& w, Sender s) mutable {
            if (ctx.desktop.screens().empty()) {
                s.send(std::unexpected(std::string(kNoPrimaryScreen)));
                return;
            }
            const uint64_t generation = supersede_frame_animations();
            const pw::RectF target = outer_frame_for_content(frame, w.frame_extents());
            if (animate && duration_ms)
                return start<PacedFrame>(std::move(ctx), texts, w.outer_frame(), target, *duration_ms, generation,
                                         std::move(s));
            w.apply_outer_frame(target, answer_on(std::move(s)));
        },
        std::move(answer));
}

}  // namespace tv::window_overlay
