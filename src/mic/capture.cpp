/*
 * Connects microphone requests to the capture controller: starting, confirming, muting, stopping,
 * monitoring and choosing a device. A start builds one feed that the hardware, the controller and
 * the confirmation wait share; the wait polls the feed's handshake until it is live, lost or out
 * of time. Starting and muting come in a callback form and a blocking form that wraps it. Session
 * id and epoch tie mute and stop requests to one particular capture.
 */
#include "mic/capture.hpp"

#include <future>

#include "session/session_id.hpp"

namespace tv::mic::capture {

namespace {

// State of one wait, owned by a single unique_ptr that passes from each poll to the next, so polls
// do not overlap and done is called once.
struct Confirmation {
    std::shared_ptr<const native::CaptureFeed> feed;
    std::chrono::steady_clock::time_point deadline;
    framework::WaiterPtr waiter;
    framework::Done<LiveConfirmation> done;
};

// One poll step. The handshake is read before the clock, so a zero timeout still gets one reading
// and a Live value at the deadline wins over TimedOut. If undecided, it schedules itself through
// the waiter.
void read_handshake(std::unique_ptr<Confirmation> c) {
    const auto h = c->feed->handshake();
    if (h == static_cast<std::uint8_t>(native::Handshake::Live)) return c->done(LiveConfirmation::Live);
    if (h == static_cast<std::uint8_t>(native::Handshake::Lost)) return c->done(LiveConfirmation::Lost);
    const auto now = std::chrono::steady_clock::now();
    if (now >= c->deadline) return c->done(LiveConfirmation::TimedOut);
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - now);
    // The last pause is shortened to the time left. With 0.4 ms left the conversion truncates to
    // 0, which is raised to 1 ms so the wait does not spin without pausing.
    const auto pause = remaining < kConfirmStep ? std::max(remaining, std::chrono::milliseconds(1)) : kConfirmStep;
    // A separate copy keeps the waiter alive during the call, because the record that holds it
    // moves into the callback.
    auto waiter = c->waiter;
    waiter->pause(pause, [c = std::move(c)]() mutable { read_handshake(std::move(c)); });
}

}  // namespace

void wait_for_live_confirmation(std::shared_ptr<const native::CaptureFeed> feed, std::chrono::milliseconds timeout,
                                framework::WaiterPtr waiter, framework::Done<LiveConfirmation> done) {
    auto c = std::make_unique<Confirmation>();
    c->feed = std::move(feed);
    c->deadline = std::chrono::steady_clock::now() + timeout;
    c->waiter = std::move(waiter);
    c->done = std::move(done);
    read_handshake(std::move(c));
}

LiveConfirmation wait_for_live_confirmation(const native::CaptureFeed& feed, std::chrono::milliseconds timeout) {
    LiveConfirmation out = LiveConfirmation::TimedOut;
    // Runs to its end before this returns: the feed is only borrowed.
    wait_for_live_confirmation(std::shared_ptr<const native::CaptureFeed>(std::shared_ptr<void>(), &feed), timeout,
                               framework::blocking_waiter(), [&out](LiveConfirmation r) { out = r; });
    return out;
}

// Each exit answers through done: a bad id, a start that is not Recording, an unconfirmed start
// when confirmation was not asked for, or the result of the wait. The callback keeps a plain
// reference to the controller, which must therefore outlive the wait.
void start_mic_capture(controller::CaptureController& c, const std::string& session_id, framework::ChannelPtr on_level,
                       bool confirm_live, bool muted, framework::WaiterPtr waiter, framework::Done<StartAnswer> done,
                       native::ai::HostPtr host, const std::shared_ptr<controller::StartRequest>& request) {
    if (auto v = session::validate_session_id(session_id); !v) return done(std::unexpected(v.error()));
    auto device = c.selected_device();
    auto feed = native::CaptureFeed::create(muted);
    auto hardware = std::make_shared<native::AudioDeviceHardware>(device, std::move(on_level), feed, std::move(host));
    auto dto = c.start_capture(session_id, hardware, kMicEncoderConfig, feed, request);
    if (dto.kind != dto::StartCaptureDto::Kind::Recording) return done(dto);
    (void)c.attach_capture_feed(session_id, dto.epoch, feed);
    if (!confirm_live) return done(dto);
    wait_for_live_confirmation(feed, kConfirmWait, std::move(waiter),
                               [&c, session_id, dto, feed, done = std::move(done)](LiveConfirmation r) mutable {
                                   // Anything but Live stops the capture, limited to this epoch so
                                   // that a newer capture of the same session is not the target.
                                   if (r == LiveConfirmation::Live) return done(dto);
                                   (void)c.stop_capture_if_epoch(session_id, dto.epoch);
                                   // A zero timeout reads the handshake once more without pausing.
                                   // A device lost just after the wait timed out is then reported
                                   // as unavailable and not as merely unconfirmed.
                                   const bool lost = wait_for_live_confirmation(*feed, std::chrono::milliseconds(0)) ==
                                                     LiveConfirmation::Lost;
                                   done(dto::StartCaptureDto::failed_unverified(
                                       lost ? "microphone device became unavailable before capture was confirmed"
                                            : "microphone capture could not be confirmed"));
                               });
}

StartAnswer start_mic_capture(controller::CaptureController& c, const std::string& session_id,
                              framework::ChannelPtr on_level, bool confirm_live, bool muted, native::ai::HostPtr host) {
    // The empty error is only a starting value; the blocking waiter lets done overwrite it before
    // the function returns.
    StartAnswer out = std::unexpected(std::string());
    start_mic_capture(
        c, session_id, std::move(on_level), confirm_live, muted, framework::blocking_waiter(),
        [&out](StartAnswer r) { out = std::move(r); }, std::move(host));
    return out;
}

namespace {

// Turns exceptions into error answers, so the callback still gets a result when this runs as a
// runtime task.
MuteAnswer mute(const std::shared_ptr<native::CaptureFeed>& feed, bool muted) {
    try {
        return feed->set_muted(muted);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("microphone mute control failed: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("microphone mute control failed: the task failed"));
    }
}

}  // namespace

void set_mic_capture_muted(controller::CaptureController& c, framework::Runtime* runtime, const std::string& session_id,
                           std::uint64_t epoch, bool muted, framework::Done<MuteAnswer> done) {
    if (auto v = session::validate_session_id(session_id); !v) return done(std::unexpected(v.error()));
    auto feed = c.live_capture_feed(session_id, epoch);
    if (!feed) return done(std::unexpected(std::string("no live microphone capture for this session and epoch")));
    // Without a runtime the change runs on the calling thread, and done is called before this
    // returns.
    if (!runtime) return done(mute(feed, muted));
    // The task and the refusal path below both need the callback, so they share one. If it were
    // moved into the task, a refused spawn would leave nothing to answer with.
    auto box = std::make_shared<framework::Done<MuteAnswer>>(std::move(done));
    const bool spawned = runtime->spawn_blocking([box, feed, muted] { (*box)(mute(feed, muted)); });
    if (!spawned) (*box)(std::unexpected(std::string("microphone mute control failed: the runtime is shut down")));
}

MuteAnswer set_mic_capture_muted(controller::CaptureController& c, framework::Runtime* runtime,
                                 const std::string& session_id, std::uint64_t epoch, bool muted) {
    auto promise = std::make_shared<std::promise<MuteAnswer>>();
    auto result = promise->get_future();
    set_mic_capture_muted(c, runtime, session_id, epoch, muted,
                          [promise](MuteAnswer r) { promise->set_value(std::move(r)); });
    try {
        return result.get();
    } catch (const std::exception& e) {  // the blocking task was dropped unrun
        return std::unexpected(std::string("microphone mute control failed: ") + e.what());
    }
}

// With an epoch, the stop is conditional and its own result is dropped; the answer is the
// session's resolution, whether or not that epoch was still running. Without one, the session is
// stopped directly.
dto::StopCaptureDto stop_mic_capture(controller::CaptureController& c, const std::string& session_id,
                                     std::optional<std::uint64_t> epoch) {
    if (!epoch) return c.stop_capture(session_id);
    (void)c.stop_capture_if_epoch(session_id, *epoch);
    return c.get_resolution(session_id);
}

dto::StopCaptureDto get_mic_capture_resolution(controller::CaptureController& c, const std::string& session_id) {
    return c.get_resolution(session_id);
}

dto::CancelCaptureDto cancel_mic_capture(controller::CaptureController& c, const std::string& session_id) {
    return c.cancel_capture(session_id);
}

std::expected<void, std::string> start_mic_monitor(controller::CaptureController& c,
                                                   std::optional<std::string> device_id, framework::ChannelPtr on_level,
                                                   native::ai::HostPtr host) {
    // An explicit device applies to this monitor alone and leaves the stored selection unchanged.
    // The null feed below means a monitor has no handshake or mute control through a feed.
    auto device = device_id ? std::move(device_id) : c.selected_device();
    auto hardware =
        std::make_shared<native::AudioDeviceHardware>(device, std::move(on_level), nullptr, std::move(host));
    return c.start_monitor(hardware);
}

void stop_mic_monitor(controller::CaptureController& c) { c.retire_monitor(); }

// An empty id clears the selection. Otherwise the device must exist first: a failed lookup and an
// unknown id give different errors, and both leave the earlier selection in place.
std::expected<void, std::string> select_mic_device(controller::CaptureController& c, const std::string& device_id,
                                                   const native::ai::HostPtr& host) {
    if (device_id.empty()) {
        c.select_device(std::nullopt);
        return {};
    }
    auto exists = host ? native::input_device_exists(*host, device_id) : native::input_device_exists(device_id);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::unexpected("Invalid device ID: '" + device_id + "' not found in available input devices");
    c.select_device(device_id);
    return {};
}

}  // namespace tv::mic::capture
