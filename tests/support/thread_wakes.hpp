#pragma once
#include <chrono>
#include <string>

namespace tv::test {

// Voluntary context switches of this process's live threads named `name`
// (summed): how often they went to sleep, so how often something had to wake
// them. -1 when no thread has that name.
long voluntary_switches(const std::string& name);

// Whether a live thread of this process is named `name`, looking again until
// `limit` has passed (a new thread names itself as it starts).
bool wait_for_thread_named(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tv::test
