#pragma once
// Failures that a catch-all turns into an outcome (a command that threw, a task
// or thread body that failed) still reach error reporting through this one
// process-wide sink. The lower layers call it; the application shell installs
// the reporter at start-up. Until then, and in programs without a reporter,
// reports are dropped.
#include <exception>
#include <functional>
#include <string_view>

namespace tv::platform {

// `source` names where the failure was caught (a fixed text, never data from
// outside); `failure` is the exception that was caught.
using CaughtFailureSink = std::function<void(std::string_view source, std::exception_ptr failure)>;

// Replaces the process-wide sink; an empty sink restores the default (drop).
void set_caught_failure_sink(CaughtFailureSink sink);

// Hands the exception being handled to the sink: call it inside a catch block.
// Never throws; a failing sink is ignored.
void report_caught_failure(std::string_view source) noexcept;
void report_caught_failure(std::string_view source, std::exception_ptr failure) noexcept;

}  // namespace tv::platform
