/*
 * Plays a desktop in memory: jobs wait in a queue until step() runs them, injected input goes
 * straight to the subscribers, and most requests leave an entry in one call log. Frame changes are
 * stored in the window at once and answered through frame_applied(), which may hold or fail the
 * answer. mu_ guards the queue, the log and the scripted desktop values, and callbacks are called
 * with it released because they may call back in. The frame-holding fields and a window's own
 * state are used without it, so they belong to one thread. Subscriptions, windows and layers point
 * back at their maker, which must outlive them.
 */
#include "platform/window/fake_desktop.hpp"

#include <algorithm>
#include <charconv>

namespace tv::platform::window {

namespace {

// Shortest round-trip form: 0.5, 99, -910.
std::string num(double v) {
    // The shortest form of a double takes at most 24 characters, so the result needs no error
    // check. Scientific form wins when it is shorter: 100000 is logged as 1e+05.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Ends a subscription by running the stored callable once, when the owner destroys the object.
template <class Erase>
class Unsubscribe final : public Subscription {
public:
    explicit Unsubscribe(Erase erase) : erase_(std::move(erase)) {}
    ~Unsubscribe() override { erase_(); }

private:
    Erase erase_;
};
template <class Erase>
SubscriptionPtr unsubscribe(Erase erase) {
    return std::make_unique<Unsubscribe<Erase>>(std::move(erase));
}

}  // namespace

void FakeWindow::set_alpha(double a) {
    alpha_ = a;
    desktop_.log("set_alpha " + num(a));
}

void FakeWindow::apply_outer_frame(const RectF& f, FrameApplied done) {
    // The frame is stored and logged before the answer, since done may run inside frame_applied()
    // and read either.
    outer_ = f;
    desktop_.log("set_outer_frame " + num(f.origin.x) + " " + num(f.origin.y) + " " + num(f.size.width) + " " +
                 num(f.size.height));
    desktop_.frame_applied(std::move(done));
}

void FakeWindow::apply_outer_origin(PointF origin, FrameApplied done) {
    outer_.origin = origin;
    desktop_.log("set_outer_origin " + num(origin.x) + " " + num(origin.y));
    desktop_.frame_applied(std::move(done));
}

double FakeWindow::scale() const { return desktop_.geometry().scale; }

void FakeWindow::set_collection_behavior(uint64_t bits) {
    collection_ = bits;
    desktop_.log("set_collection_behavior " + std::to_string(bits));
}

namespace {
// An enter/leave subscription that knows whether its view still exists.
class Crossings final : public Subscription {
public:
    Crossings(std::function<void()> erase, std::function<bool()> alive)
        : erase_(std::move(erase)), alive_(std::move(alive)) {}
    ~Crossings() override { erase_(); }
    bool target_alive() const override { return alive_(); }

private:
    std::function<void()> erase_;
    std::function<bool()> alive_;
};
}  // namespace

SubscriptionPtr FakeWindow::on_enter_leave(std::function<void(bool)> on_change) {
    const uint64_t id = next_++;
    crossing_.emplace(id, std::move(on_change));
    // The generation ties the subscription to the present view. One made at generation 0 reports
    // its target gone once destroy_content_view() has moved the count to 1, while one made
    // afterwards captures 1 and is alive.
    const uint64_t view = view_generation_;
    return std::make_unique<Crossings>([this, id] { crossing_.erase(id); },
                                       [this, view] { return view_generation_ == view; });
}

void FakeWindow::destroy_content_view() {
    // Subscription objects may still be held elsewhere. Ids are not reused, so their later erase
    // finds nothing and cannot remove a newer subscriber.
    crossing_.clear();
    content_view_ = nullptr;
    ++view_generation_;
}

void FakeTitleButton::click() {
    // Called through a local copy, so an action that calls set_action() changes the next click and
    // not the variable in use.
    if (ButtonAction a = action_) (*a)();
    else minimized = true;
}

void FakeWindow::inject_crossing(bool entered) {
    // Iterates over a copy, because a callback may subscribe, unsubscribe or destroy the view. A
    // subscriber removed midway still gets this crossing; one added midway does not.
    auto subscribers = crossing_;
    for (auto& [id, f] : subscribers) f(entered);
}

FakeDesktop::FakeDesktop() {
    screens_.push_back(Monitor{std::string("fake"), Rect{{0, 0}, {1440, 900}}, Rect{{0, 0}, {1440, 900}}, 1});
}

std::expected<void, std::string> FakeDesktop::post(Job job) {
    std::lock_guard lk(mu_);
    // Logged before the failure check, so a refused post shows in the log too.
    calls_.push_back("post");
    if (post_failure_) return std::unexpected(*post_failure_);  // the job is destroyed unrun
    queue_.push_back(std::move(job));
    return {};
}

std::expected<void, std::string> FakeDesktop::post_next_iteration(Job job) {
    std::lock_guard lk(mu_);
    calls_.push_back("post_next_iteration");
    if (post_failure_) return std::unexpected(*post_failure_);
    // Joins the same queue as post(), so the two kinds run strictly in the order they were posted;
    // only the log tells them apart.
    queue_.push_back(std::move(job));
    return {};
}

bool FakeDesktop::is_main_thread() const noexcept {
    std::lock_guard lk(mu_);
    // Between steps running_ is the empty id, which equals no running thread, so the answer is
    // false even on the test's own thread.
    return !off_main_ && running_ == std::this_thread::get_id();
}

bool FakeDesktop::step() {
    Job job;
    {
        std::lock_guard lk(mu_);
        if (queue_.empty()) return false;
        job = std::move(queue_.front());
        queue_.pop_front();
        running_ = std::this_thread::get_id();
    }
    // Runs unlocked, so the job may post, log or call is_main_thread(). What it posts goes to the
    // back of the queue and waits for a later step.
    job();
    // Destroyed while running_ is still set, so destructors of what the job captured also see the
    // main thread.
    job = nullptr;
    std::lock_guard lk(mu_);
    running_ = {};
    return true;
}

void FakeDesktop::drop() {
    // Declared outside the locked block so that it outlives the lock. Jobs posted while it is
    // destroyed land in the emptied queue and stay pending.
    std::deque<Job> gone;
    {
        std::lock_guard lk(mu_);
        gone.swap(queue_);
    }
    // Destroyed outside the lock: what they own may post again.
}

std::size_t FakeDesktop::pending() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

void FakeDesktop::fail_posts(std::optional<std::string> text) { set_locked(post_failure_, std::move(text)); }

void FakeDesktop::run_off_main(bool off) { set_locked(off_main_, off); }

void FakeDesktop::advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
}

std::chrono::steady_clock::time_point FakeDesktop::now() const { return read_locked(now_); }

void FakeDesktop::set_screens(std::vector<Monitor> screens) { set_locked(screens_, std::move(screens)); }

std::vector<Monitor> FakeDesktop::screens() const { return read_locked(screens_); }

void FakeDesktop::set_pointer(PointF p) { set_locked(pointer_, p); }

PointF FakeDesktop::pointer_location() const { return read_locked(pointer_); }

void FakeDesktop::set_buttons(unsigned b) { set_locked(buttons_, b); }

unsigned FakeDesktop::pressed_buttons() const { return read_locked(buttons_); }

SubscriptionPtr FakeDesktop::add_local_monitor(std::function<bool(const InputEvent&)> handler) {
    std::lock_guard lk(mu_);
    const uint64_t id = next_monitor_++;
    monitors_.emplace(id, std::move(handler));
    // The eraser takes mu_, which is not recursive, so the subscription must not be destroyed by
    // code holding it.
    return unsubscribe([this, id] {
        std::lock_guard lk(mu_);
        monitors_.erase(id);
    });
}

bool FakeDesktop::inject(const InputEvent& e) {
    std::map<uint64_t, std::function<bool(const InputEvent&)>> handlers;
    {
        std::lock_guard lk(mu_);
        handlers = monitors_;
    }
    bool pass = true;
    // h(e) stands first so that each handler sees the event even after one swallowed it. With
    // answers false then true, both run and the result is false; swapped operands would skip the
    // second.
    for (auto& [id, h] : handlers) pass = h(e) && pass;
    return pass;
}

FakeWindow& FakeDesktop::window_of(const framework::Window& w) {
    std::lock_guard lk(mu_);
    // Keyed by address alone, and the entry stays for the desktop's lifetime, so returned
    // references remain valid as more windows are added.
    auto& slot = windows_[&w];
    if (!slot) slot = std::make_unique<FakeWindow>(*this);
    return *slot;
}

void FakeDesktop::fail_native_window(std::optional<std::string> text) { set_locked(window_failure_, std::move(text)); }

std::expected<NativeWindow*, std::string> FakeDesktop::native_window(const framework::Window& w) {
    {
        std::lock_guard lk(mu_);
        calls_.push_back("native_window");
        if (window_failure_) return std::unexpected(*window_failure_);
    }
    return &window_of(w);
}

// Logs each setter under the layer's number without keeping the value. The only state is its place
// in a host: while host_ is set, id_ stands in that host's sublayers_ list.
class FakeLayer final : public Layer {
public:
    FakeLayer(FakeDesktop& desktop, int id) : desktop_(desktop), id_(id) {}
    // Leaves the host without a log entry, unlike remove_from_superlayer().
    ~FakeLayer() override { detach(); }

    void set_frame(const RectF& f) override {
        log("set_frame " + num(f.origin.x) + " " + num(f.origin.y) + " " + num(f.size.width) + " " +
            num(f.size.height));
    }
    void set_autoresizing_mask(unsigned mask) override { log("set_autoresizing_mask " + std::to_string(mask)); }
    void set_background_color(const Rgba& c) override {
        log("set_background_color " + num(c.red) + " " + num(c.green) + " " + num(c.blue) + " " + num(c.alpha));
    }
    void set_corner_radius(double r) override { log("set_corner_radius " + num(r)); }
    void set_masks_to_bounds(bool m) override { log(std::string("set_masks_to_bounds ") + (m ? "true" : "false")); }
    void set_masked_corners(unsigned c) override { log("set_masked_corners " + std::to_string(c)); }
    void insert_at_bottom(void* host) override {
        log("insert_at_bottom");
        // Must precede the lock, as detach() takes mu_ itself. Leaving first also keeps the number
        // from appearing twice: inserting 1 again into {2, 1} gives {1, 2}.
        detach();
        std::lock_guard lk(desktop_.mu_);
        auto& list = desktop_.sublayers_[host];
        list.insert(list.begin(), id_);
        host_ = host;
    }
    void remove_from_superlayer() override {
        log("remove_from_superlayer");
        detach();
    }

private:
    void log(const std::string& what) { desktop_.log("layer " + std::to_string(id_) + " " + what); }
    void detach() {
        if (!host_) return;
        std::lock_guard lk(desktop_.mu_);
        std::erase(desktop_.sublayers_[host_], id_);
        host_ = nullptr;
    }

    FakeDesktop& desktop_;
    int id_;
    void* host_ = nullptr;
};

void FakeDesktop::make_layer_backed(void* view) {
    std::lock_guard lk(mu_);
    calls_.push_back("make_layer_backed");
    layer_backed_[view] = true;
}

void* FakeDesktop::content_layer(void* view) {
    std::lock_guard lk(mu_);
    calls_.push_back("content_layer");
    return refuse_content_layer_ ? nullptr : view;
}

RectF FakeDesktop::view_bounds(void* view) const {
    std::lock_guard lk(mu_);
    auto it = view_bounds_.find(view);
    return it == view_bounds_.end() ? RectF{{0, 0}, {400, 440}} : it->second;
}

std::unique_ptr<Layer> FakeDesktop::make_layer() {
    std::lock_guard lk(mu_);
    const int id = ++layers_made_;
    // Written directly, since log() would lock mu_ a second time.
    calls_.push_back("make_layer " + std::to_string(id));
    return std::make_unique<FakeLayer>(*this, id);
}

void FakeDesktop::refuse_content_layer(bool refuse) { set_locked(refuse_content_layer_, refuse); }

void FakeDesktop::set_view_bounds(void* view, RectF bounds) {
    std::lock_guard lk(mu_);
    view_bounds_[view] = bounds;
}

bool FakeDesktop::layer_backed(void* view) const {
    std::lock_guard lk(mu_);
    return layer_backed_.contains(view);
}

std::vector<int> FakeDesktop::sublayers(void* host) const {
    std::lock_guard lk(mu_);
    auto it = sublayers_.find(host);
    return it == sublayers_.end() ? std::vector<int>{} : it->second;
}

std::vector<std::string> FakeDesktop::calls() const { return read_locked(calls_); }

void FakeDesktop::log(std::string entry) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(entry));
}

}  // namespace tv::platform::window

namespace tv::platform::window {

void FakeDesktop::frame_applied(FrameApplied done) {
    // A scripted failure wins over holding: the new application is answered at once, while those
    // already held keep waiting.
    if (frame_failure_) {
        if (done) done(std::unexpected(*frame_failure_));
        return;
    }
    if (hold_frames_) {
        // An empty callback is held as well, so it counts in frames_on_way() and delays
        // after_frames_applied().
        held_frames_.push_back(std::move(done));
        return;
    }
    if (done) done({});
}

void FakeDesktop::after_frames_applied(Job done) {
    log("after_frames_applied");
    // Only frames already held matter; with none waiting, done runs at once even while
    // hold_frames() is on.
    if (held_frames_.empty()) done();
    else after_frames_.push_back(std::move(done));
}

// Turning holding off answers nothing by itself; frames already held wait for release_frames().
void FakeDesktop::hold_frames(bool hold) { hold_frames_ = hold; }

void FakeDesktop::fail_frames(std::optional<std::string> text) { frame_failure_ = std::move(text); }

void FakeDesktop::release_frames(std::optional<std::string> error) {
    // Taken out before any call, because a callback may apply another frame. If holding is still
    // on, that one waits for the next release.
    auto held = std::move(held_frames_);
    held_frames_.clear();
    for (auto& done : held)
        if (done) error ? done(std::unexpected(*error)) : done({});
    auto after = std::move(after_frames_);
    after_frames_.clear();
    for (auto& done : after) done();
}

}  // namespace tv::platform::window
