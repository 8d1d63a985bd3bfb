#include "framework/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/caught_failure.hpp"
#include "platform/log.hpp"
#include "platform/thread_name.hpp"

namespace tv::framework {

namespace asio = boost::asio;

namespace {

void run_guarded(const std::function<void()>& task, const char* pool) noexcept {
    try {
        task();
    } catch (const std::exception& e) {
        platform::stderr_line(std::string("[runtime] a task of the ") + pool + " pool panicked: " + e.what());
        platform::report_caught_failure(std::string("runtime ") + pool);
    } catch (...) {
        platform::stderr_line(std::string("[runtime] a task of the ") + pool + " pool panicked");
        platform::report_caught_failure(std::string("runtime ") + pool);
    }
}

// A pool: one io_context run by N named threads.
struct Pool {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;

    Pool(std::size_t n, const char* name) {
        for (std::size_t i = 0; i < n; ++i)
            threads.emplace_back([this, name] {
                platform::set_current_thread_name(name);
                io.run();
            });
    }
    void stop() {
        guard.reset();
        io.stop();
        for (auto& t : threads)
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
            else if (t.joinable()) t.detach();
        threads.clear();
    }
};

class AsioTimer final : public TimerHandle {
public:
    explicit AsioTimer(asio::io_context& io) : timer(io) {}
    bool cancel() override {
        if (fired.exchange(true)) return false;
        std::lock_guard lk(mu);
        timer.cancel();
        return true;
    }
    asio::steady_timer timer;
    std::atomic<bool> fired{false};
    std::mutex mu;
};

}  // namespace

struct AsioRuntime::Impl {
    std::mutex mu;
    bool down = false;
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
    asio::post(impl_->tasks.io, [t = std::move(task)] { run_guarded(t, "task"); });
    return true;
}

bool AsioRuntime::spawn_blocking(std::function<void()> task) {
    std::lock_guard lk(impl_->mu);
    if (impl_->down) return false;
    asio::post(impl_->blocking.io, [t = std::move(task)] { run_guarded(t, "blocking"); });
    return true;
}

TimerPtr AsioRuntime::after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
    std::lock_guard lk(impl_->mu);
    if (impl_->down) return nullptr;
    auto t = std::make_shared<AsioTimer>(impl_->tasks.io);
    std::lock_guard tl(t->mu);
    t->timer.expires_after(delay);
    t->timer.async_wait([t, task = std::move(task)](const boost::system::error_code& ec) {
        if (ec || t->fired.exchange(true)) return;
        run_guarded(task, "task");
    });
    return t;
}

void AsioRuntime::shutdown() {
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->down) return;
        impl_->down = true;
    }
    impl_->tasks.stop();
    impl_->blocking.stop();
}

}  // namespace tv::framework
