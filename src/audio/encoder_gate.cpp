/*
 * Counts the sends in progress so that a cleanup can shut the encoder's input without cutting one
 * short. A send is admitted and counted under the gate lock, runs on its own copy of the sender
 * with no lock held, and is then counted out, waking waiters. The cleanup calls seal, then a wait,
 * then queue_abort_once or drop_sender. Where the gate lock is held together with another, it is
 * taken first.
 */
#include "audio/encoder_gate.hpp"

namespace tv::audio {

namespace {
constexpr const char* kGateBrokenText = "PCM bridge gate is poisoned";
constexpr const char* kSenderBrokenText = "PCM bridge sender is poisoned";
}  // namespace

EncoderGate::EncoderGate(uint64_t epoch, encoder::PcmSender sender, EncoderGatePorts ports)
    : epoch_(epoch), ports_(std::move(ports)) {
    auto g = sender_.lock();
    *g = std::move(sender);
}

std::shared_ptr<EncoderGate> EncoderGate::create(uint64_t epoch, encoder::PcmSender sender, EncoderGatePorts ports) {
    return std::shared_ptr<EncoderGate>(new EncoderGate(epoch, std::move(sender), std::move(ports)));
}

std::vector<float> EncoderGate::block(size_t n) {
    {
        auto slot = sender_.lock();
        if (!slot.broken() && *slot) return (*slot)->block(n);
    }
    // Without a usable sender the caller still gets n zeroed samples to write into.
    return std::vector<float>(n);
}

EncoderGate::SendResult EncoderGate::admit_and_send(std::vector<float>&& samples) {
    std::optional<encoder::PcmSender> second;
    {
        auto gate = gate_.lock();
        if (gate.broken()) return std::unexpected(kGateBrokenText);
        if (gate->sealed) return Outcome::Sealed;
        {
            auto slot = sender_.lock();
            if (slot.broken()) return std::unexpected(kSenderBrokenText);
            if (!*slot) return Outcome::Closed;
            // The copy lets the send run unlocked, and keeps it valid if the gate's own sender is
            // dropped meanwhile.
            second = **slot;
        }
        // Counted only once every refusal is past, so the early returns have nothing to undo.
        ++gate->in_flight;
    }
    Outcome outcome = Outcome::Sent;
    if (ports_.inside_send) ports_.inside_send();
    if (!second->send(encoder::PcmMessage{encoder::PcmMessage::Samples{std::move(samples)}})) outcome = Outcome::Closed;
    {
        auto gate = gate_.lock();
        if (gate.broken()) {
            second.reset();
            return std::unexpected(kGateBrokenText);
        }
        if (gate->in_flight > 0) --gate->in_flight;
        drained_.notify_all();
    }
    second.reset();
    return outcome;
}

std::expected<void, std::string> EncoderGate::seal() {
    auto gate = gate_.lock();
    if (gate.broken()) return std::unexpected(kBrokenLockText);
    // Set under the lock that admission takes: a send is either already counted, and waited for,
    // or is answered Sealed.
    gate->sealed = true;
    drained_.notify_all();
    return {};
}

std::expected<bool, std::string> EncoderGate::wait_for_drain(std::chrono::steady_clock::time_point deadline) {
    // Zero is tested before the clock, so a drained gate answers true even past the deadline.
    // Without a prior seal, zero may only be momentary.
    auto gate = gate_.lock();
    if (gate.broken()) return std::unexpected(kBrokenLockText);
    if (gate->in_flight == 0) return true;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        auto st = drained_.wait_until(gate.native(), deadline);
        if (gate.broken()) return std::unexpected(kBrokenLockText);
        // Looked at before the timeout, so a drain that coincides with the deadline still counts.
        if (gate->in_flight == 0) return true;
        if (st == std::cv_status::timeout) return false;
    }
}

std::expected<void, std::string> EncoderGate::wait_for_drain_forever() {
    auto gate = gate_.lock();
    if (gate.broken()) return std::unexpected(kBrokenLockText);
    while (gate->in_flight != 0) {
        drained_.wait(gate.native());
        if (gate.broken()) return std::unexpected(kBrokenLockText);
    }
    return {};
}

std::expected<bool, std::string> EncoderGate::queue_abort_once() {
    {
        auto gate = gate_.lock();
        if (gate.broken()) return std::unexpected(kBrokenLockText);
        // Refusing while sends are open keeps the abort behind every admitted block.
        if (gate->in_flight != 0) return false;
        // Marked while the gate is still held, so of several callers only one goes on to send the
        // abort.
        auto mark = abort_queued_.lock();
        if (mark.broken()) return std::unexpected(kBrokenLockText);
        if (*mark) return false;
        *mark = true;
    }
    std::optional<encoder::PcmSender> taken;
    {
        auto slot = sender_.lock();
        if (slot.broken()) return std::unexpected(kBrokenLockText);
        taken = std::move(*slot);
        // Moving from an optional leaves it engaged, so it must be emptied for later sends to be
        // answered Closed.
        slot->reset();
    }
    if (taken) {
        (void)taken->send(encoder::PcmMessage{encoder::PcmMessage::Abort{}});
        taken.reset();
    }
    return true;
}

std::expected<void, std::string> EncoderGate::drop_sender() {
    // Declared outside the block so that the sender is destroyed after the lock is released.
    std::optional<encoder::PcmSender> taken;
    {
        auto slot = sender_.lock();
        if (slot.broken()) return std::unexpected(kBrokenLockText);
        taken = std::move(*slot);
        slot->reset();
    }
    return {};
}

uint64_t EncoderGate::in_flight() {
    auto gate = gate_.lock();
    return gate->in_flight;
}

bool EncoderGate::sealed() {
    auto gate = gate_.lock();
    return gate->sealed;
}

}  // namespace tv::audio
