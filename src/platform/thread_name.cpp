/*
 * Cuts a thread name to the length the system accepts before setting it, and reads it back.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

namespace tv::platform {

std::string system_thread_name(std::string_view name) { return std::string(name.substr(0, 15)); }

void set_current_thread_name(std::string_view name) noexcept {
    try {
        std::string cut = system_thread_name(name);
        // A longer name would be refused whole, not shortened, hence the cut first.
        pthread_setname_np(pthread_self(), cut.c_str());
    } catch (...) {
    }
}

std::string current_thread_name() {
    char buf[32] = {0};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

}  // namespace tv::platform
