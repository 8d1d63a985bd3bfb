#pragma once
#include <functional>
// The microphone's managed state: which session has which recording, the
// recording numbers, the chosen input device and the level monitor. It turns
// requests into lifecycle operations and their answers into result records.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "framework/waits.hpp"
#include "mic/dto.hpp"
#include "mic/lifecycle_session.hpp"
#include "mic/native.hpp"

namespace tv::mic::controller {

using lifecycle::InstalledLive;
using lifecycle::ResolvedCell;

struct SessionSlot {
    std::string label;
    std::shared_ptr<ResolvedCell> cell;
    std::optional<InstalledLive> live;
    std::shared_ptr<native::CaptureFeed> feed;
    // The recording's start is still constructing it. A stop, cancel or
    // discard that finds the slot in this state stops the construction
    // through the lifecycle and marks it, so that the start ends superseded.
    bool constructing = false;
    bool stopped_while_constructing = false;
};

// A start the page has sent whose task has not reached the session map yet. It
// is recorded when the command arrives, in the order the page sent its
// commands, so that a stop, cancel or discard sent after it finds it even when
// its task runs first: the request is then cancelled and the start answers
// superseded without opening the device. The controller keeps only a weak
// reference: a request dropped unused (a task that never ran or whose
// arguments were refused) is gone with it.
struct StartRequest {
    bool cancelled = false;  // under the controller's session lock
};

// The waiting form of a discard: holds the recording's cell only.
class DiscardAuthorityTicket {
public:
    using Verdict = std::expected<void, std::string>;
    explicit DiscardAuthorityTicket(std::shared_ptr<ResolvedCell> cell) : cell_(std::move(cell)) {}
    // Reads the cell up to `reads` times with `pause` between unresolved reads
    // (none after the last), the pauses waited out by `waiter`; `done` receives
    // the verdict. With the runtime's timer waiter no thread waits.
    void wait_verified_with(std::uint32_t reads, std::chrono::milliseconds pause, framework::WaiterPtr waiter,
                            framework::Done<Verdict> done) &&;
    // The same on the calling thread; `sleep` waits out each pause (empty: sleep).
    Verdict wait_verified_with(std::uint32_t reads, std::chrono::milliseconds pause,
                               const std::function<void(std::chrono::milliseconds)>& sleep = {}) &&;
    static constexpr std::uint32_t kReads = 20;
    static constexpr std::chrono::milliseconds kPause{300};
    Verdict wait_verified() && { return std::move(*this).wait_verified_with(kReads, kPause); }

private:
    std::shared_ptr<ResolvedCell> cell_;
};

struct DiscardAuthority {
    std::string label;
    std::shared_ptr<ResolvedCell> cell;
    std::expected<void, std::string> wait_verified() && {
        return DiscardAuthorityTicket(std::move(cell)).wait_verified();
    }
};

class CaptureController {
public:
    explicit CaptureController(std::shared_ptr<lifecycle::Ctx> ctx) : ctx_(std::move(ctx)) {}

    // Records a start of `session` as it arrives; its task hands the request to
    // start_capture. Cheap: it takes the session lock only.
    std::shared_ptr<StartRequest> request_start(const std::string& session);
    // `request`: what request_start answered for this start (null: a start that
    // was not recorded on arrival).
    dto::StartCaptureDto start_capture(const std::string& session, const std::shared_ptr<lifecycle::Hardware>& hardware,
                                       const encoder::EncoderConfig& config, std::shared_ptr<native::CaptureFeed> feed,
                                       const std::shared_ptr<StartRequest>& request = nullptr);
    dto::StopCaptureDto stop_capture(const std::string& session);
    bool stop_capture_if_epoch(const std::string& session, std::uint64_t epoch);
    dto::StopCaptureDto get_resolution(const std::string& session);
    dto::CancelCaptureDto cancel_capture(const std::string& session);
    std::expected<std::optional<DiscardAuthority>, std::string> discard_and_retain_unresolved(
        const std::string& session);
    std::shared_ptr<native::CaptureFeed> live_capture_feed(const std::string& session, std::uint64_t epoch);
    bool attach_capture_feed(const std::string& session, std::uint64_t epoch,
                             std::shared_ptr<native::CaptureFeed> feed);
    bool is_capturing();
    void prune_resolved();
    void select_device(std::optional<std::string> id);
    std::optional<std::string> selected_device();
    std::expected<void, std::string> start_monitor(const std::shared_ptr<lifecycle::Hardware>& hardware);
    void retire_monitor();

    const std::shared_ptr<lifecycle::Ctx>& context() const { return ctx_; }

private:
    // What a stop takes out of a slot: its label and cell, the live handle if
    // any, and whether the recording was still being constructed.
    struct Taken {
        std::string label;
        std::shared_ptr<ResolvedCell> cell;
        std::optional<InstalledLive> live;
        bool constructing = false;
    };
    // Under the map lock: takes the slot's live handle out, or marks its
    // construction stopped. Nothing when the session has no slot.
    static Taken take_for_stop(SessionSlot& slot);
    // Also cancels the session's recorded starts (`cancelled_start`).
    std::optional<Taken> take_for_stop(const std::string& session, bool& cancelled_start);
    // Under the map lock: cancels the session's recorded starts that no task
    // has taken over; true when there was one.
    bool cancel_requested_starts(const std::string& session);
    // Under the map lock: whether `request` was cancelled; takes it out of the
    // recorded starts either way.
    bool take_over_request(const std::string& session, const std::shared_ptr<StartRequest>& request);
    // Stops the lifecycle session of what was taken (a live recording or one
    // still being constructed); nothing for a slot that was stopped before.
    void stop_taken(Taken& taken);

    std::shared_ptr<lifecycle::Ctx> ctx_;
    std::mutex sessions_mu_;
    std::unordered_map<std::string, SessionSlot> sessions_;
    std::unordered_multimap<std::string, std::weak_ptr<StartRequest>> requested_;  // under sessions_mu_
    std::mutex monitor_mu_;
    std::optional<std::pair<std::string, InstalledLive>> monitor_;
    std::atomic<std::uint64_t> monitor_counter_{0};
    std::atomic<std::uint64_t> capture_counter_{0};
    std::mutex device_mu_;
    std::optional<std::string> selected_device_;
};

}  // namespace tv::mic::controller

namespace tv::mic {
// The production controller over the process-wide lifecycle context.
std::shared_ptr<controller::CaptureController> new_controller();
}  // namespace tv::mic
