// Construction of a recording or of the level monitor: gate, admission, lease,
// build under the build deadline, commit, install, artifact and encoder, PCM
// bridge, and the hand-over of the recording plane to its attach.
#include "mic/lifecycle_session.hpp"
#include "platform/caught_failure.hpp"

namespace tv::mic::lifecycle {

// The code byte comes from one of two enums whose numeric values may coincide, so from_lease has
// to pick the enum before the comparison. The construct functions below set it to false for a
// registry refusal and to true for a lease refusal.
bool Refusal::restart_required() const {
    return from_lease ? code == static_cast<std::uint8_t>(LeaseError::Wedged)
                      : code == static_cast<std::uint8_t>(RegistryRefusal::RestartRequired);
}

// ---- the attach op ----

std::optional<RecordingPlaneReservation> AttachOp::take_s2() {
    std::lock_guard lk(reservation_mu);
    std::optional<RecordingPlaneReservation> out(std::move(reservation_));
    // Moving from an optional leaves it engaged with a moved-from value. Without the reset a
    // second caller would receive an empty shell; with it the first caller gets the reservation
    // and later ones get nullopt.
    reservation_.reset();
    return out;
}

// ---- installed handle ----

InstalledLive::~InstalledLive() {
    // A handle without an authority has no session to retire.
    if (!authority_) return;
    InstallPhase taken = phase::Stopped{};
    {
        std::lock_guard lk(authority_->phase_mu);
        // The bridge is told to expect the close while the phase is still locked and before the
        // state moves out, so the mark is in place when retirement begins.
        if (auto* i = std::get_if<phase::Installed>(&authority_->phase); i && i->state.recording)
            if (i->state.recording->bridge) i->state.recording->bridge->set_close_expected();
        // The state is moved to a local and the phase becomes Stopped under one lock, so no other
        // thread sees a half-moved state. Retirement then runs after phase_mu is released.
        taken = std::move(authority_->phase);
        authority_->phase.emplace<phase::Stopped>();
    }
    if (auto* i = std::get_if<phase::Installed>(&taken)) {
        // Destructors are noexcept by default, so an exception leaving this one would terminate
        // the process. It is reported instead.
        try {
            retire_installed_live(ctx_, authority_, std::move(i->state));
        } catch (...) {
            platform::report_caught_failure("microphone recording release");
        }
    }
}

// Hands the producer out once. The result is nullopt when the session is no longer installed, has
// no recording yet, or has already given its producer away.
std::optional<PcmProducer> InstalledLive::take_producer() {
    std::lock_guard lk(authority_->phase_mu);
    auto* i = std::get_if<phase::Installed>(&authority_->phase);
    if (!i || !i->state.recording || !i->state.recording->producer) return std::nullopt;
    std::optional<PcmProducer> out(std::move(i->state.recording->producer));
    i->state.recording->producer.reset();
    return out;
}

// The return value is inverted from what one might expect: nullopt means the recording was
// installed, while a value is the caller's own recording coming back because the session was
// stopped or already has one. The caller must then retire it, as construct_capture_session does.
std::optional<InstalledRecording> InstalledLive::install_recording(InstalledRecording rec) {
    std::lock_guard lk(authority_->phase_mu);
    auto* i = std::get_if<phase::Installed>(&authority_->phase);
    if (!i || i->state.recording) return rec;
    i->state.recording.emplace(std::move(rec));
    return std::nullopt;
}

// One-shot like take_producer. A nullopt right after installation tells construct_capture_session
// that the session was stopped in between.
std::optional<ArtifactCreationPermit> InstalledLive::take_artifact_permit() {
    std::lock_guard lk(authority_->phase_mu);
    auto* i = std::get_if<phase::Installed>(&authority_->phase);
    if (!i || !i->state.permit) return std::nullopt;
    std::optional<ArtifactCreationPermit> out(std::move(i->state.permit));
    i->state.permit.reset();
    return out;
}

namespace {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Only an Idle session passes. One that is constructing, installed or stopped gets nullopt, so two
// starts with the same label cannot both go on to build.
std::optional<std::pair<std::shared_ptr<SessionAuthority>, CancelFlag>> open_construct_gate(
    const std::shared_ptr<Ctx>& ctx, const std::string& label) {
    auto authority = ctx->session_authority(label);
    std::lock_guard lk(authority->phase_mu);
    if (!std::holds_alternative<phase::Idle>(authority->phase)) return std::nullopt;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The phase and the caller share one flag. Whoever finds the session in Constructing can set
    // it, and run_construct polls it between its steps.
    authority->phase = phase::Constructing{flag};
    return std::pair{authority, flag};
}

// True when the session was stopped in the meantime.
bool abandon_construct_gate(const std::shared_ptr<SessionAuthority>& authority) {
    std::lock_guard lk(authority->phase_mu);
    if (std::holds_alternative<phase::Stopped>(authority->phase)) return true;
    // Only Constructing goes back to Idle, which lets a later start through the gate. Stopped is
    // left alone and reported, because the callers turn it into Superseded.
    if (std::holds_alternative<phase::Constructing>(authority->phase)) authority->phase = phase::Idle{};
    return false;
}

// A committed stream not yet installed; dropping it hands the stream to disposal.
class LiveConstruction {
public:
    LiveConstruction(std::uint64_t g, std::shared_ptr<Ctx> ctx, LiveResources r)
        : epoch_(g), ctx_(std::move(ctx)), resources_(std::move(r)) {}
    LiveConstruction(LiveConstruction&& o) noexcept
        : epoch_(o.epoch_), ctx_(std::move(o.ctx_)), resources_(std::move(o.resources_)) {
        // A moved-from optional still counts as engaged, so without this reset the source's
        // destructor would hand an emptied stream to disposal.
        o.resources_.reset();
    }
    ~LiveConstruction() { dispose(); }
    void dispose() {
        if (resources_) {
            // The resources leave the member before the transfer, so a second dispose, for
            // instance from the destructor, finds nothing to do.
            auto r = std::move(*resources_);
            resources_.reset();
            transfer_uninstalled(ctx_, std::move(r));
        }
    }
    // Moves the stream into the session's phase and returns the handle that owns it from then on.
    // It may be called once, with resources still present, because they are dereferenced
    // unchecked. An Installed or Stopped session refuses, and the stream then goes to disposal.
    std::optional<InstalledLive> install(const std::string& label) {
        auto authority = ctx_->session_authority(label);
        std::optional<LiveResources> refused;
        {
            std::lock_guard lk(authority->phase_mu);
            auto r = std::move(*resources_);
            resources_.reset();
            if (std::holds_alternative<phase::Installed>(authority->phase) ||
                std::holds_alternative<phase::Stopped>(authority->phase)) {
                refused.emplace(std::move(r));
            } else {
                InstalledLiveState st{std::move(r.permit), std::nullopt, std::move(r.stream), std::move(r.reservation),
                                      epoch_};
                authority->phase.emplace<phase::Installed>(phase::Installed{std::move(st)});
            }
        }
        // The refused resources are handed over only after the lock's scope has ended, so the
        // transfer does not run under phase_mu.
        if (refused) {
            transfer_uninstalled(ctx_, std::move(*refused));
            return std::nullopt;
        }
        return InstalledLive(ctx_, authority, epoch_);
    }

private:
    std::uint64_t epoch_;
    std::shared_ptr<Ctx> ctx_;
    std::optional<LiveResources> resources_;
};

// Builds the native stream under the lease generation g and returns it only if it was committed
// and not cancelled. Each early exit settles the generation with the coordinator or a disposal
// path. Exits before a LiveConstruction exists also record that no artifact was created, since the
// creation permit is not made until then.
std::optional<LiveConstruction> run_construct(const std::shared_ptr<Ctx>& ctx, ConstructReservation reservation,
                                              bool capture, std::uint64_t g, Hardware& hardware,
                                              const CancelFlag& cancel,
                                              const std::shared_ptr<SessionConstruction>& record) {
    // Cancelled before the hardware was touched, so the generation is disposed of without an error
    // message.
    if (cancel->load()) {
        ctx->coordinator->dispose_construct(g, std::nullopt);
        record->deposit_never_created();
        return std::nullopt;
    }
    // The deadline is registered before the build, so a driver call that hangs is covered. The
    // addition saturates: at time 10,000 with a limit of 5,000 ms the deadline is 15,000, while a
    // huge limit gives the largest value instead of wrapping into the past.
    ctx->watchdog->register_deadline(g, WatchdogKind::Build,
                                     saturating_add(platform::now_millis(*ctx->clock), ctx->timings.build_deadline_ms));
    // Three results are possible: an empty optional means the build threw, an unexpected value
    // means it reported an error, and otherwise it holds the stream.
    std::optional<std::expected<std::unique_ptr<NativeStream>, BuildError>> result;
    try {
        result.emplace(hardware.build(capture));
    } catch (...) {
        platform::report_caught_failure("microphone stream build");
    }
    // Disarmed on every way out of the build, a throw included, before the result is examined.
    ctx->watchdog->disarm(g);
    if (!result) {
        ctx->coordinator->dispose_construct(g, std::string("build panicked"));
        record->deposit_never_created();
        return std::nullopt;
    }
    if (!*result) {
        const auto& e = result->error();
        // A clean error passes no message to the coordinator. An unclean one passes its text, in
        // the same way as a throw above.
        ctx->coordinator->dispose_construct(g, e.clean ? std::nullopt : std::optional(e.message));
        record->deposit_never_created();
        return std::nullopt;
    }
    auto stream = std::move(**result);
    // The cancel flag is read first, so a cancelled build is not committed. A native stream exists
    // by now, so it goes to a disposal job along with the reservation, reclassified for that
    // purpose.
    if (cancel->load() || !ctx->coordinator->commit(g)) {
        record->deposit_never_created();
        spawn_construct_disposal(ctx, reclass_to_disposal(std::move(reservation)), g, std::move(stream));
        return std::nullopt;
    }
    LiveConstruction live(g, ctx,
                          LiveResources{std::move(stream), ArtifactCreationPermit(record), std::move(reservation), g});
    // A cancel can arrive between the check above and the commit. The stream now belongs to live,
    // so it leaves through the transfer for committed streams.
    if (cancel->load()) {
        live.dispose();
        return std::nullopt;
    }
    return live;
}

// Everything the attach worker needs, moved as one unit. The guard lives as long as this object,
// so the attach deadline stays registered until the job has finished with it.
struct AttachHandoff {
    std::shared_ptr<AttachOp> op;
    PendingRecordingPlane pending;
    std::shared_ptr<SessionAuthority> authority;
    std::optional<encoder::PcmSender> sender;
    AttachDeadlineGuard guard;
};

// Shared by the worker's closure and the constructing thread. Because take empties it under the
// lock, the hand-off is processed at most once, whichever thread runs the job.
struct AttachSlot {
    std::mutex mu;
    std::optional<AttachHandoff> content;
    std::optional<AttachHandoff> take() {
        std::lock_guard lk(mu);
        std::optional<AttachHandoff> out(std::move(content));
        content.reset();
        return out;
    }
};

void attach_job(const std::shared_ptr<AttachSlot>& slot) {
    auto h = slot->take();
    if (!h) return;
    resolve_attach_guarded(h->op, std::move(h->pending), h->authority, std::move(h->sender));
    // the guard's drop removes the attach deadline
}

ConstructOutcome outcome_of(ConstructKind k) { return ConstructOutcome{k, std::nullopt, {}, {}}; }

}  // namespace

// Places the plane in the installed recording. It refuses when the attach is already resolved, the
// session is no longer installed, there is no recording, or a plane is present. On refusal pending
// is untouched, but sender_slot has been emptied in either case.
bool try_install_plane(const std::shared_ptr<SessionAuthority>& authority, const std::shared_ptr<AttachOp>& op,
                       std::optional<encoder::PcmSender>& sender_slot, PendingRecordingPlane& pending) {
    auto sender = std::move(sender_slot);
    sender_slot.reset();  // NOLINT(bugprone-use-after-move): reset() empties the moved-from slot on purpose
    std::lock_guard lk(authority->phase_mu);
    auto* i = std::get_if<phase::Installed>(&authority->phase);
    if (op->resolved.load() || !i || !i->state.recording || i->state.recording->plane) return false;
    if (pending.arm) {
        // The sender has to be set before the arm fires, since firing consumes the arm. Both
        // happen under phase_mu, so a stop that takes the phase later finds the plane in place and
        // the arm already fired.
        if (sender) pending.arm->set_sender(std::move(*sender));
        i->state.recording->plane.emplace(std::move(pending.plane));
        auto arm = std::move(*pending.arm);
        pending.arm.reset();
        std::move(arm).fire();
    } else {
        i->state.recording->plane.emplace(std::move(pending.plane));
    }
    return true;
}

// Tries the normal installation first and reports it through start_cell, which
// construct_capture_session is waiting on. If that is refused, the plane is offered through
// plane_cell to whoever is resolving the session.
void resolve_attach_guarded(const std::shared_ptr<AttachOp>& op, PendingRecordingPlane pending,
                            const std::shared_ptr<SessionAuthority>& authority,
                            std::optional<encoder::PcmSender> sender) {
    if (try_install_plane(authority, op, sender, pending)) {
        op->start_cell.fill(StartObservation::PlaneAttached);
        return;
    }
    // An empty result means the cell accepted the plane. A value is the plane coming back.
    auto back = op->plane_cell.fill(plane_outcome::PlaneReturned{std::move(pending)});
    if (!back) return;
    // Nobody will take the plane any more: keep what still holds the encoder
    // and the drain, and latch the registry.
    auto* ret = std::get_if<plane_outcome::PlaneReturned>(&*back);
    if (!ret) return;
    if (ret->pending.shared) ret->pending.shared->set_close_expected();
    if (auto res = op->take_s2()) {
        RetainedHold hold;
        hold.finalizer = std::move(ret->pending.plane.finalizer);
        hold.drain = std::move(ret->pending.plane.drain);
        ReservedSlot::into_quarantine_latched(std::move(*res), std::move(hold));
    }
}

// Runs when the attach deadline passes. It does nothing if the plane arrived, the session moved
// on, or the installed recording belongs to a different attach op.
void attach_deadline_fired(const std::shared_ptr<Ctx>& ctx, const std::shared_ptr<SessionAuthority>& authority,
                           const std::shared_ptr<AttachOp>& op, const std::shared_ptr<BridgeShared>& bridge) {
    {
        std::lock_guard lk(authority->phase_mu);
        auto* i = std::get_if<phase::Installed>(&authority->phase);
        if (!i || !i->state.recording || i->state.recording->plane || i->state.recording->attach_op != op ||
            op->resolved.load())
            return;
    }
    bool expected = false;
    // Only one party can flip claimed from false to true, so a terminal path that claimed the op
    // first keeps it and this one backs out.
    if (!op->claimed.compare_exchange_strong(expected, true)) return;
    op->start_cell.fill(StartObservation::AttachTimedOut);
    // Set before the phase is taken, so a worker that arrives late is refused by try_install_plane
    // and returns its plane through plane_cell.
    op->resolved.store(true);
    if (bridge) bridge->set_close_expected();
    InstallPhase taken = phase::Stopped{};
    {
        std::lock_guard lk(authority->phase_mu);
        if (auto* i = std::get_if<phase::Installed>(&authority->phase); i && i->state.recording)
            if (i->state.recording->bridge) i->state.recording->bridge->set_close_expected();
        taken = std::move(authority->phase);
        authority->phase.emplace<phase::Stopped>();
    }
    if (auto* i = std::get_if<phase::Installed>(&taken)) retire_installed_live(ctx, authority, std::move(i->state));
    std::lock_guard lk(op->reservation_mu);
    // The reservation is quarantined where it lies and stays in the op, so a late
    // resolve_attach_guarded can still take it and attach the finalizer and drain to it.
    if (auto& res = op->reservation_locked()) ReservedSlot::quarantine_in_place(*res->registry(), res->op());
}

// Failures are unwound in two ways. Until install succeeds, each exit gives the gate back
// explicitly. Afterwards the installed handle owns the session, and returning without it lets its
// destructor retire the stream.
ConstructOutcome construct_capture_session(const std::shared_ptr<Ctx>& ctx, const std::string& label,
                                           const std::shared_ptr<Hardware>& hardware,
                                           const encoder::EncoderConfig& settings) {
    auto gate = open_construct_gate(ctx, label);
    if (!gate) return outcome_of(ConstructKind::StoppedBeforeStart);
    auto [authority, cancel] = std::move(*gate);
    const OpId construct_op = ctx->next_op_id();
    const OpId plane_op = ctx->next_op_id();
    const OpId terminal_op = ctx->next_op_id();
    // Evaluated before admission because the probe may sleep for up to liveness_probe_ms, and no
    // reservation is held during that time.
    const bool restart = ctx->wedged_or_dead();
    auto admission = ctx->registry->admit_capture(construct_op, plane_op, terminal_op, restart);
    if (!admission) {
        abandon_construct_gate(authority);
        return ConstructOutcome{
            ConstructKind::Refused, std::nullopt, Refusal{false, static_cast<std::uint8_t>(admission.error())}, {}};
    }
    auto lease = ctx->coordinator->acquire_construct(ctx->timings.lease_wait_ms);
    // The admission's reservations are destroyed before the gate reopens, so a new start on this
    // label does not compete with them.
    if (!lease) {
        { auto dropped = std::move(*admission); }
        abandon_construct_gate(authority);
        return ConstructOutcome{
            ConstructKind::Refused, std::nullopt, Refusal{true, static_cast<std::uint8_t>(lease.error())}, {}};
    }
    // This generation ties the parts together: the coordinator, the watchdog, the live resources
    // and the attach op are all keyed by it.
    const std::uint64_t g = lease->generation;
    auto record = std::make_shared<SessionConstruction>();
    // Plane and terminal reservations stay in this function while the construct reservation goes
    // into the build. If the build fails they are released on return.
    RecordingPlaneReservation plane_res = std::move(admission->plane);
    TerminalReservation terminal_res = std::move(admission->terminal);
    auto live = run_construct(ctx, std::move(admission->construct), true, g, *hardware, cancel, record);
    if (!live) {
        return outcome_of(abandon_construct_gate(authority) ? ConstructKind::Superseded
                                                            : ConstructKind::DisposedBeforeLive);
    }
    if (ctx->step_hook) ctx->step_hook("before-install");
    auto installed = live->install(label);
    live.reset();
    if (!installed) return outcome_of(ConstructKind::Superseded);
    auto permit = installed->take_artifact_permit();
    if (!permit) return outcome_of(ConstructKind::Superseded);  // the handle's drop retires the session

    auto holder = std::make_shared<ArtifactHolder>();
    auto quarantine = std::make_shared<CaptureQuarantine>(holder);
    auto made = ctx->finalizer_factory->create(quarantine, std::move(permit), settings, label);
    quarantine.reset();
    // The factory failed, but an artifact may already exist. If the holder has evidence of one, it
    // goes into quarantine under the plane reservation; otherwise that reservation is simply
    // released.
    if (!made) {
        const std::string detail = made.error().display();
        if (auto evidence = holder->take()) {
            RetainedHold hold;
            hold.evidence = std::move(evidence);
            ReservedSlot::into_quarantine_latched(std::move(plane_res), std::move(hold));
        }
        return ConstructOutcome{ConstructKind::FailedUnverified, std::nullopt, {}, detail};
    }
    std::unique_ptr<RecordingFinalizer> finalizer = std::move(*made);
    std::optional<encoder::PcmSender> sender = finalizer->clone_sender();

    auto bridge = ctx->bridge_factory->create();
    // The finalizer already exists here, so it is kept in quarantine with the plane reservation
    // instead of being destroyed on return.
    if (!bridge) {
        RetainedHold hold;
        hold.finalizer = std::move(finalizer);
        ReservedSlot::into_quarantine_latched(std::move(plane_res), std::move(hold));
        return ConstructOutcome{
            ConstructKind::FailedUnverified, std::nullopt, {}, "recording bridge worker spawn failed"};
    }
    auto op = std::make_shared<AttachOp>(g, plane_op, std::move(plane_res));
    auto shared = bridge->shared;
    // The recording is installed without its plane, because try_install_plane needs a recording to
    // attach to. A stop arriving in between finds the recording and its attach op.
    auto given_back = installed->install_recording(
        InstalledRecording{std::move(bridge->producer), op, shared, std::move(terminal_res), std::nullopt});
    PendingRecordingPlane pending{
        RecordingPlane{std::move(bridge->drain), std::move(bridge->forwarder), std::move(finalizer), plane_op},
        std::move(bridge->arm), shared};
    // The session was stopped before the recording could be installed. The arm is given its sender
    // and fired as in a normal attach, then the plane is joined to the returned recording so that
    // both are retired together.
    if (given_back) {
        if (pending.arm) {
            if (sender) pending.arm->set_sender(std::move(*sender));
            auto arm = std::move(*pending.arm);
            pending.arm.reset();
            std::move(arm).fire();
        }
        if (shared) shared->set_close_expected();
        given_back->plane.emplace(std::move(pending.plane));
        retire_capture_recording(ctx, authority, g, std::move(*given_back));
        return outcome_of(ConstructKind::Superseded);
    }

    // Attach phase.
    std::weak_ptr<Ctx> weak_ctx = ctx;
    auto guard = ctx->watchdog->register_attach(
        g, saturating_add(platform::now_millis(*ctx->clock), ctx->timings.build_deadline_ms),
        [weak_ctx, authority = authority, op, shared]() {
            if (auto c = weak_ctx.lock()) attach_deadline_fired(c, authority, op, shared);
        });
    // The hand-off sits in a shared slot and not in the closure, so it survives a failed spawn and
    // can still be run on this thread below.
    auto slot = std::make_shared<AttachSlot>();
    slot->content.emplace(AttachHandoff{op, std::move(pending), authority, std::move(sender), std::move(guard)});
    auto handle = ctx->spawner->spawn("mic-attach-worker", [slot]() {
        try {
            attach_job(slot);
        } catch (...) {
            platform::report_caught_failure("mic-attach-worker");
        }
    });
    if (!handle) attach_job(slot);
    // Waits for a limited time only. A timeout, or any observation other than PlaneAttached, gives
    // AttachPending, and the installed handle is returned in both cases.
    const auto observation = op->start_cell.wait(ctx->timings.first_observation_ms);
    ConstructOutcome out{
        observation == StartObservation::PlaneAttached ? ConstructKind::Attached : ConstructKind::AttachPending,
        std::move(installed),
        {},
        {}};
    return out;
}

// The level monitor follows the same gate, lease, build and install order, but reserves a single
// slot and builds with capture false. It creates no finalizer, bridge or attach phase.
MonitorOutcome construct_session(const std::shared_ptr<Ctx>& ctx, const std::string& label,
                                 const std::shared_ptr<Hardware>& hardware) {
    auto gate = open_construct_gate(ctx, label);
    if (!gate) return MonitorOutcome{MonitorKind::StoppedBeforeStart, std::nullopt, {}};
    auto [authority, cancel] = std::move(*gate);
    const OpId op = ctx->next_op_id();
    const bool restart = ctx->wedged_or_dead();
    auto slot = ctx->registry->try_reserve_slot(op, MemberClass::ConstructMember, restart);
    if (!slot) {
        abandon_construct_gate(authority);
        return MonitorOutcome{MonitorKind::Refused, std::nullopt,
                              Refusal{false, static_cast<std::uint8_t>(slot.error())}};
    }
    auto lease = ctx->coordinator->acquire_construct(ctx->timings.lease_wait_ms);
    if (!lease) {
        { auto dropped = std::move(*slot); }
        abandon_construct_gate(authority);
        return MonitorOutcome{MonitorKind::Refused, std::nullopt,
                              Refusal{true, static_cast<std::uint8_t>(lease.error())}};
    }
    auto record = std::make_shared<SessionConstruction>();
    auto live =
        run_construct(ctx, ConstructReservation(std::move(*slot)), false, lease->generation, *hardware, cancel, record);
    if (!live)
        return MonitorOutcome{
            abandon_construct_gate(authority) ? MonitorKind::Superseded : MonitorKind::DisposedBeforeLive,
            std::nullopt,
            {}};
    auto installed = live->install(label);
    live.reset();
    if (!installed) return MonitorOutcome{MonitorKind::Superseded, std::nullopt, {}};
    return MonitorOutcome{MonitorKind::Installed, std::move(installed), {}};
}

// ---- the PCM bridge as the construction uses it ----

namespace {
class PcmBridgeFactory final : public BridgeFactoryPort {
public:
    std::expected<BridgeParts, std::string> create() override {
        auto b = pcm::PcmBridge::create(pcm::BridgeParams{});
        if (!b) return std::unexpected(b.error());
        BridgeParts parts;
        // The shared state is read through the drain, so this must come before the drain is moved
        // out below.
        parts.shared = b->drain ? b->drain->shared() : nullptr;
        parts.producer = std::move(b->producer);
        parts.drain = std::move(b->drain);
        parts.forwarder = JoinHandle(std::move(b->forwarder));
        parts.arm = std::move(b->arm);
        return parts;
    }
};
}  // namespace

std::shared_ptr<BridgeFactoryPort> default_bridge_factory() { return std::make_shared<PcmBridgeFactory>(); }

}  // namespace tv::mic::lifecycle
