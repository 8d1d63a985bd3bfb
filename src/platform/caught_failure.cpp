/*
 * Keeps one process-wide sink behind a mutex: installing swaps the pointer, and reporting copies
 * it under the lock before calling through the copy.
 */
#include "platform/caught_failure.hpp"

#include <memory>
#include <mutex>

namespace tv::platform {

namespace {

std::mutex g_mu;
std::shared_ptr<const CaughtFailureSink> g_sink;

}  // namespace

void set_caught_failure_sink(CaughtFailureSink sink) {
    auto next = sink ? std::make_shared<const CaughtFailureSink>(std::move(sink)) : nullptr;
    std::lock_guard lk(g_mu);
    // After the swap `next` holds the old sink; declared before the lock, it is destroyed after
    // the unlock, so sink destructors run unlocked.
    g_sink.swap(next);
}

void report_caught_failure(std::string_view source) noexcept {
    report_caught_failure(source, std::current_exception());
}

void report_caught_failure(std::string_view source, std::exception_ptr failure) noexcept {
    try {
        std::shared_ptr<const CaughtFailureSink> sink;
        {
            std::lock_guard lk(g_mu);
            sink = g_sink;
        }
        // Called outside the lock, so a sink may be replaced while a report runs.
        if (sink && *sink) (*sink)(source, std::move(failure));
    } catch (...) {
    }
}

}  // namespace tv::platform
