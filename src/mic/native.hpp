#pragma once
// The microphone on the audio input layer: device identifiers and the device
// list, stream configuration and normalisation to mono 48 kHz, the capture feed
// with its mute gate, and the hardware object that builds the input streams.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/normalize.hpp"
#include "framework/api.hpp"
#include "mic/lifecycle_core.hpp"
#include "mic/types.hpp"
#include "pcm/bridge.hpp"
#include "pcm/level_meter.hpp"
#include "platform/audio_input/audio_input.hpp"

namespace tv::mic::native {

namespace ai = platform::audio_input;

// ---------------------------------------------------------------------------
// Devices and identifiers

// The UID as it appears inside an identifier: backslash, double quote, tab, CR,
// LF and NUL escaped as \\ \" \t \r \n \0, every other non-printable character as
// \u{hex}; everything else (the single quote, printable non-ASCII) as itself.
std::string escape_uid(std::string_view uid);

// `DeviceId(CoreAudio, "<escaped uid>")`, else the device name, else "Unknown".
std::string device_string_id(const ai::Device& device);

// The host the functions below use when none is given: the sound server.
ai::HostPtr default_host();

// The input devices in the host's order. Error: "Failed to enumerate input devices: {}".
std::expected<std::vector<types::MicDevice>, std::string> list_input_devices(ai::Host& host);
std::expected<std::vector<types::MicDevice>, std::string> list_input_devices();

// True when an input device has exactly this identifier.
std::expected<bool, std::string> input_device_exists(ai::Host& host, std::string_view id);
std::expected<bool, std::string> input_device_exists(std::string_view id);

// The device for an identifier (absent: the system default input device).
// Errors: "No default input device available", "Failed to enumerate input
// devices: {}", "Selected device '{}' not found".
std::expected<ai::DevicePtr, std::string> resolve_device(ai::Host& host, const std::optional<std::string>& id);

// ---------------------------------------------------------------------------
// Configuration and normalisation

struct NormalizeParams {
    bool normalize = false;
    uint32_t input_rate = 48000;
    uint16_t input_channels = 1;
    bool operator==(const NormalizeParams&) const = default;
};

struct ChosenConfig {
    ai::StreamConfig config;
    NormalizeParams params;
    bool operator==(const ChosenConfig&) const = default;
};

// True for the formats a stream can be built in (F32, I16).
bool capturable(ai::SampleFormat f);

// Chooses the stream configuration of a device. Errors: "Failed to query device
// configs: {}", "Failed to get default input config: {}".
std::expected<ChosenConfig, std::string> choose_config(const ai::Device& device);

// Per-stream normalisation: downmix and one streaming resampler kept across the
// stream's buffers. Buffers of a 48 kHz mono device pass through unchanged.
class StreamNormalizer {
public:
    StreamNormalizer(NormalizeParams params, std::string label);
    // The buffer as mono 48 kHz in `out`; false after a failure, which is written
    // to standard error as "Mic {label} normalize error: {message}".
    bool process(std::span<const float> samples, std::vector<float>& out);
    // The stream's end: what the resampler still holds back, in `out` (empty when
    // nothing is resampled), so the stream's total is exactly its input at 48 kHz.
    // False after a failure, written like process()'s.
    bool finish(std::vector<float>& out);
    const NormalizeParams& params() const { return params_; }

private:
    NormalizeParams params_;
    std::string label_;
    std::vector<float> mono_;
    std::unique_ptr<encoder::StreamingResampler> resampler_;
};

// 16-bit samples to float: v / 32768.
void i16_to_f32(std::span<const int16_t> in, std::vector<float>& out);

// ---------------------------------------------------------------------------
// Capture feed and its gate

inline constexpr const char* kMuteDrainError = "microphone callback did not drain for the mute change";
inline constexpr size_t kFeedChunk = 4800;

// Lets a mute change wait until no capture callback of the previous setting runs.
class CaptureGate {
public:
    explicit CaptureGate(bool muted) : state_(muted ? 1 : 0) {}

    // A callback inside the gate; leaving is the destructor.
    class Entry {
    public:
        Entry(CaptureGate& g, unsigned parity, bool muted) : g_(&g), parity_(parity), muted_(muted) {}
        Entry(Entry&& o) noexcept : g_(std::exchange(o.g_, nullptr)), parity_(o.parity_), muted_(o.muted_) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() {
            if (g_) g_->in_flight_[parity_].fetch_sub(1, std::memory_order_acq_rel);
        }
        bool muted() const { return muted_; }
        unsigned parity() const { return parity_; }

    private:
        CaptureGate* g_;
        unsigned parity_;
        bool muted_;
    };

    Entry enter() noexcept;
    // Success once no callback is in flight under `parity`, else kMuteDrainError
    // when the deadline passes first (polls every 200 microseconds).
    std::expected<void, std::string> wait_drained(unsigned parity, std::chrono::steady_clock::time_point deadline);

    uint64_t state() const { return state_.load(); }
    uint64_t in_flight(unsigned parity) const { return in_flight_[parity & 1].load(); }

private:
    friend class CaptureFeed;
    std::mutex pending_mu_;
    std::optional<unsigned> pending_parity_;
    std::atomic<uint64_t> in_flight_[2]{0, 0};
    std::atomic<uint64_t> state_;
};

enum class Handshake : uint8_t { Pending = 0, Live = 1, Lost = 2 };

// Where a recording's capture callback meets the rest of the microphone side.
class CaptureFeed {
public:
    explicit CaptureFeed(bool muted) : gate_(muted) {}
    static std::shared_ptr<CaptureFeed> create(bool muted) { return std::make_shared<CaptureFeed>(muted); }

    // Hands the bridge's producer to the feed (released at once when the feed is lost).
    void install(pcm::PcmProducer producer);
    // From the capture callback only: never waits. Lost uncounted when the feed is
    // busy or has no producer; otherwise offered in chunks of at most 4800.
    void push(std::span<const float> samples) noexcept;
    // Switches the mute flag and waits (500 ms at most, covering an earlier
    // undrained change) for the callbacks of the previous setting.
    std::expected<void, std::string> set_muted(bool muted);
    // Marks the feed lost and releases its producer; true when this call did so.
    bool mark_lost_and_drop();

    uint8_t handshake() const { return handshake_.load(); }
    CaptureGate& gate() { return gate_; }

    // How long a mute change may wait (tests shorten it).
    std::chrono::milliseconds mute_wait{500};

private:
    std::mutex producer_mu_;
    std::optional<pcm::PcmProducer> producer_;
    CaptureGate gate_;
    std::atomic<uint8_t> handshake_{0};
};

// ---------------------------------------------------------------------------
// Streams and the hardware object

// One started input stream; shutting it down (or dropping it) stops and releases it.
class AudioDeviceStream final : public lifecycle::NativeStream {
public:
    // `on_ended` (optional) runs once after the stream has stopped for good and no
    // callback of it runs any more: what the callbacks still hold back is handed on.
    explicit AudioDeviceStream(ai::InputStreamPtr stream, std::function<void()> on_ended = nullptr)
        : stream_(std::move(stream)), on_ended_(std::move(on_ended)) {}
    ~AudioDeviceStream() override;
    std::expected<void, std::string> shutdown() override;

private:
    ai::InputStreamPtr stream_;
    std::function<void()> on_ended_;
};

// The microphone's hardware: one per start command.
class AudioDeviceHardware final : public lifecycle::Hardware {
public:
    AudioDeviceHardware(std::optional<std::string> device, framework::ChannelPtr level_channel,
                        std::shared_ptr<CaptureFeed> feed, ai::HostPtr host = nullptr);
    // capture: the recording's stream (needs the feed); otherwise the level monitor.
    std::expected<std::unique_ptr<lifecycle::NativeStream>, lifecycle::BuildError> build(bool capture) override;

    const std::optional<std::string>& device() const { return device_; }
    const std::shared_ptr<CaptureFeed>& feed() const { return feed_; }

private:
    std::optional<std::string> device_;
    framework::ChannelPtr level_channel_;
    std::shared_ptr<CaptureFeed> feed_;
    ai::HostPtr host_;
};

}  // namespace tv::mic::native
