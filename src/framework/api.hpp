#pragma once
// The small surface of the web-view application framework that subsystems use
// without depending on the window toolkit: channels to the page, application-wide
// events, and the asynchronous runtime. The GTK/WebKit implementation lives in
// this folder; tests use the recording fakes of framework/testing.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tv::framework {

// A channel that the page passed as a command argument. Messages arrive at the
// page's callback in the order they were sent.
class Channel {
public:
    virtual ~Channel() = default;
    // Queues one JSON text for the page. Never blocks, never throws, callable from
    // any thread (an audio callback included). False when the message cannot be
    // delivered (the page or the window is gone, or the queue refused it).
    virtual bool send(std::string json_text) noexcept = 0;
    // The page's identifier of this channel.
    virtual uint32_t id() const noexcept = 0;
};
using ChannelPtr = std::shared_ptr<Channel>;

// What a command gets as "the application handle": application-wide events.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Emits `event` with a JSON payload text to every listener in the page.
    // Callable from any thread; never throws. False when it could not be queued.
    virtual bool emit(std::string_view event, std::string payload_json) noexcept = 0;
};

// One step of work that runs once; it may own one-shot answers, which it cancels
// when it is destroyed unrun.
using Step = std::move_only_function<void()>;

// A timer of the runtime.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    // Stops the timer if its step has not started: the step is destroyed unrun
    // (whatever it owns is released) and the answer is true.
    virtual bool cancel() = 0;
};
using TimerPtr = std::shared_ptr<TimerHandle>;

// The asynchronous runtime: a task pool for asynchronous commands, a separate
// pool for blocking work, and timers.
class Runtime {
public:
    virtual ~Runtime() = default;
    // Runs `task` on the task pool. False when the runtime is shut down.
    virtual bool spawn(std::function<void()> task) = 0;
    // Runs `task` on the blocking pool. False when the runtime is shut down.
    virtual bool spawn_blocking(std::function<void()> task) = 0;
    // Runs `step` on the task pool once `delay` has passed; no thread waits
    // meanwhile. Null when refused (shut down): `step` is then destroyed unrun.
    // A step still waiting when the runtime shuts down is destroyed unrun too.
    // A runtime without timers (a test's) refuses every timer.
    virtual TimerPtr after(std::chrono::steady_clock::duration delay, Step step) {
        (void)delay;
        (void)step;
        return nullptr;
    }
};

}  // namespace tv::framework

#include <any>
#include <map>
#include <mutex>
#include <stdexcept>
#include <typeindex>

namespace tv::framework {

// Managed state: one object per type for the life of the process, built at
// registration and lent by reference to every command that names its type.
class StateRegistry {
public:
    template <class T, class... A>
    T& emplace(A&&... a) {
        std::lock_guard lk(mu_);
        auto [it, fresh] = objects_.try_emplace(std::type_index(typeid(T)));
        if (!fresh) throw std::logic_error("managed state registered twice");
        auto p = std::make_shared<T>(std::forward<A>(a)...);
        it->second = p;
        return *p;
    }
    // Registers an object built elsewhere.
    template <class T>
    T& adopt(const std::shared_ptr<T>& p) {
        std::lock_guard lk(mu_);
        auto [it, fresh] = objects_.try_emplace(std::type_index(typeid(T)));
        if (!fresh) throw std::logic_error("managed state registered twice");
        it->second = p;
        return *p;
    }
    template <class T>
    T* find() const {
        std::lock_guard lk(mu_);
        auto it = objects_.find(std::type_index(typeid(T)));
        return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    template <class T>
    T& get() const {
        if (T* p = find<T>()) return *p;
        throw std::logic_error(std::string("managed state not registered: ") + typeid(T).name());
    }

private:
    mutable std::mutex mu_;
    std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace tv::framework
