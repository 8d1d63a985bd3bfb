/*
 * Moves a stream, its registry reservation and its generation into a shared slot, from which a
 * worker thread takes them, runs the shutdown and reports the result to the coordinator. Success
 * returns the coordinator to Idle; an error or an exception wedges it. The watchdog's join
 * deadline covers the time from before the thread starts until the result is recorded. If no
 * thread can be started, the caller takes the contents back and quarantines them.
 */
#include "mic/lifecycle_disposal.hpp"

#include <mutex>

#include "platform/caught_failure.hpp"

namespace tv::mic::lifecycle {

namespace {

struct DisposalHandoff {
    DisposalReservation reservation;
    std::uint64_t generation;
    std::unique_ptr<NativeStream> stream;
};

// Shared by the starter and the job. A refused job is dropped unrun, so a stream captured directly
// in it would be destroyed without shutdown; here the starter can still recover it.
struct HandoffSlot {
    std::mutex mu;
    std::optional<DisposalHandoff> content;
    std::optional<DisposalHandoff> take() {
        std::lock_guard lk(mu);
        std::optional<DisposalHandoff> out(std::move(content));
        // A moved-from optional stays engaged, so without this reset a second taker would receive
        // a handoff with a null stream.
        content.reset();
        return out;
    }
};

// Runs the shutdown; answers the error text, or "panicked" when it threw.
struct ShutdownResult {
    bool ok = false;
    bool threw = false;
    std::string error;
};

ShutdownResult run_shutdown(std::unique_ptr<NativeStream> stream) {
    ShutdownResult r;
    try {
        auto res = stream->shutdown();
        if (res) r.ok = true;
        else r.error = res.error();
    } catch (...) {
        platform::report_caught_failure("microphone stream shutdown");
        r.threw = true;
    }
    // The stream object is gone before the caller reports success, so no new lease can be granted
    // while it still exists.
    try {
        stream.reset();
    } catch (...) {
        platform::report_caught_failure("microphone stream release");
    }
    return r;
}

// Disarms the reservation, so clearing the slot afterwards does not release the registry member.
void quarantine_stream(DisposalHandoff& h) {
    RetainedHold hold;
    hold.stream = std::move(h.stream);
    ReservedSlot::into_quarantine(std::move(h.reservation), std::move(hold));
}

}  // namespace

void spawn_stream_disposal(const std::shared_ptr<Ctx>& ctx, DisposalReservation reservation, std::uint64_t g,
                           std::unique_ptr<NativeStream> stream) {
    // Succeeds only from Committed with this generation. After a refusal, wedge takes effect if
    // the state is Constructing or Disposing for g; the stream is quarantined either way.
    if (!ctx->coordinator->begin_disposal(g)) {
        ctx->coordinator->wedge(g, "post-commit teardown refused");
        RetainedHold hold;
        hold.stream = std::move(stream);
        ReservedSlot::into_quarantine(std::move(reservation), std::move(hold));
        return;
    }
    // Registered before the spawn, since a fast worker could otherwise disarm first and leave a
    // deadline behind for finished work. At clock 10000 with the default 5000, it falls at 15000.
    ctx->watchdog->register_deadline(g, WatchdogKind::Join,
                                     saturating_add(platform::now_millis(*ctx->clock), ctx->timings.join_deadline_ms));
    auto slot = std::make_shared<HandoffSlot>();
    slot->content.emplace(DisposalHandoff{std::move(reservation), g, std::move(stream)});
    auto handle = ctx->spawner->spawn("mic-stream-disposal", [slot, ctx]() {
        auto h = slot->take();
        if (!h) return;
        const auto r = run_shutdown(std::move(h->stream));
        if (r.ok) ctx->coordinator->finish_disposal(h->generation);
        else if (r.threw) ctx->coordinator->wedge(h->generation, "shutdown panicked");
        else ctx->coordinator->wedge(h->generation, "shutdown err: " + r.error);
        ctx->watchdog->disarm(h->generation);
        // the disposal member is released with the reservation
    });
    // An empty handle inside the optional still counts as accepted; only a missing one means
    // refusal.
    if (!handle) {
        std::lock_guard lk(slot->mu);
        if (slot->content) {
            ctx->coordinator->wedge(g, "disposal worker spawn failed");
            quarantine_stream(*slot->content);
            slot->content.reset();
        }
    }
    if (!handle) ctx->watchdog->disarm(g);
}

// The coordinator stays in Constructing during this shutdown, so there is no begin_disposal step;
// dispose_construct ends the lease, to Idle without a text and to Wedged with one.
void spawn_construct_disposal(const std::shared_ptr<Ctx>& ctx, DisposalReservation reservation, std::uint64_t g,
                              std::unique_ptr<NativeStream> stream) {
    ctx->watchdog->register_deadline(g, WatchdogKind::Join,
                                     saturating_add(platform::now_millis(*ctx->clock), ctx->timings.join_deadline_ms));
    auto slot = std::make_shared<HandoffSlot>();
    slot->content.emplace(DisposalHandoff{std::move(reservation), g, std::move(stream)});
    auto handle = ctx->spawner->spawn("mic-construct-disposal", [slot, ctx]() {
        auto h = slot->take();
        if (!h) return;
        const auto r = run_shutdown(std::move(h->stream));
        if (r.ok) ctx->coordinator->dispose_construct(h->generation, std::nullopt);
        else if (r.threw) ctx->coordinator->dispose_construct(h->generation, "construct-dispose shutdown panicked");
        else ctx->coordinator->dispose_construct(h->generation, "construct-dispose shutdown err: " + r.error);
        ctx->watchdog->disarm(h->generation);
    });
    if (!handle) {
        std::lock_guard lk(slot->mu);
        if (slot->content) {
            ctx->coordinator->dispose_construct(g, "construct-disposal worker spawn failed");
            quarantine_stream(*slot->content);
            slot->content.reset();
        }
    }
    if (!handle) ctx->watchdog->disarm(g);
}

// The coordinator must be Committed for this generation. Reclassing keeps the same registry
// member, so this works even when the registry is full.
void transfer_uninstalled(const std::shared_ptr<Ctx>& ctx, LiveResources r) {
    auto disposal = reclass_to_disposal(std::move(r.reservation));
    spawn_stream_disposal(ctx, std::move(disposal), r.generation, std::move(r.stream));
    r.permit.reset();  // reports "never created"
}

}  // namespace tv::mic::lifecycle
