#pragma once
// Every thread of this program starts through `start_named_thread`: it names the
// thread before its body runs (so /proc, debuggers and crash reports show the
// name) and answers a start the system refuses as a value, never as an
// exception. Code whose tests decide whether a start succeeds takes a
// ThreadStarter and passes it on; without one (real callers) a std::thread
// starts; a test's starter may throw std::system_error as a system with no
// threads to give would.
#include <expected>
#include <functional>
#include <string>
#include <thread>

namespace tv::platform {

using ThreadBody = std::move_only_function<void()>;

// Starts `body` on a new thread and hands back its handle; throws
// std::system_error when no thread can be started.
using ThreadStarter = std::function<std::thread(ThreadBody body)>;

// Starts `body` on a new thread named `name` (the system keeps its first 15
// characters). When no thread can be started the answer is the failure's text
// (for a refusal of the system, its error text) and `body` is dropped unrun.
std::expected<std::thread, std::string> start_named_thread(std::string name, ThreadBody body,
                                                           const ThreadStarter& starter = {});

}  // namespace tv::platform
