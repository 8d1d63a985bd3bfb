// Resolution records, stop and cancel requests, and the terminal work that
// ends every recording with exactly one resolution.
#include <chrono>

#include "mic/adapters.hpp"
#include "mic/lifecycle_session.hpp"
#include "platform/caught_failure.hpp"
#include "platform/memory.hpp"

namespace tv::mic::lifecycle {

namespace {
// The limit is inclusive and applies to the encoder's timeline. A recording one sample longer is
// not deleted; it resolves as Unverified instead of Kept.
constexpr std::uint64_t kMaxKeptSamples = 518'400'000;  // three hours at 48 kHz
}

// The initializer is positional, so it must follow the field order of StopSummary.
// timeline_samples and bytes have the same type there, and swapping them would still compile.
StopSummary StopSummary::from_stop_result(const encoder::StopResult& r) {
    return StopSummary{r.stats, r.path, r.error, r.timeline_samples, r.bytes, r.truncated};
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): a publish takes the permit over; the callers hand theirs in
void ResolvedCell::publish(PublishPermit, TerminalResolution resolution) {
    std::lock_guard lk(mu_);
    // The first resolution wins and a later one is dropped silently, so readers never see a
    // published result change.
    if (!resolution_) resolution_ = std::move(resolution);
}

// Returns a copy made under the lock, so the caller can examine it without holding anything;
// nullopt means nothing has been published yet.
std::optional<TerminalResolution> ResolvedCell::get() {
    std::lock_guard lk(mu_);
    return resolution_;
}

bool ResolvedCell::is_resolved() {
    std::lock_guard lk(mu_);
    return resolution_.has_value();
}

// Finds or creates the authority of a label, so the result is never null. It takes sessions_mu
// itself: callers must not already hold that lock.
std::shared_ptr<SessionAuthority> Ctx::session_authority(const SessionId& key) {
    std::lock_guard lk(sessions_mu);
    auto& slot = sessions[key];
    if (!slot) slot = std::make_shared<SessionAuthority>(key);
    return slot;
}

namespace {

// The terminal work of one recording; publishes exactly once (at the end of
// run, or when dropped without having published).
class TerminalWorker {
public:
    std::string label;
    // Path remembered at the start of run, because the finalizer has been moved away or destroyed
    // by the time most failure branches need to name the file.
    std::optional<std::string> last_path;
    // Engaged until the resolution is published. The destructor reads an empty permit as "already
    // published".
    std::optional<PublishPermit> permit;
    std::shared_ptr<Ctx> ctx;
    std::shared_ptr<DispositionState> disposition;
    std::shared_ptr<ResolvedCell> cell;
    OpId op = 0;
    std::uint64_t epoch = 0;
    std::unique_ptr<DrainSource> drain;
    std::unique_ptr<Finalizer> finalizer;
    // The registry's reservation for this work. It ends either in quarantine together with the
    // parts still in use, or released once the resolution is out.
    std::optional<TerminalReservation> membership;

    TerminalWorker() = default;
    // Declaring this also rules out copying. The destructor may publish, so exactly one object may
    // ever stand for a recording; owners hold it in place or through a unique_ptr.
    TerminalWorker(TerminalWorker&&) = delete;
    ~TerminalWorker();
    void run();

private:
    // Evidence for branches where the finalizer gave no answer: the remembered path if there was
    // one, otherwise Unknown without text.
    ArtifactEvidence last_evidence() const {
        if (last_path) return evidence::Path{*last_path};
        return evidence::Unknown{};
    }
    void publish_and_settle(TerminalResolution r);
};

// Publishes the resolution and decides what becomes of the remaining parts, according to its
// disposal. The permit must still be engaged, since it is dereferenced without a check.
void TerminalWorker::publish_and_settle(TerminalResolution r) {
    auto p = std::move(permit);
    // Moving out of an optional leaves it engaged, so the explicit resets are what tell the
    // destructor that there is nothing left to publish.
    permit.reset();
    auto m = std::move(membership);
    membership.reset();
    if (r.disposal == Disposal::InFlightTask) {
        // The parts may still be in use, so they are kept in quarantine rather than destroyed.
        // This happens before the publish: whoever sees the resolution finds them already held.
        RetainedHold hold;
        hold.finalizer = std::move(finalizer);
        hold.drain = std::move(drain);
        if (m) ReservedSlot::into_quarantine(std::move(*m), std::move(hold));
        cell->publish(std::move(*p), std::move(r));
    } else {
        cell->publish(std::move(*p), std::move(r));
        // Here the order is reversed: the reservation is released only after the resolution can be
        // read.
        m.reset();
    }
}

void TerminalWorker::run() {
    // If this throws, the permit is still engaged and the destructor publishes in place of run.
    if (finalizer) last_path = finalizer->canonical_path();

    // A worker without a drain counts as drained, but its integrity stays empty, and that alone
    // prevents a Kept result further down.
    bool drained = true;
    std::optional<BridgeIntegrity> integrity;
    if (drain) {
        // The stream's shutdown hands on what its callbacks still held back (the
        // last short buffer, the resampler's tail): seal the bridge only once that
        // shutdown is over, or the recording's last moments never reach the file.
        // A shutdown that hangs is waited for no longer than its join deadline.
        (void)ctx->coordinator->wait_disposal_over(epoch, ctx->timings.join_deadline_ms);
        drain->seal();
        drained = drain->wait_drained(ctx->timings.drain_wait_ms);
        // The counters are read only after a complete drain; before that, samples could still be
        // on their way to the encoder.
        if (drained) integrity = drain->integrity();
    }

    bool cancel = false;
    {
        // The point of no return for a cancel. Reading the request and marking the decision happen
        // under one lock, so a cancel either arrives before and is honoured, or finds
        // decision_taken set and is told so. Doing this after the drain wait keeps cancelling
        // possible throughout that wait.
        std::lock_guard lk(disposition->mu);
        cancel = disposition->cancel_requested;
        disposition->decision_taken = true;
    }

    TerminalResolution r;
    r.integrity = integrity;
    r.label = label;
    r.op = op;
    r.epoch = epoch;
    r.cancel_seen = cancel ? 1 : 0;
    r.kind = ResolutionKind::Unverified;

    if (!drained) {
        // When the lease already went back to idle the wedge changes nothing, so
        // the registry is latched as well: no new start until restart.
        ctx->coordinator->wedge(epoch, "drain unverified");
        // This branch precedes the cancel check: while the bridge is not drained neither finish
        // nor abort is called. A requested cancel then shows up only as cancel_seen 1 on an
        // Unverified resolution.
        ctx->registry->latch_long_running();
        r.evidence = last_evidence();
        r.disposal = Disposal::InFlightTask;
    } else if (!finalizer) {
        // Reached when the attach side handed over no plane, or one without a finalizer. The kind
        // stays at the Unverified set above.
        r.evidence = evidence::NoArtifact{};
        r.disposal = Disposal::Settled;
    } else if (!cancel) {
        std::optional<std::string> canonical;
        std::optional<ArtifactIdentity> identity;
        bool asked = true;
        try {
            // Both answers are needed after finish, when the finalizer no longer exists. If either
            // call throws, the finalizer has not been moved yet, so the InFlightTask disposal can
            // put it in quarantine whole.
            canonical = finalizer->canonical_path();
            identity = finalizer->artifact_identity();
        } catch (...) {
            platform::report_caught_failure("microphone artifact identity");
            asked = false;
        }
        if (!asked) {
            r.evidence = last_evidence();
            r.disposal = Disposal::InFlightTask;
        } else {
            // Declared before fin and alive to the end of the branch, so finish, the finalizer's
            // destruction and the check in the store all run while registered with the watchdog.
            auto guard = ctx->watchdog->register_finalizer();
            auto fin = std::move(finalizer);
            std::optional<StopSummary> summary;
            try {
                summary = fin->finish();
            } catch (...) {
                platform::report_caught_failure("microphone encoder finish");
            }
            fin.reset();
            // Empty only when finish threw. The finalizer is already gone, so there is nothing to
            // quarantine and just the path is reported.
            if (!summary) {
                r.evidence = last_evidence();
                r.disposal = Disposal::MetadataOnly;
            } else {
                // The path reported by the encoder takes precedence over the one asked for before
                // finish; with neither, the location is Unknown.
                if (summary->path) r.evidence = evidence::Path{*summary->path};
                else if (canonical) r.evidence = evidence::Path{*canonical};
                else r.evidence = evidence::Unknown{};
                // Kept needs every condition to hold. With 96,000 samples forwarded, a timeline of
                // 96,000 passes, while 96,001 claims more audio than the bridge delivered and 0 is
                // an empty recording; both become Unverified. The store is asked last, after
                // identity is known to be set and only if the cheaper tests passed.
                const bool keep = integrity && !summary->error && summary->timeline_samples >= 1 &&
                                  summary->timeline_samples <= kMaxKeptSamples &&
                                  summary->timeline_samples <= integrity->forwarded_samples && identity &&
                                  ctx->store->verify_present(*identity).has_value();
                r.kind = keep ? ResolutionKind::Kept : ResolutionKind::Unverified;
                r.disposal = keep ? Disposal::Settled : Disposal::MetadataOnly;
                // The report is attached even when the recording is not kept, so its error can
                // still be read. It is moved last because the lines above use it.
                r.encoder_report = std::move(summary);
            }
        }
    } else {
        auto guard = ctx->watchdog->register_finalizer();
        auto fin = std::move(finalizer);
        // Two levels tell three outcomes apart: outer empty means abort threw, inner empty means
        // it returned without naming an artifact, and a full value identifies the file to delete.
        std::optional<std::optional<ArtifactIdentity>> aborted;
        try {
            aborted = fin->abort();
        } catch (...) {
            platform::report_caught_failure("microphone encoder abort");
        }
        fin.reset();
        if (!aborted) {
            r.evidence = last_evidence();
            r.disposal = Disposal::MetadataOnly;
        } else if (!*aborted) {
            r.evidence = evidence::Unknown{};
            r.disposal = Disposal::MetadataOnly;
        } else if (ctx->store->delete_and_verify_absent(**aborted)) {
            // Set only after the store has confirmed that the file is absent; request_cancel then
            // answers AlreadyDeleted.
            r.kind = ResolutionKind::Deleted;
            r.evidence = evidence::NoArtifact{};
            r.deletion_verified = true;
            r.disposal = Disposal::Settled;
        } else {
            // The file may still exist, so the evidence names it and the kind stays Unverified
            // although a cancel was seen.
            r.evidence = evidence::Path{adapters::path_text_lossy((*aborted)->canonical_path)};
            r.disposal = Disposal::MetadataOnly;
        }
    }
    publish_and_settle(std::move(r));
    // The recording's encoder and buffers are gone; after the answer, so it waits for nothing.
    platform::release_free_memory();
}

// Covers a worker whose job never started and one whose run threw before publishing, so that the
// recording still gets its resolution.
TerminalWorker::~TerminalWorker() {
    if (!permit || !membership || !cell) return;  // published already; a remaining membership releases itself
    // Stays 2, unknown, unless run got as far as its decision; before that point a request could
    // have been recorded without anything acting on it.
    std::uint8_t cancel_seen = 2;
    if (disposition) {
        std::lock_guard lk(disposition->mu);
        if (disposition->decision_taken) cancel_seen = disposition->cancel_requested ? 1 : 0;
    }
    TerminalResolution r;
    r.evidence = last_evidence();
    r.label = label;
    r.op = op;
    r.epoch = epoch;
    r.cancel_seen = cancel_seen;
    // If a drain or finalizer is still held, its state is uncertain and it goes to quarantine;
    // with neither, only the record remains.
    r.disposal = (!drain && !finalizer) ? Disposal::MetadataOnly : Disposal::InFlightTask;
    r.kind = ResolutionKind::Unverified;
    // An exception leaving a destructor would end the process.
    try {
        publish_and_settle(std::move(r));
    } catch (...) {
        platform::report_caught_failure("microphone terminal release");
    }
}

// Grants terminal work to the first caller for a session and nullopt to later ones. Locks are
// taken in the order sessions_mu, active_mu, disposition mutex; request_cancel takes the first two
// in the same order, which any new code must follow.
std::optional<std::pair<PublishPermit, TerminalReservation>> claim_capture_terminal(
    const std::shared_ptr<Ctx>& ctx, const std::shared_ptr<SessionAuthority>& authority,
    const std::shared_ptr<DispositionState>& disposition, TerminalReservation reservation) {
    std::lock_guard lk(ctx->sessions_mu);
    if (authority->terminal_claimed.exchange(true)) return std::nullopt;  // the reservation is released
    {
        std::lock_guard alk(authority->active_mu);
        authority->active = ActiveTerminalOp{disposition, reservation.op()};
        // Carries over a cancel that arrived during construction. Both sides hold active_mu, so a
        // request either left this flag or finds the active op.
        if (authority->cancel_before_claim) {
            std::lock_guard dlk(disposition->mu);
            disposition->cancel_requested = true;
        }
    }
    return std::pair{PublishPermit{authority->cell->label()}, std::move(reservation)};
}

struct PendingTerminal {
    std::string label;
    std::shared_ptr<DispositionState> disposition;
    std::shared_ptr<AttachOp> attach_op;
    TerminalReservation reservation;
    PublishPermit permit;
    std::shared_ptr<ResolvedCell> cell;
};

// Shared by the waiter job and the code that spawns it. Whoever calls take first owns the content,
// so a failed spawn loses neither permit nor reservation.
struct PendingSlot {
    std::mutex mu;
    std::optional<PendingTerminal> content;
    std::optional<PendingTerminal> take() {
        std::lock_guard lk(mu);
        std::optional<PendingTerminal> out(std::move(content));
        content.reset();
        return out;
    }
};

// Waits for the attach side to fill plane_cell, then does the terminal work on its own thread. The
// wait has no upper limit; passing the deadline changes only how the reservation is registered.
void run_capture_waiter(const std::shared_ptr<PendingSlot>& slot, const std::shared_ptr<Ctx>& ctx,
                        std::uint64_t quarantine_ms, std::uint64_t slice_ms, std::uint64_t epoch) {
    auto pending = slot->take();
    if (!pending) return;
    const std::uint64_t qdeadline = saturating_add(platform::now_millis(*ctx->clock), quarantine_ms);
    bool quarantined = false;
    // Waiting in short slices lets the loop look at the clock between them.
    while (!pending->attach_op->plane_cell.wait_filled(slice_ms)) {
        if (!quarantined && platform::now_millis(*ctx->clock) >= qdeadline) {
            ReservedSlot::quarantine_in_place(*ctx->registry, pending->reservation.op());
            quarantined = true;
        }
    }
    TerminalWorker w;
    // TerminalAbandoned leaves drain and finalizer empty, and run then takes its branch without an
    // artifact.
    if (auto outcome = pending->attach_op->plane_cell.take()) {
        if (auto* ret = std::get_if<plane_outcome::PlaneReturned>(&*outcome)) {
            w.drain = std::move(ret->pending.plane.drain);
            w.finalizer = std::move(ret->pending.plane.finalizer);
        }
    }
    // Releases the plane's own reservation; from here on the terminal reservation covers the
    // plane.
    pending->attach_op->take_s2().reset();
    w.label = pending->label;
    w.permit = std::move(pending->permit);
    w.ctx = ctx;
    w.disposition = pending->disposition;
    w.cell = pending->cell;
    // Must be read before the reservation is moved into membership below.
    w.op = pending->reservation.op();
    w.epoch = epoch;
    w.membership.emplace(std::move(pending->reservation));
    w.run();
}

}  // namespace

// Takes one of two routes: with the plane attached, a worker starts on it at once; without it, a
// waiter is spawned that first waits for the attach to finish.
void retire_capture_recording(const std::shared_ptr<Ctx>& ctx, const std::shared_ptr<SessionAuthority>& authority,
                              std::uint64_t epoch, InstalledRecording recording) {
    // Announced before the producer is dropped, so the bridge already knows the close is intended
    // when its producer disappears.
    if (recording.bridge) recording.bridge->set_close_expected();
    recording.producer.reset();
    const std::string label = authority->cell->label();
    auto disposition = std::make_shared<DispositionState>();

    if (recording.plane) {
        auto plane = std::move(*recording.plane);
        recording.plane.reset();
        if (recording.attach_op) recording.attach_op->take_s2().reset();
        auto claim = claim_capture_terminal(ctx, authority, disposition, std::move(recording.terminal));
        if (!claim) return;
        // Held by pointer because the worker cannot be moved, while the job has to take ownership
        // of it.
        auto worker = std::make_unique<TerminalWorker>();
        worker->label = label;
        worker->permit = std::move(claim->first);
        worker->ctx = ctx;
        worker->disposition = disposition;
        worker->cell = authority->cell;
        worker->op = claim->second.op();
        worker->epoch = epoch;
        worker->drain = std::move(plane.drain);
        worker->finalizer = std::move(plane.finalizer);
        worker->membership.emplace(std::move(claim->second));
        // An unstarted worker is dropped with the job, which publishes for it.
        (void)ctx->spawner->spawn("mic-terminal-worker", [worker = std::move(worker)]() mutable {
            try {
                worker->run();
            } catch (...) {
                platform::report_caught_failure("mic-terminal-worker");
            }
            // Destroys the worker inside the job, so if run threw, the destructor's publish
            // happens here and not whenever the spawner lets go of the closure.
            worker.reset();
        });
        return;
    }

    auto op = recording.attach_op;
    op->resolved.store(true);
    auto claim = claim_capture_terminal(ctx, authority, disposition, std::move(recording.terminal));
    if (!claim) return;
    auto slot = std::make_shared<PendingSlot>();
    slot->content.emplace(
        PendingTerminal{label, disposition, op, std::move(claim->second), std::move(claim->first), authority->cell});
    // The time allowed for a late plane before its reservation is quarantined: for example 5,000
    // ms and 2,000 ms give 7,000 ms. Saturation keeps huge settings from wrapping to a short wait.
    const std::uint64_t quarantine_ms =
        saturating_add(ctx->timings.build_deadline_ms, ctx->timings.heartbeat_max_age_ms);
    // Clamps the slice to 1 to 25 ms: a tick of 0 becomes 1, which avoids a busy loop, 10 stays
    // 10, and 100 becomes 25.
    const std::uint64_t slice_ms =
        std::min<std::uint64_t>(std::max<std::uint64_t>(ctx->timings.watchdog_tick_ms, 1), 25);
    auto handle = ctx->spawner->spawn("mic-capture-waiter", [slot, ctx, quarantine_ms, slice_ms, epoch]() {
        try {
            run_capture_waiter(slot, ctx, quarantine_ms, slice_ms, epoch);
        } catch (...) {
            platform::report_caught_failure("mic-capture-waiter");
        }
    });
    if (handle) return;

    // No waiter could be started, so nothing would ever wait for the plane; the resolution is
    // published right away as Unverified.
    if (auto pending = slot->take()) {
        TerminalResolution r;
        r.evidence = evidence::Unknown{};
        r.label = pending->label;
        r.op = pending->reservation.op();
        r.epoch = epoch;
        r.cancel_seen = 0;
        r.disposal = Disposal::Settled;
        r.kind = ResolutionKind::Unverified;
        pending->cell->publish(std::move(pending->permit), std::move(r));
        { auto released = std::move(pending->reservation); }
    }
    auto back = op->plane_cell.fill(plane_outcome::TerminalAbandoned{});
    if (!back) return;
    if (auto* ret = std::get_if<plane_outcome::PlaneReturned>(&*back)) {
        if (ret->pending.shared) ret->pending.shared->set_close_expected();
        auto res = op->take_s2();
        if (res) {
            RetainedHold hold;
            hold.finalizer = std::move(ret->pending.plane.finalizer);
            hold.drain = std::move(ret->pending.plane.drain);
            ReservedSlot::into_quarantine_latched(std::move(*res), std::move(hold));
        }
    } else {
        op->take_s2().reset();
    }
}

void retire_installed_live(const std::shared_ptr<Ctx>& ctx, const std::shared_ptr<SessionAuthority>& authority,
                           InstalledLiveState state) {
    // The stream's disposal is handed off before the recording's terminal work, because that work
    // waits for the disposal of this epoch to be over before it seals the bridge.
    auto disposal = reclass_to_disposal(std::move(state.reservation));
    spawn_stream_disposal(ctx, std::move(disposal), state.epoch, std::move(state.stream));
    state.permit.reset();  // reports "never created" if still held
    if (state.recording) {
        auto rec = std::move(*state.recording);
        state.recording.reset();
        retire_capture_recording(ctx, authority, state.epoch, std::move(rec));
    }
}

void resolve_stopped_construction(const std::shared_ptr<Ctx>& ctx, const std::string& label,
                                  bool artifact_setup_failed) {
    auto authority = ctx->session_authority(label);
    auto disposition = std::make_shared<DispositionState>();
    bool cancel = false;
    {
        std::lock_guard lk(ctx->sessions_mu);
        // The claim and the registration of the active op share the locks used by request_cancel,
        // so a cancel is either picked up here or finds the op below.
        if (authority->terminal_claimed.exchange(true)) return;
        std::lock_guard alk(authority->active_mu);
        cancel = authority->cancel_before_claim;
        // Written without the disposition's own lock, since no other thread can reach it until it
        // is stored in active.
        disposition->decision_taken = true;
        disposition->cancel_requested = cancel;
        authority->active = ActiveTerminalOp{disposition, 0};
    }
    TerminalResolution r;
    r.label = label;
    r.cancel_seen = cancel ? 1 : 0;
    if (artifact_setup_failed) {
        // The artifact's creation or its bridge failed: nothing proves what is on disk.
        r.evidence = evidence::Unknown{};
        r.disposal = Disposal::MetadataOnly;
        r.kind = ResolutionKind::Unverified;
    } else {
        // The construction never reached the artifact's creation.
        r.evidence = evidence::NoArtifact{};
        // Nothing was ever on disk, so absence counts as verified and a later cancel is answered
        // with AlreadyDeleted.
        r.deletion_verified = true;
        r.disposal = Disposal::Settled;
        r.kind = ResolutionKind::NothingCreated;
    }
    authority->cell->publish(PublishPermit{label}, std::move(r));
}

// Leaves the session Stopped and retires whatever was installed. A second call finds Stopped and
// retires nothing.
void stop_session(const std::shared_ptr<Ctx>& ctx, const std::string& label) {
    auto authority = ctx->session_authority(label);
    InstallPhase taken = phase::Stopped{};
    {
        std::lock_guard lk(authority->phase_mu);
        if (auto* c = std::get_if<phase::Constructing>(&authority->phase)) c->cancel->store(true);
        if (auto* i = std::get_if<phase::Installed>(&authority->phase); i && i->state.recording)
            if (i->state.recording->bridge) i->state.recording->bridge->set_close_expected();
        taken = std::move(authority->phase);
        // A moved-from variant still holds its old alternative, so without this the phase would
        // keep claiming to be Installed with an emptied state.
        authority->phase.emplace<phase::Stopped>();
    }
    // Runs after phase_mu is released, because retiring spawns jobs and takes the session locks.
    if (auto* i = std::get_if<phase::Installed>(&taken)) retire_installed_live(ctx, authority, std::move(i->state));
}

// Records a cancel where that is still possible and reports how far the recording has got.
// DeletionPending means only that the request was accepted; the cell tells the final result.
CancelAck request_cancel(const std::shared_ptr<Ctx>& ctx, const std::string& label, bool construction_pending) {
    std::shared_ptr<ResolvedCell> cell;
    std::shared_ptr<DispositionState> disposition;
    {
        std::lock_guard lk(ctx->sessions_mu);
        // Uses find so that cancelling an unknown label does not create a session for it.
        auto it = ctx->sessions.find(label);
        if (it == ctx->sessions.end()) return cancel_ack::FailedToSchedule{"unknown session"};
        cell = it->second->cell;
        std::lock_guard alk(it->second->active_mu);
        if (!it->second->active) {
            if (!construction_pending) return cancel_ack::FailedToSchedule{"session has no active terminal op"};
            // The claim reads this under the same locks: whatever the construction
            // hands to terminal work later is deleted, and one that hands over
            // nothing resolves as never created.
            it->second->cancel_before_claim = true;
            return cancel_ack::DeletionPending{};
        }
        // Copied so the disposition stays alive and can be locked after the session locks are
        // released.
        disposition = it->second->active->disposition;
    }
    auto answer_resolved = [](const TerminalResolution& r) -> CancelAck {
        if (r.is_deletion_kind() && r.deletion_verified) return cancel_ack::AlreadyDeleted{};
        // Passes on whether the worker saw a cancel: 1 means it did and the deletion still could
        // not be verified.
        return cancel_ack::TooLateToDelete{r.cancel_seen};
    };
    if (auto r = cell->get()) return answer_resolved(*r);
    CancelAck candidate = cancel_ack::DeletionPending{};
    {
        std::lock_guard lk(disposition->mu);
        // Before the decision the request is recorded. After it, an earlier recorded request makes
        // this repeat DeletionPending as well, and only a decision taken without one is too late.
        if (!disposition->decision_taken) disposition->cancel_requested = true;
        else if (!disposition->cancel_requested) candidate = cancel_ack::TooLateToDelete{0};
    }
    // Asked again because the worker may have published since the first look; a final answer
    // replaces the provisional one.
    if (auto r = cell->get()) return answer_resolved(*r);
    return candidate;
}

}  // namespace tv::mic::lifecycle
