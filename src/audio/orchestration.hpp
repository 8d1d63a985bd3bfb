#pragma once
// The platform-neutral rules of a capture epoch: the settling of a stopped capture
// into exactly one committed terminal result.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture_state.hpp"
#include "encoder/types.hpp"

namespace tv::audio {

// Turns a running cleanup task into one committed terminal result, waiting at most
// until `final_deadline` (and past `first_deadline` only for a task that is
// validating). Error: "terminal commit lost the exact capture epoch".
std::expected<SystemAudioStopResult, std::string> settle_cleanup_task_with_artifact_validation(
    AudioState& state, CaptureContext context, std::unique_ptr<CleanupTask> task, SteadyTime first_deadline,
    SteadyTime final_deadline);
// The same, each wait for the task going through `waiter` (the runtime's timers:
// no thread waits); `done` receives the answer.
using SettleAnswer = std::expected<SystemAudioStopResult, std::string>;
void settle_cleanup_task_with_artifact_validation(AudioState state, CaptureContext context,
                                                  std::unique_ptr<CleanupTask> task, SteadyTime first_deadline,
                                                  SteadyTime final_deadline, framework::WaiterPtr waiter,
                                                  framework::Done<SettleAnswer> done);

inline constexpr const char* kCommitLost = "terminal commit lost the exact capture epoch";

}  // namespace tv::audio
