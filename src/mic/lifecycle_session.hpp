#pragma once
// Sessions of the lifecycle engine: a microphone recording or the level monitor,
// named by its label. Construction, installation, attach of the recording
// plane, stop, cancel and the terminal work that resolves each recording once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "encoder/pipeline.hpp"
#include "encoder/types.hpp"
#include "mic/lifecycle_context.hpp"
#include "mic/lifecycle_disposal.hpp"
#include "mic/recording_plane.hpp"

namespace tv::mic::lifecycle {

using recording_plane::BridgeIntegrity;
using recording_plane::BridgeShared;
using recording_plane::ForwardingArm;
using recording_plane::PcmProducer;

// ---- resolution records ----

// The encoder's final report without its duration.
struct StopSummary {
    std::optional<encoder::SignalStats> stats;
    std::optional<std::string> path;
    std::optional<std::string> error;
    std::uint64_t timeline_samples = 0;
    std::uint64_t bytes = 0;
    bool truncated = false;
    bool operator==(const StopSummary&) const = default;
    static StopSummary from_stop_result(const encoder::StopResult& r);
};

namespace evidence {
struct Path {
    std::string text;
    bool operator==(const Path&) const = default;
};
struct NoArtifact {
    bool operator==(const NoArtifact&) const = default;
};
struct Unknown {
    std::optional<std::string> text;
    bool operator==(const Unknown&) const = default;
};
}  // namespace evidence
using ArtifactEvidence = std::variant<evidence::Path, evidence::NoArtifact, evidence::Unknown>;

enum class Disposal : std::uint8_t { InFlightTask = 0, MetadataOnly = 1, Settled = 2 };
enum class ResolutionKind : std::uint8_t { Deleted = 0, NothingCreated = 1, Kept = 2, Unverified = 4 };

struct TerminalResolution {
    ArtifactEvidence evidence;
    std::optional<StopSummary> encoder_report;
    std::optional<BridgeIntegrity> integrity;
    std::string label;
    OpId op = 0;
    std::uint64_t epoch = 0;
    bool deletion_verified = false;
    std::uint8_t cancel_seen = 0;  // 0 no, 1 yes, 2 unknown
    Disposal disposal = Disposal::Settled;
    ResolutionKind kind = ResolutionKind::Unverified;
    bool operator==(const TerminalResolution&) const = default;
    bool is_deletion_kind() const { return kind == ResolutionKind::Deleted || kind == ResolutionKind::NothingCreated; }
};

struct PublishPermit {
    std::string label;
};

// Where a recording's one resolution is published; readers never wait.
class ResolvedCell {
public:
    explicit ResolvedCell(std::string label) : label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    void publish(PublishPermit permit, TerminalResolution resolution);
    std::optional<TerminalResolution> get();
    bool is_resolved();

private:
    const std::string label_;
    std::mutex mu_;
    std::optional<TerminalResolution> resolution_;
};

struct DispositionState {
    std::mutex mu;
    bool decision_taken = false;
    bool cancel_requested = false;
};

struct ActiveTerminalOp {
    std::shared_ptr<DispositionState> disposition;
    OpId op = 0;
};

namespace cancel_ack {
struct DeletionPending {
    bool operator==(const DeletionPending&) const = default;
};
struct AlreadyDeleted {
    bool operator==(const AlreadyDeleted&) const = default;
};
struct TooLateToDelete {
    std::uint8_t committed = 0;
    bool operator==(const TooLateToDelete&) const = default;
};
struct FailedToSchedule {
    std::string text;
    bool operator==(const FailedToSchedule&) const = default;
};
}  // namespace cancel_ack
using CancelAck = std::variant<cancel_ack::DeletionPending, cancel_ack::AlreadyDeleted, cancel_ack::TooLateToDelete,
                               cancel_ack::FailedToSchedule>;

// ---- ports of the construction ----

// The recording's finalizer as the construction sees it: also hands out the
// encoder's sender for the forwarding arm.
class RecordingFinalizer : public Finalizer {
public:
    virtual std::optional<encoder::PcmSender> clone_sender() = 0;
};

struct FinalizerFactoryPort {
    virtual ~FinalizerFactoryPort() = default;
    // Creates the artifact exclusively and starts its encoder.
    virtual std::expected<std::unique_ptr<RecordingFinalizer>, ArtifactSetupError> create(
        std::shared_ptr<ArtifactQuarantine> quarantine, std::optional<ArtifactCreationPermit> permit,
        const encoder::EncoderConfig& settings, const std::string& recording_id) = 0;
};

// The parts of a recording's PCM bridge, as they go their separate ways.
struct BridgeParts {
    std::optional<PcmProducer> producer;
    std::unique_ptr<DrainSource> drain;
    std::shared_ptr<BridgeShared> shared;
    JoinHandle forwarder;
    std::optional<ForwardingArm> arm;
};

struct BridgeFactoryPort {
    virtual ~BridgeFactoryPort() = default;
    virtual std::expected<BridgeParts, std::string> create() = 0;
};

std::shared_ptr<BridgeFactoryPort> default_bridge_factory();

// ---- recording plane and attach ----

struct RecordingPlane {
    std::unique_ptr<DrainSource> drain;
    JoinHandle forwarder;
    std::unique_ptr<Finalizer> finalizer;
    OpId plane_op = 0;
};

struct PendingRecordingPlane {
    RecordingPlane plane;
    std::optional<ForwardingArm> arm;
    std::shared_ptr<BridgeShared> shared;
};

// A value set once, by whoever comes first, for others to wait for.
template <class T>
class FillOnceCell {
public:
    // Stores `value` if the cell is empty; otherwise gives it back.
    std::optional<T> fill(T value) {
        {
            std::lock_guard lk(mu_);
            if (value_) return value;
            value_.emplace(std::move(value));
        }
        cv_.notify_all();
        return std::nullopt;
    }
    // Waits up to `timeout_ms` for the cell to be filled; true when filled.
    bool wait_filled(std::uint64_t timeout_ms) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return value_.has_value(); });
    }
    // The value once filled, waiting up to `timeout_ms` for it.
    std::optional<T> wait(std::uint64_t timeout_ms) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return value_.has_value(); });
        return value_;
    }
    std::optional<T> peek() {
        std::lock_guard lk(mu_);
        return value_;
    }
    std::optional<T> take() {
        std::lock_guard lk(mu_);
        std::optional<T> out(std::move(value_));
        value_.reset();
        return out;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<T> value_;
};

enum class StartObservation : std::uint8_t { PlaneAttached, AttachTimedOut };
using StartObservationCell = FillOnceCell<StartObservation>;

namespace plane_outcome {
struct PlaneReturned {
    PendingRecordingPlane pending;
};
struct TerminalAbandoned {};
}  // namespace plane_outcome
using RecordingPlaneOutcome = std::variant<plane_outcome::PlaneReturned, plane_outcome::TerminalAbandoned>;
using RecordingPlaneOutcomeCell = FillOnceCell<RecordingPlaneOutcome>;

struct AttachOp {
    AttachOp(std::uint64_t epoch, OpId plane_op, RecordingPlaneReservation reservation)
        : epoch(epoch), plane_op(plane_op), reservation_(std::move(reservation)) {}
    const std::uint64_t epoch;
    const OpId plane_op;
    StartObservationCell start_cell;
    RecordingPlaneOutcomeCell plane_cell;
    std::mutex reservation_mu;
    std::atomic<bool> claimed{false};
    std::atomic<bool> resolved{false};

    std::optional<RecordingPlaneReservation> take_s2();
    std::optional<RecordingPlaneReservation>& reservation_locked() { return reservation_; }

private:
    std::optional<RecordingPlaneReservation> reservation_;
};

// ---- install phase ----

struct InstalledRecording {
    std::optional<PcmProducer> producer;
    std::shared_ptr<AttachOp> attach_op;
    std::shared_ptr<BridgeShared> bridge;
    TerminalReservation terminal;
    std::optional<RecordingPlane> plane;
};

struct InstalledLiveState {
    std::optional<ArtifactCreationPermit> permit;
    std::optional<InstalledRecording> recording;
    std::unique_ptr<NativeStream> stream;
    ConstructReservation reservation;
    std::uint64_t epoch = 0;
};

namespace phase {
struct Idle {};
struct Constructing {
    std::shared_ptr<std::atomic<bool>> cancel;
};
struct Installed {
    InstalledLiveState state;
};
struct Stopped {};
}  // namespace phase
using InstallPhase = std::variant<phase::Idle, phase::Constructing, phase::Installed, phase::Stopped>;

class SessionAuthority {
public:
    explicit SessionAuthority(const SessionId& label) : cell(std::make_shared<ResolvedCell>(label)) {}
    const std::shared_ptr<ResolvedCell> cell;
    std::mutex active_mu;
    std::optional<ActiveTerminalOp> active;
    // A cancel that arrived while the recording was still being constructed,
    // before any terminal work was claimed (guarded by active_mu): the terminal
    // work claimed later starts with the cancel requested.
    bool cancel_before_claim = false;
    std::mutex phase_mu;
    InstallPhase phase = phase::Idle{};
    std::atomic<bool> terminal_claimed{false};
};

// ---- construction ----

// The handle of an installed session. Dropping it stops the session and
// retires what it installed.
class InstalledLive {
public:
    InstalledLive(std::shared_ptr<Ctx> ctx, std::shared_ptr<SessionAuthority> authority, std::uint64_t epoch)
        : ctx_(std::move(ctx)), authority_(std::move(authority)), epoch_(epoch) {}
    InstalledLive(InstalledLive&&) noexcept = default;
    InstalledLive& operator=(InstalledLive&&) = delete;
    ~InstalledLive();

    std::uint64_t epoch() const { return epoch_; }
    const std::shared_ptr<SessionAuthority>& authority() const { return authority_; }
    std::optional<PcmProducer> take_producer();
    // Installed, or the recording given back.
    std::optional<InstalledRecording> install_recording(InstalledRecording recording);
    std::optional<ArtifactCreationPermit> take_artifact_permit();

private:
    std::shared_ptr<Ctx> ctx_;
    std::shared_ptr<SessionAuthority> authority_;
    std::uint64_t epoch_;
};

enum class ConstructKind : std::uint8_t {
    Attached = 0,
    AttachPending = 1,
    Superseded = 2,
    StoppedBeforeStart = 3,
    DisposedBeforeLive = 4,
    Refused = 5,
    FailedUnverified = 6,
};

struct Refusal {
    bool from_lease = false;
    std::uint8_t code = 0;  // RegistryRefusal or LeaseError
    bool restart_required() const;
};

struct ConstructOutcome {
    ConstructKind kind;
    std::optional<InstalledLive> live;  // Attached, AttachPending
    Refusal refusal{};                  // Refused
    std::string detail;                 // FailedUnverified
};

enum class MonitorKind : std::uint8_t {
    Installed = 0,
    Superseded = 1,
    StoppedBeforeStart = 2,
    DisposedBeforeLive = 3,
    Refused = 4,
};

struct MonitorOutcome {
    MonitorKind kind;
    std::optional<InstalledLive> live;
    Refusal refusal{};
};

ConstructOutcome construct_capture_session(const std::shared_ptr<Ctx>& ctx, const std::string& label,
                                           const std::shared_ptr<Hardware>& hardware,
                                           const encoder::EncoderConfig& settings);
MonitorOutcome construct_session(const std::shared_ptr<Ctx>& ctx, const std::string& label,
                                 const std::shared_ptr<Hardware>& hardware);

// ---- stop, cancel and terminal work ----

void stop_session(const std::shared_ptr<Ctx>& ctx, const std::string& label);
// `construction_pending`: the caller stopped the session while its
// construction was still under way, so terminal work may still be claimed; a
// cancel that finds none yet is then kept for it instead of refused.
CancelAck request_cancel(const std::shared_ptr<Ctx>& ctx, const std::string& label, bool construction_pending = false);
// For a capture whose construction was stopped and ended without handing a
// recording to terminal work: claims its terminal work and publishes its one
// resolution: nothing created, or unverified when the construction failed
// around the artifact's creation. Does nothing when terminal work was already
// claimed.
void resolve_stopped_construction(const std::shared_ptr<Ctx>& ctx, const std::string& label,
                                  bool artifact_setup_failed);
void retire_installed_live(const std::shared_ptr<Ctx>& ctx, const std::shared_ptr<SessionAuthority>& authority,
                           InstalledLiveState state);
void retire_capture_recording(const std::shared_ptr<Ctx>& ctx, const std::shared_ptr<SessionAuthority>& authority,
                              std::uint64_t epoch, InstalledRecording recording);

// Attach side used by the construction.
bool try_install_plane(const std::shared_ptr<SessionAuthority>& authority, const std::shared_ptr<AttachOp>& op,
                       std::optional<encoder::PcmSender>& sender, PendingRecordingPlane& pending);
void resolve_attach_guarded(const std::shared_ptr<AttachOp>& op, PendingRecordingPlane pending,
                            const std::shared_ptr<SessionAuthority>& authority,
                            std::optional<encoder::PcmSender> sender);
void attach_deadline_fired(const std::shared_ptr<Ctx>& ctx, const std::shared_ptr<SessionAuthority>& authority,
                           const std::shared_ptr<AttachOp>& op, const std::shared_ptr<BridgeShared>& bridge);

}  // namespace tv::mic::lifecycle
