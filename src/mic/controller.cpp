#include "mic/controller.hpp"

#include <vector>

#include "mic/adapters.hpp"

namespace tv::mic::controller {

namespace {

struct VerdictPoll {
    std::shared_ptr<ResolvedCell> cell;
    std::uint32_t reads = 0;
    std::uint32_t k = 0;
    std::chrono::milliseconds pause{};
    framework::WaiterPtr waiter;
    framework::Done<DiscardAuthorityTicket::Verdict> done;
};

const char* const kNotVerified = "Microphone deletion authority did not verify deletion";

// One read of the cell; an unresolved read before the last asks the waiter for
// the next one after the pause.
void read_verdict(std::unique_ptr<VerdictPoll> p) {
    if (!p->cell) return p->done(std::unexpected(std::string(kNotVerified)));
    if (p->k >= p->reads)
        return p->done(std::unexpected(std::string("Timed out waiting for microphone deletion authority")));
    ++p->k;
    if (auto r = p->cell->get()) {
        if (r->is_deletion_kind() && r->deletion_verified &&
            std::holds_alternative<lifecycle::evidence::NoArtifact>(r->evidence))
            return p->done({});
        return p->done(std::unexpected(std::string(kNotVerified)));
    }
    if (p->k >= p->reads)
        return p->done(std::unexpected(std::string("Timed out waiting for microphone deletion authority")));
    auto waiter = p->waiter;
    const auto pause = p->pause;
    waiter->pause(pause, [p = std::move(p)]() mutable { read_verdict(std::move(p)); });
}

}  // namespace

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

DiscardAuthorityTicket::Verdict DiscardAuthorityTicket::wait_verified_with(
    std::uint32_t reads, std::chrono::milliseconds pause, const std::function<void(std::chrono::milliseconds)>& sleep) && {
    Verdict out;
    std::move(*this).wait_verified_with(reads, pause, framework::blocking_waiter(sleep),
                                        [&out](Verdict v) { out = std::move(v); });
    return out;
}

void CaptureController::stop_label(const std::string& label, std::optional<InstalledLive> live) {
    if (!live) return;
    lifecycle::stop_session(ctx_, label);
    live.reset();
}

std::optional<std::pair<std::string, std::shared_ptr<ResolvedCell>>> CaptureController::take_live(
    const std::string& session, std::optional<InstalledLive>& out) {
    std::lock_guard lk(sessions_mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return std::nullopt;
    if (it->second.live) {
        out.emplace(std::move(*it->second.live));
        it->second.live.reset();
    }
    return std::pair{it->second.label, it->second.cell};
}

dto::StartCaptureDto CaptureController::start_capture(const std::string& session,
                                                      const std::shared_ptr<lifecycle::Hardware>& hardware,
                                                      const encoder::EncoderConfig& config,
                                                      std::shared_ptr<native::CaptureFeed> feed) {
    retire_monitor();
    prune_resolved();
    if (is_capturing()) return dto::StartCaptureDto::refused(dto::RefusalDto::ConstructionBusy);
    // Session identifiers may hold any letters, file names only ASCII: refuse
    // here, before the hardware is leased, with the construction's own error.
    if (!adapters::valid_recording_id(session))
        return dto::StartCaptureDto::failed_unverified("invalid recording id '" + session + "-mic-" +
                                                       std::to_string(capture_counter_.load()) + "'");
    const std::uint64_t n = capture_counter_.fetch_add(1);
    const std::string label = session + "-mic-" + std::to_string(n);
    auto outcome = lifecycle::construct_capture_session(ctx_, label, hardware, config);
    auto record = dto::StartCaptureDto::from_outcome(session, outcome);
    if (!outcome.live) return record;
    if (auto producer = outcome.live->take_producer(); producer && feed) feed->install(std::move(*producer));
    feed.reset();
    auto cell = outcome.live->authority()->cell;
    {
        std::lock_guard lk(sessions_mu_);
        sessions_.erase(session);
        auto [it, _] = sessions_.try_emplace(session);
        it->second.label = label;
        it->second.cell = std::move(cell);
        it->second.live.emplace(std::move(*outcome.live));
        outcome.live.reset();
    }
    return record;
}

dto::StopCaptureDto CaptureController::stop_capture(const std::string& session) {
    std::optional<InstalledLive> live;
    auto found = take_live(session, live);
    if (!found) return dto::StopCaptureDto::stopped_before_start();
    stop_label(found->first, std::move(live));
    if (auto r = found->second->get()) return dto::StopCaptureDto::from_resolution(*r);
    return dto::StopCaptureDto::provisional();
}

bool CaptureController::stop_capture_if_epoch(const std::string& session, std::uint64_t epoch) {
    std::optional<InstalledLive> live;
    std::string label;
    {
        std::lock_guard lk(sessions_mu_);
        auto it = sessions_.find(session);
        if (it == sessions_.end() || !it->second.live || it->second.live->epoch() != epoch) return false;
        live.emplace(std::move(*it->second.live));
        it->second.live.reset();
        label = it->second.label;
    }
    stop_label(label, std::move(live));
    return true;
}

dto::StopCaptureDto CaptureController::get_resolution(const std::string& session) {
    std::shared_ptr<ResolvedCell> cell;
    {
        std::lock_guard lk(sessions_mu_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return dto::StopCaptureDto::stopped_before_start();
        cell = it->second.cell;
    }
    if (auto r = cell->get()) return dto::StopCaptureDto::from_resolution(*r);
    return dto::StopCaptureDto::provisional();
}

dto::CancelCaptureDto CaptureController::cancel_capture(const std::string& session) {
    std::optional<InstalledLive> live;
    auto found = take_live(session, live);
    if (!found) return dto::CancelCaptureDto::failed_to_schedule("no capture in progress for this session");
    stop_label(found->first, std::move(live));
    return dto::CancelCaptureDto::from_ack(lifecycle::request_cancel(ctx_, found->first));
}

std::expected<std::optional<DiscardAuthority>, std::string> CaptureController::discard_and_retain_unresolved(
    const std::string& session) {
    std::optional<InstalledLive> live;
    std::string label;
    std::shared_ptr<ResolvedCell> cell;
    {
        std::lock_guard lk(sessions_mu_);
        auto it = sessions_.find(session);
        if (it == sessions_.end() || it->second.cell->is_resolved()) return std::nullopt;
        label = it->second.label;
        cell = it->second.cell;
        if (it->second.live) {
            live.emplace(std::move(*it->second.live));
            it->second.live.reset();
        }
    }
    stop_label(label, std::move(live));
    auto ack = lifecycle::request_cancel(ctx_, label);
    if (std::holds_alternative<lifecycle::cancel_ack::DeletionPending>(ack))
        return DiscardAuthority{label, std::move(cell)};
    if (auto* f = std::get_if<lifecycle::cancel_ack::FailedToSchedule>(&ack))
        return std::unexpected("Failed to schedule microphone deletion authority: " + f->text);
    return std::nullopt;
}

std::shared_ptr<native::CaptureFeed> CaptureController::live_capture_feed(const std::string& session,
                                                                         std::uint64_t epoch) {
    std::lock_guard lk(sessions_mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end() || !it->second.live || it->second.live->epoch() != epoch) return nullptr;
    return it->second.feed;
}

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

void CaptureController::prune_resolved() {
    std::lock_guard lk(sessions_mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (!it->second.live && it->second.cell->is_resolved()) it = sessions_.erase(it);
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

std::expected<void, std::string> CaptureController::start_monitor(const std::shared_ptr<lifecycle::Hardware>& hardware) {
    if (is_capturing()) return std::unexpected(std::string("cannot start mic monitor while capture is active"));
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

std::shared_ptr<controller::CaptureController> new_controller() {
    auto ctx = lifecycle::process_ctx(std::make_shared<adapters::LocalArtifactStore>());
    return std::make_shared<controller::CaptureController>(std::move(ctx));
}

}  // namespace tv::mic
