#include "platform/thread_starter.hpp"

#include <exception>
#include <utility>

#include "platform/thread_name.hpp"

namespace tv::platform {

std::expected<std::thread, std::string> start_named_thread(std::string name, ThreadBody body,
                                                           const ThreadStarter& starter) {
    try {
        ThreadBody named = [name = std::move(name), body = std::move(body)]() mutable {
            set_current_thread_name(name);
            body();
        };
        return starter ? starter(std::move(named)) : std::thread(std::move(named));
    } catch (const std::exception& e) {
        // std::system_error when the system has no thread to give; std::bad_alloc
        // when the body could not be moved to the new thread.
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace tv::platform
