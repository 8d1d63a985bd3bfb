#pragma once
// The platform-neutral rules of a capture epoch: the epoch-event table that moves
// the capture slot, the settling of a stopped capture into exactly one committed
// terminal result, and the builders of terminal results.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture_state.hpp"
#include "encoder/types.hpp"

namespace tv::audio {

struct EpochEventOutcome {
    bool changed = false;
    SlotState from = SlotState::Empty;
    SlotState to = SlotState::Empty;
    bool operator==(const EpochEventOutcome&) const = default;
};

namespace epoch_event {
struct FirstPacket {};
struct FirstPacketTimeout {};
struct RuntimeLoss {
    LossReason reason;
};
struct StopRequested {};
struct WorkerExited {
    LossReason reason;
};
}  // namespace epoch_event
using EpochEvent = std::variant<epoch_event::FirstPacket, epoch_event::FirstPacketTimeout, epoch_event::RuntimeLoss,
                                epoch_event::StopRequested, epoch_event::WorkerExited>;

// The one function that moves the slot for what happens to a capture. Called with
// the slot's mutex held.
EpochEventOutcome apply_epoch_event_to_slot(AudioCaptureSlot& slot, std::string_view capture_request_id, uint64_t epoch,
                                            const EpochEvent& event);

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

// ---- builders of terminal results ----

// A "legacyUnverified" result, or nothing when the artifact does not meet the
// numeric contract.
std::optional<SystemAudioStopResult> valid_result(const CaptureContext& context, ProbeEvidence probe,
                                                  encoder::StopResult report);
SystemAudioStopResult stop_before_start(const CaptureContext& context);
SystemAudioStopResult failed_result(const CaptureContext& context, LossReason loss_reason, std::string message,
                                    encoder::StopResult report, ProbeEvidence probe);

}  // namespace tv::audio
