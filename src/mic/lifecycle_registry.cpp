/*
 * Counts operations in members_ and keeps the belongings of quarantined ones in retained_, both
 * under one mutex. Admission adds members and returns tokens; dropping an armed token removes its
 * member, while quarantining disarms the token so that the member stays. Tokens share ownership of
 * the registry, which must itself be held by a shared_ptr. Artifact creation records and retained
 * evidence have locks of their own.
 */
#include "mic/lifecycle_registry.hpp"

#include <vector>

namespace tv::mic::lifecycle {

std::string op_id_debug(OpId op) { return "OpId(" + std::to_string(op) + ")"; }
std::string retained_id_debug(RetainedArtifactId id) { return "RetainedArtifactId(" + std::to_string(id) + ")"; }

std::string ArtifactSetupError::display() const {
    if (kind == Kind::Quarantined)
        return message + " [transferred to the bounded quarantine ledger, retained id " +
               retained_id_debug(retained_id) + "]";
    return message;
}

// The first report wins: once the state has left Pending, neither this nor mark_created changes
// it.
void SessionConstruction::deposit_never_created() {
    std::lock_guard lk(mu_);
    if (state_ == State::Pending) state_ = State::NeverCreated;
}
void SessionConstruction::mark_created() {
    std::lock_guard lk(mu_);
    if (state_ == State::Pending) state_ = State::Created;
}
SessionConstruction::State SessionConstruction::state() {
    std::lock_guard lk(mu_);
    return state_;
}

// Releases the member this token already held before taking over the other. Without the self
// check, a self-move would release its own member.
ReservedSlot& ReservedSlot::operator=(ReservedSlot&& o) noexcept {
    if (this != &o) {
        if (armed_.exchange(false) && registry_) registry_->release(op_);
        registry_ = std::move(o.registry_);
        op_ = o.op_;
        armed_.store(o.armed_.exchange(false));
    }
    return *this;
}

// release locks mu_, so an armed token must not be dropped while that mutex is held.
ReservedSlot::~ReservedSlot() {
    if (armed_.exchange(false) && registry_) registry_->release(op_);
}

// The token must still have its registry. It is disarmed first, so its destructor cannot undo the
// quarantine.
void ReservedSlot::into_quarantine(ReservedSlot&& token, RetainedHold hold) {
    if (!token.registry_) return;
    token.armed_.exchange(false);
    token.registry_->quarantine(token.op_, std::move(hold), false);
}

// Sets the latch under the same lock as the quarantine, so no capture can be admitted between the
// two.
void ReservedSlot::into_quarantine_latched(ReservedSlot&& token, RetainedHold hold) {
    if (!token.registry_) return;
    token.armed_.exchange(false);
    token.registry_->quarantine(token.op_, std::move(hold), true);
}

// Changes the class alone: no hold is stored and the token stays armed, so dropping it later still
// removes the member.
void ReservedSlot::quarantine_in_place(Registry& registry, OpId op) {
    std::lock_guard lk(registry.mu_);
    if (auto it = registry.members_.find(op); it != registry.members_.end())
        it->second = MemberClass::QuarantinedMember;
}

DisposalReservation reclass_to_disposal(ConstructReservation&& reservation) {
    if (auto& reg = reservation.registry()) {
        std::lock_guard lk(reg->mu_);
        if (auto it = reg->members_.find(reservation.op()); it != reg->members_.end())
            it->second = MemberClass::DisposalMember;
    }
    return DisposalReservation(static_cast<ReservedSlot&&>(reservation));
}

// The caller must hold mu_.
std::size_t Registry::quarantined_locked() const {
    std::size_t n = 0;
    for (const auto& [op, cls] : members_)
        if (cls == MemberClass::QuarantinedMember) ++n;
    return n;
}

// The op must not be in use, or its class would be overwritten and two tokens would own one
// member.
std::expected<ReservedSlot, RegistryRefusal> Registry::try_reserve_slot(OpId op, MemberClass cls, bool restart) {
    std::lock_guard lk(mu_);
    const bool must_restart = latched_ || restart;
    if (cls == MemberClass::ConstructMember && must_restart) return std::unexpected(RegistryRefusal::RestartRequired);
    // Other classes get one extra place, so a full registry can still take a disposal: with
    // capacity 3, constructs stop at 3 members and the others at 4.
    const std::uint64_t limit = cls == MemberClass::ConstructMember ? capacity_ : capacity_ + 1;
    const std::size_t n = members_.size();
    if (n >= limit) {
        // Quarantined members stay for the life of the process: when they alone
        // fill the registry, only a restart can make room.
        if (must_restart || quarantined_locked() >= limit) return std::unexpected(RegistryRefusal::RestartRequired);
        return std::unexpected(RegistryRefusal::Busy);
    }
    members_[op] = cls;
    return ReservedSlot(shared_from_this(), op);
}

std::expected<CaptureAdmission, RegistryRefusal> Registry::admit_capture(OpId c, OpId p, OpId t, bool restart) {
    std::lock_guard lk(mu_);
    if (restart || latched_) return std::unexpected(RegistryRefusal::RestartRequired);
    // All three or none. With capacity 3 there are 4 places, so one existing member is accepted
    // and two are refused: Busy, or RestartRequired if both are quarantined. The three ops must be
    // distinct and unused.
    if (members_.size() + 3 > capacity_ + 1) {
        if (quarantined_locked() + 3 > capacity_ + 1) return std::unexpected(RegistryRefusal::RestartRequired);
        return std::unexpected(RegistryRefusal::Busy);
    }
    members_[c] = MemberClass::ConstructMember;
    members_[p] = MemberClass::PlaneMember;
    members_[t] = MemberClass::TerminalMember;
    auto self = shared_from_this();
    // The lock is still held here; the moved-from temporaries are disarmed, so destroying them
    // does not call release.
    return CaptureAdmission{ConstructReservation(self, c), RecordingPlaneReservation(self, p),
                            TerminalReservation(self, t)};
}

void Registry::latch_long_running() {
    std::lock_guard lk(mu_);
    latched_ = true;
}

bool Registry::is_latched() {
    std::lock_guard lk(mu_);
    return latched_;
}

std::size_t Registry::member_count() {
    std::lock_guard lk(mu_);
    return members_.size();
}

// Can be lower than the number of quarantined members, since quarantine_in_place stores no hold.
std::size_t Registry::retained_count() {
    std::lock_guard lk(mu_);
    return retained_.size();
}

std::optional<MemberClass> Registry::class_of(OpId op) {
    std::lock_guard lk(mu_);
    auto it = members_.find(op);
    if (it == members_.end()) return std::nullopt;
    return it->second;
}

void Registry::quarantine(OpId op, RetainedHold hold, bool latch) {
    // Declared outside the locked block so that a replaced hold is destroyed after unlocking; its
    // destructors may run foreign code or reach the registry again.
    std::optional<RetainedHold> replaced;
    {
        std::lock_guard lk(mu_);
        members_[op] = MemberClass::QuarantinedMember;
        if (auto it = retained_.find(op); it != retained_.end()) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(hold);
        } else {
            retained_.emplace(op, std::move(hold));
        }
        if (latch) latched_ = true;
    }
}

// An unknown op is ignored. As in quarantine, the removed hold outlives the lock.
void Registry::release(OpId op) {
    std::optional<RetainedHold> removed;
    {
        std::lock_guard lk(mu_);
        members_.erase(op);
        if (auto it = retained_.find(op); it != retained_.end()) {
            removed.emplace(std::move(it->second));
            retained_.erase(it);
        }
    }
}

// The newest evidence replaces any earlier one, which is destroyed after unlocking. The backing is
// spent afterwards, and the id is 0 for every call.
RetainedArtifactId CaptureBacking::quarantine(std::unique_ptr<RetainedArtifactEvidence> evidence) {
    std::unique_ptr<RetainedArtifactEvidence> old;
    {
        std::lock_guard lk(holder_->mu);
        old = std::move(holder_->evidence);
        holder_->evidence = std::move(evidence);
    }
    holder_.reset();
    return 0;
}

// Always grants a slot and counts nothing; slots from one capture share its holder.
std::optional<ArtifactCleanupSlot> CaptureQuarantine::reserve_cleanup() {
    return ArtifactCleanupSlot(std::make_unique<CaptureBacking>(holder_));
}

}  // namespace tv::mic::lifecycle
