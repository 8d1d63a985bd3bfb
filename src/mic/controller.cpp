/*
 * Keeps the map from session ids to recordings and carries start, stop, cancel and discard
 * requests through the lifecycle functions. A start moves from requested_ into a slot of
 * sessions_, is constructed without the session lock, and then either installs its live handle or
 * finds its slot marked as stopped. The stopping calls take the handle out under sessions_mu_ and
 * end the lifecycle session after releasing it. The slot's cell stays behind, so later calls can
 * read the resolution from it. The level monitor has its own lock and handle: a capture start
 * retires it, and it refuses to begin while a capture is live.
 */
#include "mic/controller.hpp"

#include <vector>

#include "mic/adapters.hpp"

namespace tv::mic::controller {

namespace {

// The state of one wait. Its single owner is a unique_ptr that travels from a read into the pause
// callback and on to the next read, so no lock is needed.
struct VerdictPoll {
    std::shared_ptr<ResolvedCell> cell;
    std::uint32_t reads = 0;
    // Reads made so far. With reads = 3 the cell is read at k = 0, 1 and 2, with two pauses
    // between.
    std::uint32_t k = 0;
    std::chrono::milliseconds pause{};
    framework::WaiterPtr waiter;
    framework::Done<DiscardAuthorityTicket::Verdict> done;
};

const char* const kNotVerified = "Microphone deletion authority did not verify deletion";

// One read of the cell; an unresolved read before the last asks the waiter for
// the next one after the pause.
void read_verdict(std::unique_ptr<VerdictPoll> p) {
    // Without a cell there is nothing to wait for, so the wait fails at once instead of running
    // into the timeout.
    if (!p->cell) return p->done(std::unexpected(std::string(kNotVerified)));
    // Catches reads = 0, which times out without looking at the cell.
    if (p->k >= p->reads)
        return p->done(std::unexpected(std::string("Timed out waiting for microphone deletion authority")));
    ++p->k;
    // A resolution ends the polling whichever way it went; only an empty cell is read again.
    if (auto r = p->cell->get()) {
        // All three must hold: a deletion kind, the verified flag and evidence that no artifact is
        // left. A deletion that still carries a path as evidence fails.
        if (r->is_deletion_kind() && r->deletion_verified &&
            std::holds_alternative<lifecycle::evidence::NoArtifact>(r->evidence))
            return p->done({});
        return p->done(std::unexpected(std::string(kNotVerified)));
    }
    // Tested after the increment, so the last unresolved read answers without another pause. With
    // 20 reads and 300 ms there are 19 pauses, 5.7 s in all.
    if (p->k >= p->reads)
        return p->done(std::unexpected(std::string("Timed out waiting for microphone deletion authority")));
    // Copied out before p moves into the callback. Call arguments have no fixed evaluation order,
    // so reading p->pause beside the move could go through a null pointer.
    auto waiter = p->waiter;
    const auto pause = p->pause;
    waiter->pause(pause, [p = std::move(p)]() mutable { read_verdict(std::move(p)); });
}

}  // namespace

// Moves the cell out of the ticket, so a ticket serves one wait. The first read runs on the
// calling thread, and done may therefore be called before this returns.
void DiscardAuthorityTicket::wait_verified_with(std::uint32_t reads, std::chrono::milliseconds pause,
                                                framework::WaiterPtr waiter, framework::Done<Verdict> done) && {
    auto p = std::make_unique<VerdictPoll>();
    p->cell = std::move(cell_);
    p->reads = reads;
    p->pause = pause;
    p->waiter = std::move(waiter);
    p->done = std::move(done);
    read_verdict(std::move(p));
}

// Relies on the blocking waiter running its callback before pause returns, because the callback
// writes to a local by reference. A default Verdict means success, so the value counts only once
// done has run.
DiscardAuthorityTicket::Verdict DiscardAuthorityTicket::wait_verified_with(
    std::uint32_t reads, std::chrono::milliseconds pause,
    const std::function<void(std::chrono::milliseconds)>& sleep) && {
    Verdict out;
    std::move(*this).wait_verified_with(reads, pause, framework::blocking_waiter(sleep),
                                        [&out](Verdict v) { out = std::move(v); });
    return out;
}

// Copies the label and cell but leaves them in the slot, so a later query still finds the
// recording. A second call on a stopped slot gets no live handle, and stop_taken then does
// nothing.
CaptureController::Taken CaptureController::take_for_stop(SessionSlot& slot) {
    Taken t{slot.label, slot.cell, std::nullopt, slot.constructing};
    if (slot.live) {
        t.live.emplace(std::move(*slot.live));
        // A moved-from optional still holds a value. Without the reset the slot would go on
        // counting as live.
        slot.live.reset();
    }
    if (slot.constructing) slot.stopped_while_constructing = true;
    return t;
}

// Cancels the recorded starts and looks up the slot under one lock, so a start on its way from
// requested_ to sessions_ is found in one place or the other.
std::optional<CaptureController::Taken> CaptureController::take_for_stop(const std::string& session,
                                                                         bool& cancelled_start) {
    std::lock_guard lk(sessions_mu_);
    cancelled_start = cancel_requested_starts(session);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return std::nullopt;
    return take_for_stop(it->second);
}

// The flag is set on the shared request, so the start's task sees it even though the map entry is
// erased here. Expired entries go too, but do not count as found.
bool CaptureController::cancel_requested_starts(const std::string& session) {
    bool found = false;
    auto [first, last] = requested_.equal_range(session);
    for (auto it = first; it != last; ++it) {
        if (auto request = it->second.lock()) {
            request->cancelled = true;
            found = true;
        }
    }
    requested_.erase(session);
    return found;
}

// A start without a recorded request never counts as cancelled here. Once the entry is gone a stop
// can find the start only by its slot, so the caller must create the slot before it releases the
// lock.
bool CaptureController::take_over_request(const std::string& session, const std::shared_ptr<StartRequest>& request) {
    if (!request) return false;
    auto [first, last] = requested_.equal_range(session);
    for (auto it = first; it != last; ++it) {
        // Compared by identity, since one session may have several starts waiting and the others
        // must stay recorded.
        if (it->second.lock() == request) {
            requested_.erase(it);
            break;
        }
    }
    return request->cancelled;
}

std::shared_ptr<StartRequest> CaptureController::request_start(const std::string& session) {
    auto request = std::make_shared<StartRequest>();
    std::lock_guard lk(sessions_mu_);
    // Sweeps the entries of every session whose request is gone, so starts that never ran do not
    // pile up in the map.
    std::erase_if(requested_, [](const auto& entry) { return entry.second.expired(); });
    requested_.emplace(session, request);
    return request;
}

// Called without sessions_mu_ held, so ending a recording does not block requests for other
// sessions.
void CaptureController::stop_taken(Taken& taken) {
    if (!taken.live && !taken.constructing) return;
    lifecycle::stop_session(ctx_, taken.label);
    taken.live.reset();
}

// Works in three steps: reserve a slot under the lock, construct without it, then settle the slot
// under the lock again. A stop may arrive during the construction; it leaves a mark that the last
// step reads.
dto::StartCaptureDto CaptureController::start_capture(const std::string& session,
                                                      const std::shared_ptr<lifecycle::Hardware>& hardware,
                                                      const encoder::EncoderConfig& config,
                                                      std::shared_ptr<native::CaptureFeed> feed,
                                                      const std::shared_ptr<StartRequest>& request) {
    // Comes before the checks, so even a start that is then refused has ended the level monitor.
    retire_monitor();
    // A stop, cancel or discard sent after this start has already ended it.
    if (request) {
        std::lock_guard lk(sessions_mu_);
        if (request->cancelled) return dto::StartCaptureDto::superseded();
    }
    // Drops the finished slots of all sessions. After this, get_resolution answers for them as if
    // nothing had been recorded.
    prune_resolved();
    if (is_capturing()) return dto::StartCaptureDto::refused(dto::RefusalDto::ConstructionBusy);
    // Session identifiers may hold any letters, file names only ASCII: refuse
    // here, before the hardware is leased, with the construction's own error.
    if (!adapters::valid_recording_id(session))
        return dto::StartCaptureDto::failed_unverified(
            "invalid recording id '" + session::artifacts::mic_label(session, capture_counter_.load()) + "'");
    // The label goes into the session map before the construction, so that a
    // stop sent before this start answers finds the recording and ends its
    // construction instead of missing it.
    std::string label;
    // Holds the session's earlier slot, including its cell, while the new recording occupies the
    // key.
    std::optional<SessionSlot> previous;
    {
        std::lock_guard lk(sessions_mu_);
        // From here on a stop finds the slot instead of the request.
        if (take_over_request(session, request)) return dto::StartCaptureDto::superseded();
        auto it = sessions_.find(session);
        if (it != sessions_.end() && it->second.constructing)
            return dto::StartCaptureDto::refused(dto::RefusalDto::ConstructionBusy);
        // The number is taken only after the refusals, so a refused start uses none up. If the
        // counter stands at 4, this label gets 4 and the next start 5.
        label = session::artifacts::mic_label(session, capture_counter_.fetch_add(1));
        if (it != sessions_.end()) {
            previous.emplace(std::move(it->second));
            sessions_.erase(it);
        }
        auto& slot = sessions_[session];
        slot.label = label;
        // Must be set before the lock is released, because stop_capture reads the cell without a
        // null test.
        slot.cell = ctx_->session_authority(label)->cell;
        slot.constructing = true;
    }
    auto outcome = lifecycle::construct_capture_session(ctx_, label, hardware, config);
    // Built while the outcome still owns the live handle, since from_outcome reads the epoch from
    // it. After the move below the epoch would come out as 0.
    auto record = dto::StartCaptureDto::from_outcome(session, outcome);
    if (outcome.live)
        if (auto producer = outcome.live->take_producer(); producer && feed) feed->install(std::move(*producer));
    feed.reset();
    bool stopped = false;
    {
        std::lock_guard lk(sessions_mu_);
        // A constructing slot is neither replaced nor pruned, so it is still ours.
        auto& slot = sessions_[session];
        // Read under the same lock that installs the handle, so a stop either leaves its mark
        // before this point or finds the live handle afterwards.
        stopped = slot.stopped_while_constructing;
        slot.constructing = false;
        slot.stopped_while_constructing = false;
        if (!stopped) {
            if (outcome.live) {
                slot.live.emplace(std::move(*outcome.live));
                outcome.live.reset();
            } else {
                // A start that did not go live leaves the session's earlier slot as it was.
                sessions_.erase(session);
                if (previous) sessions_.emplace(session, std::move(*previous));
            }
        }
    }
    // Whatever is left of the earlier slot is destroyed here, outside the lock.
    previous.reset();
    if (!stopped) return record;
    // Stopped while it was constructed: the slot stays, so the stop's answer
    // resolves from its cell. A recording that went live anyway is retired with
    // its handle; one that never reached terminal work is resolved here.
    const bool went_live = outcome.live.has_value();
    outcome.live.reset();
    if (went_live) return dto::StartCaptureDto::superseded();
    // The record keeps the construction's own outcome, so the caller learns of a failure rather
    // than just that the start was superseded.
    lifecycle::resolve_stopped_construction(ctx_, label, outcome.kind == lifecycle::ConstructKind::FailedUnverified);
    return record;
}

dto::StopCaptureDto CaptureController::stop_capture(const std::string& session) {
    bool cancelled_start = false;
    auto taken = take_for_stop(session, cancelled_start);
    // Also when it only cancelled a start that had not begun: nothing was recorded.
    if (!taken) return dto::StopCaptureDto::stopped_before_start();
    stop_taken(*taken);
    // Looks once and does not wait. After a provisional answer the caller can ask get_resolution
    // again.
    if (auto r = taken->cell->get()) return dto::StopCaptureDto::from_resolution(*r);
    return dto::StopCaptureDto::provisional();
}

// Touches neither recorded starts nor a slot under construction. If epoch 7 is live, a late stop
// for epoch 6 returns false and the recording goes on.
bool CaptureController::stop_capture_if_epoch(const std::string& session, std::uint64_t epoch) {
    std::optional<Taken> taken;
    {
        std::lock_guard lk(sessions_mu_);
        auto it = sessions_.find(session);
        if (it == sessions_.end() || !it->second.live || it->second.live->epoch() != epoch) return false;
        taken.emplace(take_for_stop(it->second));
    }
    stop_taken(*taken);
    return true;
}

dto::StopCaptureDto CaptureController::get_resolution(const std::string& session) {
    std::shared_ptr<ResolvedCell> cell;
    {
        std::lock_guard lk(sessions_mu_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return dto::StopCaptureDto::stopped_before_start();
        // The shared pointer keeps the cell alive if the slot is pruned before the read below.
        cell = it->second.cell;
    }
    if (auto r = cell->get()) return dto::StopCaptureDto::from_resolution(*r);
    return dto::StopCaptureDto::provisional();
}

dto::CancelCaptureDto CaptureController::cancel_capture(const std::string& session) {
    bool cancelled_start = false;
    auto taken = take_for_stop(session, cancelled_start);
    if (!taken) {
        // A start cancelled before it began never makes a recording: nothing is left to delete.
        if (cancelled_start) return dto::CancelCaptureDto::from_ack(lifecycle::cancel_ack::AlreadyDeleted{});
        return dto::CancelCaptureDto::failed_to_schedule("no capture in progress for this session");
    }
    stop_taken(*taken);
    // Also reached for a recording that was stopped earlier: stop_taken then does nothing, but the
    // deletion is still requested.
    return dto::CancelCaptureDto::from_ack(lifecycle::request_cancel(ctx_, taken->label, taken->constructing));
}

// An empty optional means there is no deletion to wait for: no slot, an already resolved
// recording, or an acknowledgement that neither left a deletion pending nor failed. Recorded
// starts are cancelled in all these cases.
std::expected<std::optional<DiscardAuthority>, std::string> CaptureController::discard_and_retain_unresolved(
    const std::string& session) {
    std::optional<Taken> taken;
    {
        std::lock_guard lk(sessions_mu_);
        cancel_requested_starts(session);
        auto it = sessions_.find(session);
        if (it == sessions_.end() || it->second.cell->is_resolved()) return std::nullopt;
        taken.emplace(take_for_stop(it->second));
    }
    stop_taken(*taken);
    auto ack = lifecycle::request_cancel(ctx_, taken->label, taken->constructing);
    if (std::holds_alternative<lifecycle::cancel_ack::DeletionPending>(ack))
        return DiscardAuthority{taken->label, std::move(taken->cell)};
    if (auto* f = std::get_if<lifecycle::cancel_ack::FailedToSchedule>(&ack))
        return std::unexpected("Failed to schedule microphone deletion authority: " + f->text);
    return std::nullopt;
}

// Null for an unknown session, another epoch or a recording with no feed attached. A stopped slot
// keeps its feed but fails the live test.
std::shared_ptr<native::CaptureFeed> CaptureController::live_capture_feed(const std::string& session,
                                                                          std::uint64_t epoch) {
    std::lock_guard lk(sessions_mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end() || !it->second.live || it->second.live->epoch() != epoch) return nullptr;
    return it->second.feed;
}

// False when the recording ended or was replaced after its start answered; the epoch keeps a feed
// from landing on a newer recording.
bool CaptureController::attach_capture_feed(const std::string& session, std::uint64_t epoch,
                                            std::shared_ptr<native::CaptureFeed> feed) {
    std::lock_guard lk(sessions_mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end() || !it->second.live || it->second.live->epoch() != epoch) return false;
    it->second.feed = std::move(feed);
    return true;
}

bool CaptureController::is_capturing() {
    std::lock_guard lk(sessions_mu_);
    for (auto& [k, s] : sessions_)
        if (s.live) return true;
    return false;
}

// A stopped but unresolved slot stays, because its stop may have answered provisionally and its
// cell is still needed. Locks sessions_mu_ itself, so the caller must not hold it.
void CaptureController::prune_resolved() {
    std::lock_guard lk(sessions_mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (!it->second.live && !it->second.constructing && it->second.cell->is_resolved()) it = sessions_.erase(it);
        else ++it;
    }
}

void CaptureController::select_device(std::optional<std::string> id) {
    std::lock_guard lk(device_mu_);
    selected_device_ = std::move(id);
}

std::optional<std::string> CaptureController::selected_device() {
    std::lock_guard lk(device_mu_);
    return selected_device_;
}

std::expected<void, std::string> CaptureController::start_monitor(
    const std::shared_ptr<lifecycle::Hardware>& hardware) {
    if (is_capturing()) return std::unexpected(std::string("cannot start mic monitor while capture is active"));
    // The old monitor ends before the new one is constructed, so a refusal below leaves no monitor
    // running.
    retire_monitor();
    const std::uint64_t n = monitor_counter_.fetch_add(1);
    const std::string label = "__mic_monitor__" + std::to_string(n);
    auto outcome = lifecycle::construct_session(ctx_, label, hardware);
    switch (outcome.kind) {
        case lifecycle::MonitorKind::Installed: {
            std::lock_guard lk(monitor_mu_);
            monitor_.reset();
            monitor_.emplace(label, std::move(*outcome.live));
            outcome.live.reset();
            return {};
        }
        case lifecycle::MonitorKind::Refused:
            return std::unexpected(std::string("mic monitor could not acquire the audio device"));
        default: return std::unexpected(std::string("mic monitor construction was superseded"));
    }
}

// Does nothing without a monitor. The handle is taken under the lock and the session stopped after
// it, so monitor_mu_ is not held during the stop.
void CaptureController::retire_monitor() {
    std::optional<std::pair<std::string, InstalledLive>> taken;
    {
        std::lock_guard lk(monitor_mu_);
        if (monitor_) {
            taken.emplace(monitor_->first, std::move(monitor_->second));
            monitor_.reset();
        }
    }
    if (taken) {
        lifecycle::stop_session(ctx_, taken->first);
        taken.reset();
    }
}

}  // namespace tv::mic::controller

namespace tv::mic {

// Each call makes a controller with its own sessions, counters and device choice.
std::shared_ptr<controller::CaptureController> new_controller() {
    auto ctx = lifecycle::process_ctx(std::make_shared<adapters::LocalArtifactStore>());
    return std::make_shared<controller::CaptureController>(std::move(ctx));
}

}  // namespace tv::mic
