// The capture slot as a stop and the capture's events see it: the table of what
// moves it, the marker a stopper leaves in it and the stop's entry; and the
// managed state's construction, which opens the process lifetime lock.
#include "audio/capture_state.hpp"

#include "platform/memory.hpp"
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
      bridge_ports_(std::move(options.bridge_ports)),
      release_memory_(options.release_memory ? std::move(options.release_memory)
                                             : std::function<void()>(platform::release_free_memory)) {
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
