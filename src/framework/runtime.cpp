#include "framework/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/caught_failure.hpp"
#include "platform/log.hpp"
#include "platform/thread_starter.hpp"

namespace tv::framework {

namespace asio = boost::asio;

namespace {

template <class Task>
void run_guarded(Task& task, const char* pool) noexcept {
    try {
        task();
    } catch (const std::exception& e) {
        platform::stderr_line(std::string("[runtime] a task of the ") + pool + " pool threw: " + e.what());
        platform::report_caught_failure(std::string("runtime ") + pool);
    } catch (...) {
        platform::stderr_line(std::string("[runtime] a task of the ") + pool + " pool threw");
        platform::report_caught_failure(std::string("runtime ") + pool);
    }
}

// A pool: one io_context run by N named threads.
struct Pool {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;

    Pool(std::size_t n, const char* name) {
        threads.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto thread = platform::start_named_thread(name, [this] { io.run(); });
            if (!thread) {
                stop();  // a pool's threads are never left running unowned
                throw std::runtime_error(std::string("cannot start the ") + name + " threads: " + thread.error());
            }
            threads.push_back(std::move(*thread));
        }
    }
    ~Pool() { stop(); }  // a no-op after the runtime's shutdown
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    void stop() {
        guard.reset();
        io.stop();
        for (auto& t : threads)
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
            else if (t.joinable()) t.detach();
        threads.clear();
    }
};

struct AsioTimer;

// Timers whose step is still waiting, so that shutdown can destroy the steps.
struct TimerRegistry {
    std::atomic<bool> down{false};
    std::mutex mu;
    std::unordered_map<AsioTimer*, std::shared_ptr<AsioTimer>> timers;
};

struct AsioTimer final : TimerHandle {
    AsioTimer(asio::io_context& io, TimerRegistry* r, Step s)
        : timer(std::make_unique<asio::steady_timer>(io)), registry(r), step(std::move(s)) {}

    // The step, taken out once (by the expiry, a cancel or the shutdown); the
    // asio timer goes with it, so a handle kept after the runtime holds nothing
    // of the runtime's.
    Step take() {
        std::lock_guard lk(mu);
        Step s = std::move(step);
        step = nullptr;
        if (timer) timer->cancel();
        timer.reset();
        return s;
    }
    void forget() {
        std::shared_ptr<AsioTimer> self;  // released after the lock
        std::lock_guard lk(registry->mu);
        auto it = registry->timers.find(this);
        if (it == registry->timers.end()) return;
        self = std::move(it->second);
        registry->timers.erase(it);
    }
    bool cancel() override {
        auto s = take();
        if (!s) return false;
        forget();
        s = nullptr;  // outside every lock: it may answer a call
        return true;
    }

    std::mutex mu;  // guards `timer` and `step`
    std::unique_ptr<asio::steady_timer> timer;
    TimerRegistry* registry;
    Step step;
};

}  // namespace

struct AsioRuntime::Impl {
    std::mutex mu;
    bool down = false;
    TimerRegistry timers;
    Pool tasks;
    Pool blocking;
    Impl(std::size_t t, std::size_t b) : tasks(t, "tv-runtime"), blocking(b, "tv-blocking") {}
};

AsioRuntime::AsioRuntime(std::size_t task_threads, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(task_threads ? task_threads : 1, blocking_threads ? blocking_threads : 1)) {}

AsioRuntime::~AsioRuntime() { shutdown(); }

bool AsioRuntime::spawn(std::function<void()> task) {
    std::lock_guard lk(impl_->mu);
    if (impl_->down) return false;
    asio::post(impl_->tasks.io, [t = std::move(task), r = &impl_->timers] {
        if (!r->down.load()) run_guarded(t, "task");
    });
    return true;
}

bool AsioRuntime::spawn_blocking(std::function<void()> task) {
    std::lock_guard lk(impl_->mu);
    if (impl_->down) return false;
    asio::post(impl_->blocking.io, [t = std::move(task), r = &impl_->timers] {
        if (!r->down.load()) run_guarded(t, "blocking");
    });
    return true;
}

TimerPtr AsioRuntime::after(std::chrono::steady_clock::duration delay, Step step) {
    std::shared_ptr<AsioTimer> t;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->down) return nullptr;  // `step` goes unrun with this frame
        t = std::make_shared<AsioTimer>(impl_->tasks.io, &impl_->timers, std::move(step));
        std::lock_guard reg(impl_->timers.mu);
        impl_->timers.timers.emplace(t.get(), t);
    }
    std::lock_guard tl(t->mu);
    if (!t->timer) return t;  // a shutdown came first and destroyed the step
    t->timer->expires_after(delay);
    t->timer->async_wait([w = std::weak_ptr<AsioTimer>(t), r = &impl_->timers](const boost::system::error_code& ec) {
        if (ec || r->down.load()) return;  // cancelled, or left to the shutdown
        auto timer = w.lock();
        if (!timer) return;
        auto s = timer->take();
        if (!s) return;
        timer->forget();
        run_guarded(s, "task");
    });
    return t;
}

std::size_t AsioRuntime::pending_timers() const {
    std::lock_guard lk(impl_->timers.mu);
    return impl_->timers.timers.size();
}

void AsioRuntime::shutdown() {
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->down) return;
        impl_->down = true;
        impl_->timers.down = true;
    }
    impl_->tasks.stop();
    impl_->blocking.stop();
    // No thread runs a step any more: destroy the waiting ones, outside the lock.
    std::unordered_map<AsioTimer*, std::shared_ptr<AsioTimer>> timers;
    {
        std::lock_guard lk(impl_->timers.mu);
        timers.swap(impl_->timers.timers);
    }
    for (const auto& [p, t] : timers) (void)t->take();
}

}  // namespace tv::framework
