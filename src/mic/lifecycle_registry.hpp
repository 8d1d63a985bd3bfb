#pragma once
// The operation registry: admits the lifecycle's operations up to a capacity,
// keeps what could not be disposed of safely (quarantine, for the life of the
// process) and carries the long-running latch that makes the recorder refuse
// new work until restart.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mic/lifecycle_core.hpp"

namespace tv::mic::lifecycle {

enum class MemberClass : std::uint8_t {
    ConstructMember = 0,
    DisposalMember = 1,
    PlaneMember = 2,
    TerminalMember = 3,
    QuarantinedMember = 4,
};

enum class RegistryRefusal : std::uint8_t { Busy = 0, RestartRequired = 1 };

// Things of one operation kept alive, untouched, until the process ends.
struct RetainedHold {
    std::optional<std::string> reason;
    std::unique_ptr<Finalizer> finalizer;
    std::unique_ptr<DrainSource> drain;
    std::optional<JoinHandle> worker;
    std::optional<ArtifactCreationPermit> permit;
    std::unique_ptr<NativeStream> stream;
    std::unique_ptr<RetainedArtifactEvidence> evidence;
};

class Registry;

// A membership token: owns its member until dropped (which releases it) or
// turned into a quarantine (which keeps the member for the life of the process).
class ReservedSlot {
public:
    ReservedSlot(std::shared_ptr<Registry> registry, OpId op) : registry_(std::move(registry)), op_(op), armed_(true) {}
    ReservedSlot(ReservedSlot&& o) noexcept
        : registry_(std::move(o.registry_)), op_(o.op_), armed_(o.armed_.exchange(false)) {}
    ReservedSlot& operator=(ReservedSlot&& o) noexcept;
    ReservedSlot(const ReservedSlot&) = delete;
    ~ReservedSlot();

    OpId op() const { return op_; }
    const std::shared_ptr<Registry>& registry() const { return registry_; }

    static void into_quarantine(ReservedSlot&& token, RetainedHold hold);
    static void into_quarantine_latched(ReservedSlot&& token, RetainedHold hold);
    static void quarantine_in_place(Registry& registry, OpId op);

private:
    std::shared_ptr<Registry> registry_;
    OpId op_;
    std::atomic<bool> armed_;
};

// A slot reserved for a member of one class; a type of its own per class, so
// that one class's reservation cannot be handed where another's is wanted.
template <MemberClass Class>
struct ClassReservation : ReservedSlot {
    using ReservedSlot::ReservedSlot;
    explicit ClassReservation(ReservedSlot&& s) : ReservedSlot(std::move(s)) {}
};
using ConstructReservation = ClassReservation<MemberClass::ConstructMember>;
using DisposalReservation = ClassReservation<MemberClass::DisposalMember>;
using RecordingPlaneReservation = ClassReservation<MemberClass::PlaneMember>;
using TerminalReservation = ClassReservation<MemberClass::TerminalMember>;

DisposalReservation reclass_to_disposal(ConstructReservation&& reservation);

struct CaptureAdmission {
    ConstructReservation construct;
    RecordingPlaneReservation plane;
    TerminalReservation terminal;
};

class Registry : public std::enable_shared_from_this<Registry> {
public:
    explicit Registry(std::uint64_t capacity) : capacity_(capacity) {}

    std::expected<ReservedSlot, RegistryRefusal> try_reserve_slot(OpId op, MemberClass cls, bool restart_required);
    // Admits a capture's three members at once.
    std::expected<CaptureAdmission, RegistryRefusal> admit_capture(OpId construct_op, OpId plane_op, OpId terminal_op,
                                                                   bool restart_required);
    void latch_long_running();
    bool is_latched();

    // Inspection.
    std::size_t member_count();
    std::size_t retained_count();
    std::optional<MemberClass> class_of(OpId op);
    std::uint64_t capacity() const { return capacity_; }

private:
    friend class ReservedSlot;
    friend DisposalReservation reclass_to_disposal(ConstructReservation&&);
    void quarantine(OpId op, RetainedHold hold, bool latch);
    void release(OpId op);
    std::size_t quarantined_locked() const;

    std::mutex mu_;
    std::map<OpId, MemberClass> members_;
    std::map<OpId, RetainedHold> retained_;
    bool latched_ = false;
    const std::uint64_t capacity_;
};

// The artifact holder of one capture: at most one retained evidence.
struct ArtifactHolder {
    std::mutex mu;
    std::unique_ptr<RetainedArtifactEvidence> evidence;
    std::unique_ptr<RetainedArtifactEvidence> take() {
        std::lock_guard lk(mu);
        return std::move(evidence);
    }
};

class CaptureBacking final : public CleanupSlotBacking {
public:
    explicit CaptureBacking(std::shared_ptr<ArtifactHolder> holder) : holder_(std::move(holder)) {}
    RetainedArtifactId quarantine(std::unique_ptr<RetainedArtifactEvidence> evidence) override;
    void release() override { holder_.reset(); }

private:
    std::shared_ptr<ArtifactHolder> holder_;
};

class CaptureQuarantine final : public ArtifactQuarantine {
public:
    explicit CaptureQuarantine(std::shared_ptr<ArtifactHolder> holder) : holder_(std::move(holder)) {}
    std::optional<ArtifactCleanupSlot> reserve_cleanup() override;
    std::optional<bool> reclaim_retained() override { return std::nullopt; }

private:
    std::shared_ptr<ArtifactHolder> holder_;
};

}  // namespace tv::mic::lifecycle
