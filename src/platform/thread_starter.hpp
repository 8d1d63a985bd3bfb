#pragma once
// How code that starts its own threads lets tests decide whether a start
// succeeds: it takes a ThreadStarter and starts through `start_thread`. Without
// one (real callers) a std::thread starts; a test's starter may throw
// std::system_error as a system with no threads to give would.
#include <functional>
#include <thread>
#include <utility>

namespace tv::platform {

// Starts `body` on a new thread and hands back its handle; throws
// std::system_error when no thread can be started.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

inline std::thread start_thread(const ThreadStarter& starter, std::function<void()> body) {
    return starter ? starter(std::move(body)) : std::thread(std::move(body));
}

}  // namespace tv::platform
