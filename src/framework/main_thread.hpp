#pragma once
// The main-thread queue and one-shot answers.
//
//   MainThread::post(job)   queues `job` to run once on the main thread (the
//        thread of the event loop). Callable from any thread; never blocks. After
//        shutdown it fails with the text in kMainThreadGone. A job dropped unrun
//        (the loop ended first) is destroyed, not run: whatever it owns, a
//        OneShotSender among it, is released, which cancels that one-shot answer.
//   MainThread::post_next_iteration(job)   queues `job` to run once on a later
//        iteration of the event loop (a GLib idle source): never in the same pass
//        that is running now, so a job posted this way from inside a running job
//        runs after the loop has dispatched its other ready sources once (input,
//        drawing, the page's messages). A plain post() from inside a running job
//        runs in the same pass. Same failures and dropping rules as post().
//   MainThread::is_main_thread()   true on the event loop's thread.
//
//   OneShotSender<T> / make_oneshot<T>(on_done): a one-shot answer without any
//        thread waiting. `on_done(std::optional<T>)` runs exactly once: with the
//        value on send(), or with nullopt when the sender is destroyed unsent
//        (the call was cancelled). It runs on the thread that sends or drops.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tv::framework {

inline constexpr const char* kMainThreadGone = "the event loop is not running: cannot post to the main thread";

class MainThread {
public:
    using Job = std::move_only_function<void()>;
    virtual ~MainThread() = default;
    virtual std::expected<void, std::string> post(Job job) = 0;
    virtual std::expected<void, std::string> post_next_iteration(Job job) = 0;
    virtual bool is_main_thread() const noexcept = 0;
};

template <class T>
class OneShotSender {
public:
    using Done = std::move_only_function<void(std::optional<T>)>;
    OneShotSender() = default;
    explicit OneShotSender(Done done) : done_(std::make_unique<Done>(std::move(done))) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            cancel();
            done_ = std::move(o.done_);
        }
        return *this;
    }
    ~OneShotSender() { cancel(); }
    // Sends the value; false when already sent or empty.
    bool send(T value) {
        auto d = std::move(done_);
        if (!d) return false;
        try {
            (*d)(std::optional<T>(std::move(value)));
        } catch (...) {
        }
        return true;
    }
    bool sent() const noexcept { return !done_; }

private:
    void cancel() noexcept {
        auto d = std::move(done_);
        if (d) try {
                (*d)(std::nullopt);
            } catch (...) {
            }
    }
    std::unique_ptr<Done> done_;
};

template <class T>
OneShotSender<T> make_oneshot(typename OneShotSender<T>::Done on_done) {
    return OneShotSender<T>(std::move(on_done));
}

}  // namespace tv::framework
