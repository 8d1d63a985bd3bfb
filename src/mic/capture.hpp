#pragma once
// The microphone commands between the dispatcher's checked arguments and the
// controller: start with optional live confirmation, mute, stop, cancel,
// resolution, level monitor and device choice.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "framework/api.hpp"
#include "framework/waits.hpp"
#include "mic/controller.hpp"
#include "mic/dto.hpp"
#include "mic/native.hpp"

namespace tv::mic::capture {

// Every recording is encoded as 20 ms frames of mono 48 kHz at 64 kbit/s.
inline const encoder::EncoderConfig kMicEncoderConfig{960, 48000, 64000, 1};
inline constexpr std::chrono::milliseconds kConfirmWait{1500};
inline constexpr std::chrono::milliseconds kConfirmStep{25};

enum class LiveConfirmation : std::uint8_t { Live, Lost, TimedOut };
// Reads the feed's handshake until it is live or lost, or `timeout` has passed,
// pausing up to 25 ms between reads through `waiter` (the runtime's timers: no
// thread waits); `done` receives the answer.
void wait_for_live_confirmation(std::shared_ptr<const native::CaptureFeed> feed, std::chrono::milliseconds timeout,
                                framework::WaiterPtr waiter, framework::Done<LiveConfirmation> done);
// The same on the calling thread.
LiveConfirmation wait_for_live_confirmation(const native::CaptureFeed& feed, std::chrono::milliseconds timeout);

using StartAnswer = std::expected<dto::StartCaptureDto, std::string>;
// `host`: the audio input host (the sound server when null). `request`: the
// start as recorded when the command arrived (CaptureController::request_start).
// The construction runs on the calling thread; the live confirmation's pauses go
// through `waiter`, and `done` receives the answer.
void start_mic_capture(controller::CaptureController& c, const std::string& session_id, framework::ChannelPtr on_level,
                       bool confirm_live, bool muted, framework::WaiterPtr waiter, framework::Done<StartAnswer> done,
                       native::ai::HostPtr host = nullptr,
                       const std::shared_ptr<controller::StartRequest>& request = nullptr);
// The same on the calling thread.
StartAnswer start_mic_capture(controller::CaptureController& c, const std::string& session_id,
                              framework::ChannelPtr on_level, bool confirm_live, bool muted,
                              native::ai::HostPtr host = nullptr);

using MuteAnswer = std::expected<void, std::string>;
// The mute change waits for the audio callbacks of the previous state to leave,
// so it runs on a blocking worker of `runtime` (inline without one), and `done`
// receives the answer there; no task thread waits for it.
void set_mic_capture_muted(controller::CaptureController& c, framework::Runtime* runtime, const std::string& session_id,
                           std::uint64_t epoch, bool muted, framework::Done<MuteAnswer> done);
// The same, the calling thread waiting for the answer.
MuteAnswer set_mic_capture_muted(controller::CaptureController& c, framework::Runtime* runtime,
                                 const std::string& session_id, std::uint64_t epoch, bool muted);
dto::StopCaptureDto stop_mic_capture(controller::CaptureController& c, const std::string& session_id,
                                     std::optional<std::uint64_t> epoch);
dto::StopCaptureDto get_mic_capture_resolution(controller::CaptureController& c, const std::string& session_id);
dto::CancelCaptureDto cancel_mic_capture(controller::CaptureController& c, const std::string& session_id);
std::expected<void, std::string> start_mic_monitor(controller::CaptureController& c,
                                                   std::optional<std::string> device_id, framework::ChannelPtr on_level,
                                                   native::ai::HostPtr host = nullptr);
void stop_mic_monitor(controller::CaptureController& c);
std::expected<void, std::string> select_mic_device(controller::CaptureController& c, const std::string& device_id,
                                                   const native::ai::HostPtr& host = nullptr);

}  // namespace tv::mic::capture
