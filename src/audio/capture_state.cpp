#include "audio/capture_state.hpp"

#include "platform/paths.hpp"

namespace tv::audio {

std::string_view to_string(SlotState s) {
    switch (s) {
        case SlotState::Empty: return "Empty";
        case SlotState::Initializing: return "Initializing";
        case SlotState::Recording: return "Recording";
        case SlotState::LegacyLive: return "LegacyLive";
        case SlotState::Lost: return "Lost";
        case SlotState::Stopping: return "Stopping";
    }
    return "Empty";
}

CaptureEpoch admitted_epoch(std::string capture_request_id, std::string session_id, uint64_t epoch,
                            CapturePlatform platform) {
    CaptureEpoch c;
    c.capture_request_id = std::move(capture_request_id);
    c.session_id = std::move(session_id);
    c.epoch = epoch;
    c.platform = platform;
    c.compatibility = platform == CapturePlatform::Desktop ? Compatibility::Legacy : Compatibility::None;
    if (platform != CapturePlatform::Desktop) c.first_packet_observed = false;
    return c;
}

CaptureContext CaptureContext::create(std::string capture_request_id, std::string session_id, uint64_t epoch,
                                      CapturePlatform platform) {
    CaptureContext c;
    static_cast<CaptureEpoch&>(c) =
        admitted_epoch(std::move(capture_request_id), std::move(session_id), epoch, platform);
    c.initialization_latch = std::make_shared<InitializationLatch>();
    c.terminal_latch = std::make_shared<TerminalLatch>();
    c.cleanup_transfer = std::make_shared<CleanupTransfer>();
    return c;
}

CaptureContext CaptureContext::marker() const {
    CaptureContext c;
    static_cast<CaptureEpoch&>(c) = *this;
    c.initialization_latch = initialization_latch;
    c.terminal_latch = terminal_latch;
    c.cleanup_transfer = cleanup_transfer;
    c.reservations = reservations;
    c.stop_requested = true;
    return c;
}

namespace {
void first_loss(CaptureContext& c, LossReason r) {
    if (!c.loss_reason) c.loss_reason = r;
}
}  // namespace

EpochEventOutcome apply_epoch_event_to_slot(AudioCaptureSlot& slot, std::string_view capture_request_id, uint64_t epoch,
                                            const EpochEvent& event) {
    const SlotState from = slot.state;
    if (from == SlotState::Empty || !slot.context) return {false, SlotState::Empty, SlotState::Empty};
    if (!slot.context->matches(capture_request_id, epoch)) return {false, from, from};
    auto& ctx = *slot.context;
    auto move_to = [&](SlotState to) {
        slot.state = to;
        return EpochEventOutcome{true, from, to};
    };
    const EpochEventOutcome unchanged{false, from, from};
    if (from == SlotState::Stopping) return unchanged;

    if (std::holds_alternative<epoch_event::StopRequested>(event)) {
        ctx.stop_requested = true;
        return move_to(SlotState::Stopping);
    }
    if (auto* w = std::get_if<epoch_event::WorkerExited>(&event)) {
        first_loss(ctx, w->reason);
        return move_to(SlotState::Stopping);
    }
    if (std::holds_alternative<epoch_event::FirstPacket>(event)) {
        if (from != SlotState::Initializing) return unchanged;
        ctx.first_packet_observed = true;
        return move_to(SlotState::Recording);
    }
    if (std::holds_alternative<epoch_event::FirstPacketTimeout>(event)) {
        if (from != SlotState::Initializing) return unchanged;
        first_loss(ctx, LossReason::FirstPacketTimeout);
        return move_to(SlotState::Lost);
    }
    if (auto* l = std::get_if<epoch_event::RuntimeLoss>(&event)) {
        if (from != SlotState::Initializing && from != SlotState::Recording) return unchanged;
        first_loss(ctx, l->reason);
        return move_to(SlotState::Lost);
    }
    return unchanged;
}

namespace {

ProcessLifetimeLock open_process_lock(const std::optional<std::string>& explicit_path) {
    if (explicit_path) return ProcessLifetimeLock::open_at(*explicit_path);
    try {
        auto dir = platform::private_temp_dir();
        return ProcessLifetimeLock::open_at((dir / std::string(ProcessLifetimeLock::kFileName)).string());
    } catch (const std::exception& e) {
        std::string path = std::string("<temporary folder>/") + std::string(ProcessLifetimeLock::kFileName);
        return ProcessLifetimeLock::failed(
            path, ProcessLockError{"could not open process lifetime lock '" + path + "': " + e.what(), std::nullopt,
                                   ProcessLockOutcome::OpenError, std::string("Uncategorized")});
    }
}

}  // namespace

AudioState::AudioState(AudioStateOptions options)
    : gate_(std::make_shared<BreakableMutex<AdmissionGate>>()),
      slot_(std::make_shared<BreakableMutex<AudioCaptureSlot>>()),
      store_(std::make_shared<BreakableMutex<TerminalStore>>()),
      quarantine_(std::make_shared<BreakableMutex<CleanupQuarantine>>()),
      permission_(std::make_shared<BreakableMutex<std::optional<bool>>>()),
      lock_(std::make_shared<BreakableMutex<ProcessLifetimeLock>>()),
      clock_(options.clock ? options.clock : steady_clock_source()),
      timings_(options.timings),
      bridge_ports_(std::move(options.bridge_ports)) {
    auto g = lock_->lock();
    *g = open_process_lock(options.lock_path);
}

SlotState AudioState::slot_state() {
    auto g = slot_->lock();
    return g->state;
}

bool AudioState::holds_capture_of(std::string_view session_id) {
    auto g = slot_->lock();
    if (g.broken()) return true;
    return g->state != SlotState::Empty && g->context && g->context->session_id == session_id;
}

std::optional<StartRejected> AudioState::acquire_process_lock_for_start(const std::string& id) {
    // One attempt, one line: a broken lock state is answered as unavailable.
    ProcessLockOutcome outcome = ProcessLockOutcome::StateUnavailable;
    std::optional<ProcessLockError> error;
    bool held = false;
    {
        auto g = lock_->lock();
        if (!g.broken()) {
            auto r = g->try_acquire();
            if (r) {
                outcome = *r;
                held = *r == ProcessLockOutcome::Held;
            } else {
                outcome = r.error().outcome;
                error = std::move(r.error());
            }
        }
    }
    log_process_lock_outcome("start_admission", id, outcome, error);
    if (!held) return StartRejected{id, StartRejectReason::ProcessLockUnavailable, true};
    return std::nullopt;
}

std::expected<uint64_t, StartRejected> AudioState::admit_start(const std::string& id, const std::string& session_id,
                                                               CapturePlatform platform) {
    if (auto refused = acquire_process_lock_for_start(id)) return std::unexpected(*refused);
    reap_quarantine();
    prune_terminals();

    auto gate = gate_->lock();
    if (gate.broken()) return std::unexpected(StartRejected{id, StartRejectReason::InvalidState, true});
    if (gate->exhausted || gate->quarantined >= gate->quarantine_capacity)
        return std::unexpected(StartRejected{id, StartRejectReason::QuarantineExhausted, true});
    if (gate->reconciliation_token) return std::unexpected(StartRejected{id, StartRejectReason::Busy, false});
    auto slot = slot_->lock();
    if (slot.broken()) return std::unexpected(StartRejected{id, StartRejectReason::InvalidState, false});
    if (slot->state != SlotState::Empty) return std::unexpected(StartRejected{id, StartRejectReason::Busy, false});
    uint64_t e = gate->next_epoch;
    if (e >= 1 && e <= kMaxEpoch) {
        gate->next_epoch = e + 1;
        slot->context = CaptureContext::create(id, session_id, e, platform);
        slot->state = SlotState::Initializing;
        return e;
    }
    gate->exhausted = true;
    return std::unexpected(StartRejected{id, StartRejectReason::QuarantineExhausted, true});
}

namespace {
bool initializing_or_stopping(const AudioCaptureSlot& s) {
    return s.state == SlotState::Initializing || s.state == SlotState::Stopping;
}
}  // namespace

bool AudioState::reserve_initialization(std::string_view id, uint64_t epoch) {
    auto slot = slot_->lock();
    if (slot.broken() || !initializing_or_stopping(*slot) || !slot->context || !slot->context->matches(id, epoch))
        return false;
    if (!slot->context->initialization_latch->reserve()) return false;
    if (slot->context->reservations < UINT64_MAX) ++slot->context->reservations;
    return true;
}

bool AudioState::cancel_initialization(std::string_view id, uint64_t epoch) {
    auto slot = slot_->lock();
    if (slot.broken() || !initializing_or_stopping(*slot) || !slot->context || !slot->context->matches(id, epoch))
        return false;
    slot->context->initialization_latch->complete();
    if (slot->context->reservations > 0) --slot->context->reservations;
    return true;
}

std::shared_ptr<CleanupTransfer> AudioState::initialization_owner(std::string_view id, uint64_t epoch) {
    auto slot = slot_->lock();
    if (slot.broken() || !initializing_or_stopping(*slot) || !slot->context || !slot->context->matches(id, epoch))
        return nullptr;
    return slot->context->cleanup_transfer;
}

std::expected<std::shared_ptr<PcmBridge>, encoder::EncoderPipeline> AudioState::publish_pipeline(
    std::string_view id, uint64_t epoch, encoder::EncoderPipeline pipeline, encoder::PcmSender sender) {
    std::optional<encoder::EncoderPipeline> dropped_pipeline;
    std::shared_ptr<PcmBridge> dropped_bridge;
    std::shared_ptr<PcmBridge> bridge;
    {
        auto slot = slot_->lock();
        if (slot.broken() || slot->state != SlotState::Initializing || !slot->context ||
            !slot->context->matches(id, epoch) || slot->context->stop_requested)
            return std::unexpected(std::move(pipeline));
        auto& ctx = *slot->context;
        bridge = PcmBridge::create(epoch, std::move(sender), bridge_ports_);
        dropped_pipeline = std::move(ctx.pipeline);
        ctx.pipeline.emplace(std::move(pipeline));
        dropped_bridge = std::move(ctx.bridge);
        ctx.bridge = bridge;
        if (ctx.reservations > 0) --ctx.reservations;
        ctx.initialization_latch->complete();
    }
    return bridge;
}

std::unique_ptr<sc::Stream> AudioState::publish_legacy_live(std::string_view id, uint64_t epoch,
                                                            std::unique_ptr<sc::Stream> stream) {
    std::unique_ptr<sc::Stream> dropped;
    {
        auto slot = slot_->lock();
        if (slot.broken() || slot->state != SlotState::Initializing || !slot->context ||
            !slot->context->matches(id, epoch) || slot->context->stop_requested)
            return stream;
        auto& ctx = *slot->context;
        dropped = std::move(ctx.stream);
        ctx.stream = std::move(stream);
        if (ctx.reservations > 0) --ctx.reservations;
        ctx.initialization_latch->complete();
        slot->state = SlotState::LegacyLive;
    }
    return nullptr;
}

std::optional<CaptureContext> AudioState::worker_exit(std::string_view id, uint64_t epoch, LossReason reason) {
    auto slot = slot_->lock();
    if (slot.broken()) return std::nullopt;
    auto outcome = apply_epoch_event_to_slot(*slot, id, epoch, epoch_event::WorkerExited{reason});
    if (!outcome.changed || slot->state != SlotState::Stopping) return std::nullopt;
    CaptureContext live = std::move(*slot->context);
    live.initialization_latch->cancel();
    slot->context = live.marker();
    return live;
}

StopAction AudioState::begin_stop(const StopRequest& request) {
    using namespace stop_action;
    prune_terminals();
    auto gate = gate_->lock();
    if (gate.broken()) return Stale{request.epoch, request.capture_request_id, StaleReason::RestartRequired};
    {
        auto slot = slot_->lock();
        if (slot.broken()) return Stale{request.epoch, request.capture_request_id, StaleReason::NoMatch};
        if (slot->state != SlotState::Empty && slot->context &&
            slot->context->capture_request_id == request.capture_request_id) {
            if (request.epoch && *request.epoch != slot->context->epoch)
                return Stale{request.epoch, request.capture_request_id, StaleReason::NoMatch};
            auto outcome = apply_epoch_event_to_slot(*slot, request.capture_request_id, slot->context->epoch,
                                                     epoch_event::StopRequested{});
            if (outcome.changed && slot->state == SlotState::Stopping) {
                CaptureContext live = std::move(*slot->context);
                live.initialization_latch->cancel();
                slot->context = live.marker();
                return Initiated{std::move(live)};
            }
            if (slot->state == SlotState::Stopping) return AlreadyStopping{slot->context->terminal_latch};
        }
    }
    auto store = store_->lock();
    if (store.broken()) return Stale{request.epoch, request.capture_request_id, StaleReason::NoMatch};
    if (auto found = store->lookup(request.capture_request_id, request.epoch)) return Replayed{std::move(*found)};
    if (request.epoch) {
        if (store->is_restart_required(request.capture_request_id, *request.epoch))
            return Stale{request.epoch, request.capture_request_id, StaleReason::RestartRequired};
        if (store->is_retired(request.capture_request_id, *request.epoch))
            return Stale{request.epoch, request.capture_request_id, StaleReason::Retired};
    }
    return Stale{request.epoch, request.capture_request_id,
                 gate->exhausted ? StaleReason::RestartRequired : StaleReason::NoMatch};
}

}  // namespace tv::audio
