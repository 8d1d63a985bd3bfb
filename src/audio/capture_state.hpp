#pragma once
// The managed state of system-audio capture: the admission gate with its epochs,
// the capture slot with its one live capture and the table of what moves it, the
// terminal store, the cleanup quarantine, the permission memo and the process
// lifetime lock. The slot transitions a start takes are defined beside the start
// (system_capture.cpp); the store's and the quarantine's beside the store
// (terminal_store.cpp).
//
// Lock order, never reversed: gate, slot, terminal store, quarantine. The mutex of
// the lock file is taken alone; the permission memo's mutex is independent.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "audio/diagnostics.hpp"
#include "audio/dto.hpp"
#include "audio/encoder_gate.hpp"
#include "audio/latches.hpp"
#include "audio/process_lock.hpp"
#include "audio/terminal_record.hpp"
#include "audio/terminal_store.hpp"
#include "encoder/pipeline.hpp"
#include "platform/breakable_mutex.hpp"
#include "platform/clock.hpp"
#include "platform/screen_capture/screen_capture.hpp"

namespace tv::audio {

using platform::age_ms;
using platform::Clock;
using platform::steady_clock_source;

namespace sc = tv::platform::screen_capture;

enum class SlotState { Empty, Initializing, Recording, LegacyLive, Lost, Stopping };
std::string_view to_string(SlotState s);

// An epoch's facts as it is admitted: a desktop capture is a legacy one, whose
// first packet is not observed; on other platforms none has been observed yet.
CaptureEpoch admitted_epoch(std::string capture_request_id, std::string session_id, uint64_t epoch,
                            CapturePlatform platform);

// The live capture of one epoch: the epoch's facts and the resources that end
// with it.
struct CaptureContext : CaptureEpoch {
    std::unique_ptr<sc::Stream> stream;
    std::optional<encoder::EncoderPipeline> pipeline;
    std::shared_ptr<InitializationLatch> initialization_latch;
    std::shared_ptr<TerminalLatch> terminal_latch;
    std::shared_ptr<CleanupTransfer> cleanup_transfer;
    uint64_t reservations = 0;
    std::shared_ptr<EncoderGate> bridge;
    bool stop_requested = false;

    static CaptureContext create(std::string capture_request_id, std::string session_id, uint64_t epoch,
                                 CapturePlatform platform);
    // A resource-free copy sharing the latches and the transfer, stop requested.
    CaptureContext marker() const;
    bool matches(std::string_view id, uint64_t e) const { return capture_request_id == id && epoch == e; }
};

struct AudioCaptureSlot {
    SlotState state = SlotState::Empty;
    std::optional<CaptureContext> context;
};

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

struct AdmissionGate {
    std::optional<uint64_t> reconciliation_token;
    uint64_t quarantine_capacity = 4;
    uint64_t quarantined = 0;
    uint64_t next_epoch = 1;
    uint64_t next_reconciliation_token = 1;
    bool exhausted = false;
};

struct QuarantineEntry {
    std::string capture_request_id;
    std::string session_id;
    uint64_t epoch = 0;
    std::unique_ptr<CleanupTask> task;
};
using CleanupQuarantine = std::vector<QuarantineEntry>;

// Time limits of the stop road (tests shorten them; they never change a rule).
struct StopTimings {
    std::chrono::milliseconds first = std::chrono::seconds(3);         // cleanup's first deadline
    std::chrono::milliseconds final_extra = std::chrono::seconds(30);  // after the first
    std::chrono::milliseconds latch_wait = std::chrono::seconds(3);    // a concurrent stop's latch
};

struct AudioStateOptions {
    std::shared_ptr<const Clock> clock;
    std::optional<std::string> lock_path;  // default: the private temporary folder
    StopTimings timings;
    EncoderGatePorts bridge_ports;  // handed to every capture's bridge
    // Gives the allocator's free pages back once a cleanup has handed its result
    // over; default: platform::release_free_memory.
    std::function<void()> release_memory;
};

struct StopRequest {
    std::string capture_request_id;
    std::optional<uint64_t> epoch;
};

namespace stop_action {
struct Initiated {
    CaptureContext context;
};
struct Replayed {
    SystemAudioStopResult result;
};
struct AlreadyStopping {
    std::shared_ptr<TerminalLatch> latch;
};
struct Stale {
    std::optional<uint64_t> epoch;
    std::string capture_request_id;
    StaleReason reason = StaleReason::NoMatch;
};
}  // namespace stop_action
using StopAction =
    std::variant<stop_action::Initiated, stop_action::Replayed, stop_action::AlreadyStopping, stop_action::Stale>;

class AudioState {
public:
    explicit AudioState(AudioStateOptions options = {});

    // ---- admission and the capture slot ----
    std::expected<uint64_t, StartRejected> admit_start(const std::string& capture_request_id,
                                                       const std::string& session_id, CapturePlatform platform);
    bool reserve_initialization(std::string_view id, uint64_t epoch);
    bool cancel_initialization(std::string_view id, uint64_t epoch);
    std::shared_ptr<CleanupTransfer> initialization_owner(std::string_view id, uint64_t epoch);
    std::expected<std::shared_ptr<EncoderGate>, encoder::EncoderPipeline> publish_pipeline(
        std::string_view id, uint64_t epoch, encoder::EncoderPipeline pipeline, encoder::PcmSender sender);
    // Null on success; otherwise the stream handed back.
    std::unique_ptr<sc::Stream> publish_legacy_live(std::string_view id, uint64_t epoch,
                                                    std::unique_ptr<sc::Stream> stream);
    std::optional<CaptureContext> worker_exit(std::string_view id, uint64_t epoch, LossReason reason);
    StopAction begin_stop(const StopRequest& request);

    // ---- terminal store and quarantine ----
    bool commit_terminal_with_cleanup(CaptureContext context, SystemAudioStopResult result,
                                      std::unique_ptr<CleanupTask> task);
    std::vector<TerminalKey> reap_quarantine();
    void prune_terminals();
    bool ack_terminal(std::string_view id, uint64_t epoch, std::string_view terminal_id, std::string_view session_id);
    bool retire_terminal(std::string_view id, uint64_t epoch, std::string_view terminal_id,
                         std::string_view session_id);

    // ---- successor cleanup ----
    SuccessorCleanupDto reconcile_successor_cleanup(const SuccessorCleanupArgs& args);
    struct RemovalOutcome {
        bool removed = false;
        std::string failure;
    };
    SuccessorCleanupDto finish_successor_cleanup_phase(const SuccessorCleanupArgs& args, uint64_t token,
                                                       const RemovalOutcome& removal);

    // ---- shared pieces ----
    const Clock& clock() const { return *clock_; }
    const StopTimings& timings() const { return timings_; }
    const std::function<void()>& release_memory() const { return release_memory_; }

    BreakableMutex<AdmissionGate>& gate() { return *gate_; }
    BreakableMutex<AudioCaptureSlot>& slot() { return *slot_; }
    BreakableMutex<TerminalStore>& store() { return *store_; }
    BreakableMutex<CleanupQuarantine>& quarantine() { return *quarantine_; }
    BreakableMutex<std::optional<bool>>& permission_memo() { return *permission_; }
    BreakableMutex<ProcessLifetimeLock>& process_lock() { return *lock_; }

    SlotState slot_state();
    // Whether the slot holds a capture (in any state) of this session, whose
    // artifact is then still being written or finished. A broken slot cannot
    // tell, and answers true.
    bool holds_capture_of(std::string_view session_id);

private:
    struct LockAttempt;
    std::optional<StartRejected> acquire_process_lock_for_start(const std::string& capture_request_id);

    std::shared_ptr<BreakableMutex<AdmissionGate>> gate_;
    std::shared_ptr<BreakableMutex<AudioCaptureSlot>> slot_;
    std::shared_ptr<BreakableMutex<TerminalStore>> store_;
    std::shared_ptr<BreakableMutex<CleanupQuarantine>> quarantine_;
    std::shared_ptr<BreakableMutex<std::optional<bool>>> permission_;
    std::shared_ptr<BreakableMutex<ProcessLifetimeLock>> lock_;
    std::shared_ptr<const Clock> clock_;
    StopTimings timings_;
    EncoderGatePorts bridge_ports_;
    std::function<void()> release_memory_;
};

// "{sessionId}-{epoch}-tab.webm" in the private temporary folder.
std::filesystem::path epoch_artifact_path(std::string_view session_id, uint64_t epoch);

// Removes exactly that artifact: only a regular file directly in the private
// folder, through a descriptor of that folder, never following a link. A file
// already gone counts as removed.
AudioState::RemovalOutcome remove_epoch_artifact(std::string_view session_id, uint64_t epoch);

struct ExclusiveArtifact {
    int fd = -1;  // owned by the caller
    std::filesystem::path path;
};
// Creates the artifact with create-new semantics (never through a link), 0666
// before the umask, close-on-exec. Error: "failed to exclusively create artifact '{}': {}".
std::expected<ExclusiveArtifact, std::string> create_artifact_exclusive(std::string_view session_id, uint64_t epoch);

}  // namespace tv::audio
