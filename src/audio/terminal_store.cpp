// The terminal store, the single commit of a terminal result with the shape it
// checks every result for, and the cleanup quarantine.
#include "audio/terminal_store.hpp"

#include <cmath>

#include "audio/capture_state.hpp"

namespace tv::audio {

namespace {
TerminalKey key_of(std::string_view id, uint64_t epoch) { return TerminalKey{std::string(id), epoch}; }
}  // namespace

// Files a result under its capture and epoch, replacing an entry already there; a result without
// an epoch has no key and is refused. Cleanup starts out as complete, so a caller whose cleanup
// still runs must follow with set_cleanup_pending.
bool TerminalStore::insert_at(SystemAudioStopResult result, std::string session_id, SteadyTime now) {
    if (!result.epoch) return false;
    TerminalKey key{result.capture_request_id, *result.epoch};
    TerminalEntry e;
    e.result = std::move(result);
    e.session_id = std::move(session_id);
    e.created_at = now;
    e.cleanup_completed_at = now;
    entries.insert_or_assign(std::move(key), std::move(e));
    return true;
}

const TerminalEntry* TerminalStore::entry(std::string_view id, uint64_t epoch) const {
    auto it = entries.find(key_of(id, epoch));
    return it == entries.end() ? nullptr : &it->second;
}

// With an epoch, the answer is that entry. Without one, a result is given only when a single
// usable entry has this id: if epochs 3 and 4 are both stored, nothing is returned. Entries marked
// restart_required are hidden either way.
std::optional<SystemAudioStopResult> TerminalStore::lookup(std::string_view id, std::optional<uint64_t> epoch) const {
    if (epoch) {
        const auto* e = entry(id, *epoch);
        if (!e || e->restart_required) return std::nullopt;
        return e->result;
    }
    const TerminalEntry* found = nullptr;
    for (const auto& [k, e] : entries) {
        if (k.capture_request_id != id || e.restart_required) continue;
        if (found) return std::nullopt;
        found = &e;
    }
    if (!found) return std::nullopt;
    return found->result;
}

bool TerminalStore::contains(std::string_view id, uint64_t epoch) const { return entry(id, epoch) != nullptr; }

// A stored entry decides alone; the stale record is consulted only when there is no entry.
bool TerminalStore::is_retired(std::string_view id, uint64_t epoch) const {
    if (const auto* e = entry(id, epoch)) return e->retired_at.has_value();
    auto it = stale.find(key_of(id, epoch));
    return it != stale.end() && it->second == StaleReason::Retired;
}

bool TerminalStore::is_restart_required(std::string_view id, uint64_t epoch) const {
    if (const auto* e = entry(id, epoch)) return e->restart_required;
    auto it = stale.find(key_of(id, epoch));
    return it != stale.end() && it->second == StaleReason::RestartRequired;
}

TerminalEntry* TerminalStore::entry(std::string_view id, uint64_t epoch) {
    auto it = entries.find(key_of(id, epoch));
    return it == entries.end() ? nullptr : &it->second;
}

// Clearing the completion time keeps prune_at from removing the entry until mark_cleanup_complete
// sets it again.
bool TerminalStore::set_cleanup_pending(std::string_view id, uint64_t epoch) {
    auto* e = entry(id, epoch);
    if (!e) return false;
    e->cleanup_completed_at.reset();
    return true;
}

bool TerminalStore::mark_cleanup_complete(std::string_view id, uint64_t epoch, SteadyTime now) {
    auto* e = entry(id, epoch);
    if (!e) return false;
    if (!e->cleanup_completed_at) e->cleanup_completed_at = now;
    return true;
}

// The entry of that capture epoch when it holds that terminal of that session.
TerminalEntry* TerminalStore::entry_of_terminal(std::string_view id, uint64_t epoch, std::string_view terminal_id,
                                                std::string_view session_id) {
    auto* e = entry(id, epoch);
    if (!e || e->result.terminal_id != terminal_id || e->session_id != session_id) return nullptr;
    return e;
}

bool TerminalStore::ack_at(std::string_view id, uint64_t epoch, std::string_view terminal_id,
                           std::string_view session_id, SteadyTime now) {
    auto* e = entry_of_terminal(id, epoch, terminal_id, session_id);
    // An entry marked restart_required can no longer be acknowledged. A repeated acknowledgement
    // succeeds and keeps the first time.
    if (!e || e->restart_required) return false;
    if (!e->acked_at) e->acked_at = now;
    return true;
}

bool TerminalStore::retire_at(std::string_view id, uint64_t epoch, std::string_view terminal_id,
                              std::string_view session_id, SteadyTime now) {
    auto* e = entry_of_terminal(id, epoch, terminal_id, session_id);
    if (!e) return false;
    // Repeating a retirement succeeds without moving the time, so the delay in prune_at still
    // counts from the first one. An entry never acknowledged cannot be retired.
    if (e->retired_at) return true;
    if (!e->acked_at) return false;
    e->retired_at = now;
    return true;
}

std::vector<PrunedKey> TerminalStore::prune_at(SteadyTime now) {
    std::vector<PrunedKey> removed;
    for (auto it = entries.begin(); it != entries.end();) {
        auto& e = it->second;
        // An unacknowledged entry must be older than its limit to be marked, while a retired one
        // is already due when its age equals the delay below.
        if (!e.acked_at && age_ms(e.created_at, now) > kUnacknowledgedLimitMs) e.restart_required = true;
        // An entry with cleanup pending stays even when it is marked or its delay has passed, so
        // that reap_quarantine can still find it.
        bool removable = (e.restart_required || (e.retired_at && age_ms(*e.retired_at, now) >= kRetiredRemovalMs)) &&
                         e.cleanup_completed_at.has_value();
        if (!removable) {
            ++it;
            continue;
        }
        // The reason outlives the entry in stale, so is_retired and is_restart_required go on
        // answering after the removal. The key is copied twice before erase, which ends this
        // iterator.
        stale.insert_or_assign(it->first, e.restart_required ? StaleReason::RestartRequired : StaleReason::Retired);
        removed.push_back(PrunedKey{it->first, e.restart_required});
        it = entries.erase(it);
    }
    return removed;
}

// Removes what is due and carries the loss of an unacknowledged result over to the gate as
// exhausted; an ordinary retirement leaves the gate alone. With a broken lock nothing is pruned.
void AudioState::prune_terminals() {
    auto gate = gate_->lock();
    if (gate.broken()) return;
    auto store = store_->lock();
    if (store.broken()) return;
    auto removed = store->prune_at(clock_->now());
    for (const auto& r : removed)
        if (r.restart_required) gate->exhausted = true;
}

// ---- the shape every committed result has ----

std::string SystemAudioStopResult::local_terminal_id_for(std::string_view capture_request_id) {
    return "local-fu:v1:" + std::string(capture_request_id);
}

namespace {

// Holds the finished record to the limits that valid_result applies while building, so a result
// made by other means meets the same numbers.
bool probe_contract(const SystemAudioStopResult& r) {
    const auto& p = r.probe;
    if (p.kind != ProbeKind::Valid) return false;
    if (p.container != "webm" || p.codec != "opus") return false;
    if (p.frames < 1 || p.frames > kMaxProbeFrames) return false;
    if (p.bytes < 1 || p.bytes > kMaxArtifactBytes || p.bytes != r.bytes_written) return false;
    if (!std::isfinite(p.duration_secs) || !(p.duration_secs > 0.0) || !(p.duration_secs <= kMaxDurationSecs))
        return false;
    return std::fabs(p.duration_secs - r.duration_secs) <= kMaxDurationDifference;
}

bool path_present(const SystemAudioStopResult& r) { return r.path && !r.path->empty(); }

// These two are not opposites: an encoder finalized with an error, or not finalized and without
// one, satisfies neither.
bool encoder_clean(const SystemAudioStopResult& r) { return r.encoder.finalized && !r.encoder.error; }
bool encoder_failed(const SystemAudioStopResult& r) { return !r.encoder.finalized && r.encoder.error; }

bool live_artifact(const SystemAudioStopResult& r) {
    return r.epoch && path_present(r) && r.duration_secs > 0.0 && r.bytes_written > 0 && encoder_clean(r) &&
           probe_contract(r);
}

// A failure carries no artifact, no valid probe and no compatibility. The first-packet field must
// be absent on Desktop and present elsewhere; each loss reason then adds its own conditions.
bool failed_unverified(const SystemAudioStopResult& r) {
    const bool mac = r.platform == CapturePlatform::Desktop;
    if (!(r.duration_secs == 0.0) || r.path || r.bytes_written != 0) return false;
    if (r.probe.kind == ProbeKind::Valid || r.compatibility != Compatibility::None) return false;
    if (mac ? r.first_packet_observed.has_value() : !r.first_packet_observed.has_value()) return false;
    if (!r.loss_reason) return false;
    const bool missing = r.probe.kind == ProbeKind::Missing;
    switch (*r.loss_reason) {
        case LossReason::InitFailed:
        case LossReason::FirstPacketTimeout:
            return missing && encoder_failed(r) && (mac || r.first_packet_observed == false);
        case LossReason::EndpointChanged:
            return r.epoch && !mac && missing && encoder_failed(r) && r.first_packet_observed == false;
        case LossReason::ShutdownTimeout:
        case LossReason::EncoderFinalizeFailed: return encoder_failed(r);
        case LossReason::ProbeFailed: return encoder_clean(r) && (mac || r.first_packet_observed == true);
        // With an epoch, Unknown is for Desktop alone and goes with any probe kind but Valid.
        // Without one, either platform may use it, but the probe must be Missing.
        case LossReason::Unknown: {
            bool with_epoch = r.epoch && mac && !r.first_packet_observed;
            bool without_epoch =
                !r.epoch && missing && (mac ? !r.first_packet_observed.has_value() : r.first_packet_observed == false);
            return (with_epoch || without_epoch) && encoder_failed(r);
        }
        // StopBeforeStart and the reasons that only Degraded accepts end here, which is why
        // failed_result rewrites the latter.
        default: return false;
    }
}

}  // namespace

// Decides from the result alone, reading no shared state. Identity and numeric ranges come first,
// then the rules of the disposition. A change to a builder must stay inside these rules, or its
// result is refused at the commit.
bool SystemAudioStopResult::validate_shape(const SystemAudioStopResult& r) {
    if (r.schema_version != 1 || r.capture_request_id.empty()) return false;
    if (r.epoch) {
        if (r.terminal_id != terminal_id_for(r.capture_request_id, *r.epoch)) return false;
        if (*r.epoch < 1 || *r.epoch > kMaxEpoch) return false;
    } else if (r.terminal_id != local_terminal_id_for(r.capture_request_id)) {
        return false;
    }
    if (std::isnan(r.duration_secs) || std::isinf(r.duration_secs) || r.duration_secs < 0.0 ||
        r.duration_secs > kMaxDurationSecs)
        return false;
    if (r.bytes_written > kMaxEpoch) return false;

    const bool mac = r.platform == CapturePlatform::Desktop;
    switch (r.disposition) {
        case Disposition::Clean:
        case Disposition::Degraded: {
            // Comparing the optional with true refuses an empty one as well as false.
            if (mac || r.compatibility != Compatibility::None || r.first_packet_observed != true) return false;
            if (!live_artifact(r)) return false;
            if (r.disposition == Disposition::Clean) return !r.loss_reason;
            if (!r.loss_reason) return false;
            switch (*r.loss_reason) {
                case LossReason::DataDiscontinuity:
                case LossReason::WorkerExited:
                case LossReason::WorkerPanic:
                case LossReason::EndpointChanged:
                case LossReason::EncoderConsumerClosed: return true;
                default: return false;
            }
        }
        case Disposition::LegacyUnverified:
            return mac && r.compatibility == Compatibility::Legacy && !r.first_packet_observed && !r.loss_reason &&
                   live_artifact(r);
        case Disposition::StoppedBeforeStart: {
            if (!r.epoch || !(r.duration_secs == 0.0) || r.path || r.bytes_written != 0) return false;
            if (!encoder_clean(r)) return false;
            if (r.probe.kind != ProbeKind::Missing && r.probe.kind != ProbeKind::Empty) return false;
            if (r.loss_reason != LossReason::StopBeforeStart) return false;
            if (mac) return r.compatibility == Compatibility::Legacy && !r.first_packet_observed;
            return r.compatibility == Compatibility::None && r.first_packet_observed == false;
        }
        case Disposition::FailedUnverified: return failed_unverified(r);
    }
    return false;
}

// ---- the commit ----

bool AudioState::commit_terminal_with_cleanup(CaptureContext context, SystemAudioStopResult result,
                                              std::unique_ptr<CleanupTask> task) {
    // The result must speak for the same capture, epoch and platform as the context. A false from
    // here or from any check below leaves the slot and the store as they were.
    if (result.capture_request_id != context.capture_request_id || !result.epoch || *result.epoch != context.epoch ||
        result.platform != context.platform)
        return false;
    // Declared outside the locked block so that the slot's old context is destroyed after the
    // locks are released.
    std::optional<CaptureContext> dropped_marker;
    SystemAudioStopResult published;
    {
        // The lock order is gate, slot, store, quarantine. reap_quarantine and prune_terminals
        // take their share of these in the same order; mixing the order could deadlock.
        auto gate = gate_->lock();
        if (gate.broken()) return false;
        // A task needs a free place: at capacity 2 with 2 held, nothing is committed and the gate
        // becomes exhausted. A result without a task skips this check.
        if (task && gate->quarantined >= gate->quarantine_capacity) {
            gate->exhausted = true;
            return false;
        }
        auto slot = slot_->lock();
        if (slot.broken()) return false;
        auto store = store_->lock();
        if (store.broken()) return false;
        auto quarantine = quarantine_->lock();
        if (quarantine.broken()) return false;
        // Only a stop still in progress may commit. The first success empties the slot, so a
        // second commit for the same epoch fails here.
        if (slot->state != SlotState::Stopping || !slot->context ||
            !slot->context->matches(context.capture_request_id, context.epoch))
            return false;
        if (store->contains(context.capture_request_id, context.epoch)) return false;
        // The last check, made before anything is stored; no later step returns false.
        if (!SystemAudioStopResult::validate_shape(result)) return false;
        published = result;
        store->insert_at(std::move(result), context.session_id, clock_->now());
        if (task) {
            // Takes back the completion time that insert_at has just set; reap_quarantine sets it
            // again once the task is complete.
            store->set_cleanup_pending(context.capture_request_id, context.epoch);
            ++gate->quarantined;
            if (gate->quarantined >= gate->quarantine_capacity) gate->exhausted = true;
            quarantine->push_back(
                QuarantineEntry{context.capture_request_id, context.session_id, context.epoch, std::move(task)});
        }
        dropped_marker = std::move(slot->context);
        // A moved-from optional still counts as holding a value, so it needs the reset to become
        // empty.
        slot->context.reset();
        slot->state = SlotState::Empty;
    }
    // Published once the store holds the result and the locks are free, so a woken waiter can look
    // it up without being held up by this commit.
    context.terminal_latch->publish(std::move(published));
    return true;
}

// Sorts the quarantine under the locks into tasks that are complete and tasks to keep, then joins
// the complete ones. The keys returned are those whose cleanup ended in this call; a broken lock
// gives an empty list.
std::vector<TerminalKey> AudioState::reap_quarantine() {
    std::vector<TerminalKey> reaped;
    std::vector<std::unique_ptr<CleanupTask>> finished;
    {
        auto gate = gate_->lock();
        if (gate.broken()) return {};
        auto store = store_->lock();
        if (store.broken()) return {};
        auto quarantine = quarantine_->lock();
        if (quarantine.broken()) return {};
        CleanupQuarantine kept;
        for (auto& entry : *quarantine) {
            bool complete = false;
            {
                auto phase = entry.task->phase_mutex().lock();
                // A broken phase lock counts as unfinished, so the entry stays in the quarantine.
                complete = !phase.broken() && *phase == CleanupPhaseValue::Complete;
            }
            if (!complete) {
                kept.push_back(std::move(entry));
                continue;
            }
            store->mark_cleanup_complete(entry.capture_request_id, entry.epoch, clock_->now());
            // Gives the place back without going below zero; the exhausted flag is left as it is.
            if (gate->quarantined > 0) --gate->quarantined;
            reaped.push_back(TerminalKey{entry.capture_request_id, entry.epoch});
            finished.push_back(std::move(entry.task));
        }
        *quarantine = std::move(kept);
    }
    // Joined outside the block, so that waiting for a thread does not hold up the users of the
    // gate and the store.
    for (auto& t : finished) CleanupTask::join(std::move(t));
    // Takes the gate and store locks itself, so it has to follow the block. Entries whose cleanup
    // was just marked complete may now be removable.
    prune_terminals();
    return reaped;
}

namespace {

// Changes one entry of the store under the gate, after the store was pruned;
// false when the gate or the store is broken.
template <class Change>
bool change_entry(AudioState& state, Change change) {
    // Runs before the locks are taken, because it takes the same ones. Pruning first also settles
    // lateness: an entry over its limit is marked or removed before the change sees it, so a late
    // acknowledgement returns false.
    state.prune_terminals();
    auto gate = state.gate().lock();
    if (gate.broken()) return false;
    auto store = state.store().lock();
    if (store.broken()) return false;
    return change(*store, state.clock().now());
}

}  // namespace

bool AudioState::ack_terminal(std::string_view id, uint64_t epoch, std::string_view terminal_id,
                              std::string_view session_id) {
    return change_entry(*this, [&](TerminalStore& store, SteadyTime now) {
        return store.ack_at(id, epoch, terminal_id, session_id, now);
    });
}

// Also false when the terminal was not acknowledged before, or when the terminal or session
// identifier differs from the stored one.
bool AudioState::retire_terminal(std::string_view id, uint64_t epoch, std::string_view terminal_id,
                                 std::string_view session_id) {
    return change_entry(*this, [&](TerminalStore& store, SteadyTime now) {
        return store.retire_at(id, epoch, terminal_id, session_id, now);
    });
}

}  // namespace tv::audio
