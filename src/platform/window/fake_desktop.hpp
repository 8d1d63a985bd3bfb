#pragma once
// A desktop for tests: nothing reaches a display. The main queue runs only when
// the test steps it, on the test's thread; the clock moves only when advanced;
// screens, scale, pointer and buttons are what the test scripts; failures can be
// injected; every request is written to a call log.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/window/desktop.hpp"
#include "platform/window/layer.hpp"

namespace tv::platform::window {

class FakeDesktop;
class FakeLayer;

// A title-bar button: a click runs its action, or without one minimises.
class FakeTitleButton final : public TitleButton {
public:
    ButtonAction action() const override { return action_; }
    void set_action(ButtonAction action) override { action_ = std::move(action); }
    void click();
    bool minimized = false;

private:
    ButtonAction action_;
};

class FakeWindow final : public NativeWindow {
public:
    explicit FakeWindow(FakeDesktop& desktop) : desktop_(desktop) {}
    double alpha() const override { return alpha_; }
    void set_alpha(double a) override;
    RectF outer_frame() const override { return outer_; }
    void apply_outer_frame(const RectF& frame, FrameApplied done) override;
    void apply_outer_origin(PointF origin, FrameApplied done) override;
    Insets frame_extents() const override { return extents_; }
    double scale() const override;
    uint64_t collection_behavior() const override { return collection_; }
    void set_collection_behavior(uint64_t bits) override;
    void* content_view() const override { return content_view_; }
    SubscriptionPtr on_enter_leave(std::function<void(bool)> on_change) override;
    TitleButton* minimize_button() override { return has_button_ ? &button_ : nullptr; }

    // Scripting.
    FakeTitleButton& title_button() { return button_; }
    void set_has_minimize_button(bool has) { has_button_ = has; }
    // The content view goes away: its subscriptions end and it reports no crossings.
    void destroy_content_view();
    std::size_t crossing_subscribers() const { return crossing_.size(); }
    void set_extents(Insets e) { extents_ = e; }
    void place(RectF outer) { outer_ = outer; }
    void set_content_view(void* v) { content_view_ = v; }
    // Delivers an enter (true) or leave (false) to the subscribers.
    void inject_crossing(bool entered);

private:
    FakeDesktop& desktop_;
    double alpha_ = 1;
    RectF outer_{{0, 0}, {400, 472}};
    Insets extents_{0, 32, 0, 0};
    uint64_t collection_ = 0;
    void* content_view_ = reinterpret_cast<void*>(0x1);
    std::map<uint64_t, std::function<void(bool)>> crossing_;
    uint64_t next_ = 1;
    uint64_t view_generation_ = 0;  // bumped when the content view goes away
    FakeTitleButton button_;
    bool has_button_ = true;
};

class FakeDesktop final : public Desktop {
public:
    FakeDesktop();

    // Desktop.
    std::expected<void, std::string> post(Job job) override;
    std::expected<void, std::string> post_next_iteration(Job job) override;
    bool is_main_thread() const noexcept override;
    void sync() override { log("sync"); }
    void after_frames_applied(Job done) override;
    std::vector<Monitor> screens() const override;
    PointF pointer_location() const override;
    unsigned pressed_buttons() const override;
    std::chrono::steady_clock::time_point now() const override;
    SubscriptionPtr add_local_monitor(std::function<bool(const InputEvent&)> handler) override;
    std::expected<NativeWindow*, std::string> native_window(const framework::Window& w) override;
    void make_layer_backed(void* content_view) override;
    void* content_layer(void* content_view) override;
    RectF view_bounds(void* content_view) const override;
    std::unique_ptr<Layer> make_layer() override;

    // The main queue, stepped by the test (whose thread counts as the main thread
    // while a job runs). step(): runs the oldest queued job; false when none.
    // drop(): destroys every queued job unrun. pending(): queued jobs.
    bool step();
    void drop();
    std::size_t pending() const;
    // While set, post() and post_next_iteration() refuse with `text`.
    void fail_posts(std::optional<std::string> text);
    // While set, jobs run as if they were off the main thread.
    void run_off_main(bool off);

    // The clock.
    void advance(std::chrono::steady_clock::duration d);

    // Screens (the primary first), pointer, buttons.
    void set_screens(std::vector<Monitor> screens);
    void set_pointer(PointF logical);
    void set_buttons(unsigned buttons);

    // Native windows: the one of a framework window (made on first use), and a
    // failure that native_window() answers instead while set.
    FakeWindow& window_of(const framework::Window& w);
    void fail_native_window(std::optional<std::string> text);

    // Layers. A view's layer is the view itself (as on GTK); it is refused while
    // refuse_content_layer is set. Views are 400x440 unless set. sublayers():
    // the numbers of the layers in a host, lowest first (layers are numbered
    // from 1 in the order they are made).
    void refuse_content_layer(bool refuse);
    void set_view_bounds(void* view, RectF bounds);
    bool layer_backed(void* view) const;
    std::vector<int> sublayers(void* host) const;

    // Frame applications: while held, each one waits (its frame is set, its
    // answer is not); release_frames() answers the waiting ones in order, with
    // `error` when given, and then whoever waits for them all. While
    // fail_frames() holds a text, applications answer it at once.
    void hold_frames(bool hold);
    void release_frames(std::optional<std::string> error = std::nullopt);
    void fail_frames(std::optional<std::string> text);
    std::size_t frames_on_way() const { return held_frames_.size(); }

    // Hands `e` to the local monitors; false when one swallowed it.
    bool inject(const InputEvent& e);

    // Requests in order: "post", "post_next_iteration", "sync",
    // "after_frames_applied", "set_alpha 0.5", "set_outer_frame x y w h",
    // "set_outer_origin x y", "set_collection_behavior n", "make_layer_backed",
    // "content_layer", "make_layer 1", "layer 1 set_frame x y w h"
    // (and the other layer setters with their values), "layer 1 insert_at_bottom",
    // "layer 1 remove_from_superlayer".
    std::vector<std::string> calls() const;
    void log(std::string entry);

private:
    friend class FakeLayer;
    // The scripted values, each set and read whole under mu_.
    template <class T>
    void set_locked(T& field, T value) {
        std::lock_guard lk(mu_);
        field = std::move(value);
    }
    template <class T>
    T read_locked(const T& field) const {
        std::lock_guard lk(mu_);
        return field;
    }

    mutable std::mutex mu_;
    std::deque<Job> queue_;
    std::optional<std::string> post_failure_;
    std::optional<std::string> window_failure_;
    bool off_main_ = false;
    std::thread::id running_;  // the thread running a job now
    std::chrono::steady_clock::time_point now_;
    std::vector<Monitor> screens_;
    PointF pointer_;
    unsigned buttons_ = 0;
    std::map<const framework::Window*, std::unique_ptr<FakeWindow>> windows_;
    std::map<uint64_t, std::function<bool(const InputEvent&)>> monitors_;
    uint64_t next_monitor_ = 1;
    std::vector<std::string> calls_;
    bool refuse_content_layer_ = false;
    std::map<void*, RectF> view_bounds_;
    std::map<void*, bool> layer_backed_;
    std::map<void*, std::vector<int>> sublayers_;
    int layers_made_ = 0;
    friend class FakeWindow;
    void frame_applied(FrameApplied done);
    bool hold_frames_ = false;
    std::optional<std::string> frame_failure_;
    std::vector<FrameApplied> held_frames_;
    std::vector<Job> after_frames_;
};

}  // namespace tv::platform::window
