#include "mic/capture.hpp"

#include <future>
#include <thread>

#include "lib/validation.hpp"

namespace tv::mic::capture {

LiveConfirmation wait_for_live_confirmation(const native::CaptureFeed& feed, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto h = feed.handshake();
        if (h == static_cast<std::uint8_t>(native::Handshake::Live)) return LiveConfirmation::Live;
        if (h == static_cast<std::uint8_t>(native::Handshake::Lost)) return LiveConfirmation::Lost;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return LiveConfirmation::TimedOut;
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(remaining < kConfirmStep ? std::max(remaining, std::chrono::milliseconds(1))
                                                             : kConfirmStep);
    }
}

std::expected<dto::StartCaptureDto, std::string> start_mic_capture(controller::CaptureController& c,
                                                                   const std::string& session_id,
                                                                   framework::ChannelPtr on_level, bool confirm_live,
                                                                   bool muted, native::ai::HostPtr host,
                                                                   std::shared_ptr<controller::StartRequest> request) {
    if (auto v = lib::validate_session_id(session_id); !v) return std::unexpected(v.error());
    auto device = c.selected_device();
    auto feed = native::CaptureFeed::create(muted);
    auto hardware = std::make_shared<native::AudioDeviceHardware>(device, std::move(on_level), feed, std::move(host));
    auto dto = c.start_capture(session_id, hardware, kMicEncoderConfig, feed, request);
    if (dto.kind != dto::StartCaptureDto::Kind::Recording) return dto;
    (void)c.attach_capture_feed(session_id, dto.epoch, feed);
    if (!confirm_live) return dto;
    if (wait_for_live_confirmation(*feed, kConfirmWait) == LiveConfirmation::Live) return dto;
    (void)c.stop_capture_if_epoch(session_id, dto.epoch);
    const bool lost = wait_for_live_confirmation(*feed, std::chrono::milliseconds(0)) == LiveConfirmation::Lost;
    return dto::StartCaptureDto::failed_unverified(lost ? "microphone device became unavailable before capture was confirmed"
                                                        : "microphone capture could not be confirmed");
}

std::expected<void, std::string> set_mic_capture_muted(controller::CaptureController& c, framework::Runtime* runtime,
                                                       const std::string& session_id, std::uint64_t epoch, bool muted) {
    if (auto v = lib::validate_session_id(session_id); !v) return std::unexpected(v.error());
    auto feed = c.live_capture_feed(session_id, epoch);
    if (!feed) return std::unexpected(std::string("no live microphone capture for this session and epoch"));
    if (!runtime) return feed->set_muted(muted);
    auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = promise->get_future();
    const bool spawned = runtime->spawn_blocking([promise, feed, muted] {
        try {
            promise->set_value(feed->set_muted(muted));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (!spawned) return std::unexpected(std::string("microphone mute control failed: the runtime is shut down"));
    try {
        return result.get();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("microphone mute control failed: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("microphone mute control failed: the task failed"));
    }
}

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
                                                   std::optional<std::string> device_id,
                                                   framework::ChannelPtr on_level, native::ai::HostPtr host) {
    auto device = device_id ? std::move(device_id) : c.selected_device();
    auto hardware = std::make_shared<native::AudioDeviceHardware>(device, std::move(on_level), nullptr, std::move(host));
    return c.start_monitor(hardware);
}

void stop_mic_monitor(controller::CaptureController& c) { c.retire_monitor(); }

std::expected<void, std::string> select_mic_device(controller::CaptureController& c, const std::string& device_id,
                                                   native::ai::HostPtr host) {
    if (device_id.empty()) {
        c.select_device(std::nullopt);
        return {};
    }
    auto exists = host ? native::input_device_exists(*host, device_id) : native::input_device_exists(device_id);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists)
        return std::unexpected("Invalid device ID: '" + device_id + "' not found in available input devices");
    c.select_device(device_id);
    return {};
}

}  // namespace tv::mic::capture
