#pragma once
// The audio input layer: input devices and their input streams on the sound
// server. Two backends share this interface: the real one on libpulse
// (pulse_host(), PulseAudio or PipeWire's pulse server) and a scripted one for
// tests (audio_input/fake.hpp).
//
// Devices: every source that is not a monitor is a device; its source name is the
// device UID and its description the device name. A device lists its supported
// input configurations (ranges) and a default input configuration.
//
// Streams: built stopped, with a data callback (interleaved samples in the
// stream's format, in whole buffers of 10 ms at the stream's rate, whatever
// pieces the server hands over; only the last buffer before a stop may be
// shorter) and an error callback (the stream cannot go on: the device
// disappeared, the server went away ...). Callbacks of one stream run on one
// thread at a time. release() (also run by the destructor) guarantees that no
// callback of the stream runs after it returns; it must not be called from inside
// one of the stream's own callbacks.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv::platform::audio_input {

enum class SampleFormat : uint8_t {
    I8,
    I16,
    I24,
    I32,
    I64,
    U8,
    U16,
    U24,
    U32,
    U64,
    F32,
    F64,
    DsdU8,
    DsdU16,
    DsdU32,
};

// The format's name in this layer's vocabulary: "I8", "I16", ..., "DsdU32".
std::string_view format_name(SampleFormat f) noexcept;

// One supported input configuration: a channel count, a rate range and a format.
struct ConfigRange {
    uint16_t channels = 0;
    uint32_t min_rate = 0;
    uint32_t max_rate = 0;
    SampleFormat format = SampleFormat::F32;
    uint32_t min_buffer_frames = 0;  // buffer-size range; 0/0 when unknown
    uint32_t max_buffer_frames = 0;
    bool operator==(const ConfigRange&) const = default;
};

// A concrete stream configuration. The buffer size is always the layer's default.
struct StreamConfig {
    uint16_t channels = 0;
    uint32_t rate = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const StreamConfig&) const = default;
};

// Data callbacks receive one buffer of interleaved samples; the span is valid only
// during the call. Error callbacks receive the layer's description of the error.
using DataCallbackF32 = std::function<void(std::span<const float>)>;
using DataCallbackI16 = std::function<void(std::span<const int16_t>)>;
using ErrorCallback = std::function<void(std::string_view)>;

template <class T>
using Result = std::expected<T, std::string>;

class InputStream {
public:
    virtual ~InputStream() = default;
    // Starts (or resumes) delivery.
    virtual Result<void> start() = 0;
    // Pauses delivery; the stream may be started again. What the device recorded
    // before the pause (a last short buffer included) is delivered before it returns.
    virtual Result<void> stop() = 0;
    // Stops delivery for good and frees the server's stream. No callback runs after
    // it returns. Idempotent; also done by the destructor.
    virtual void release() noexcept = 0;
};
using InputStreamPtr = std::unique_ptr<InputStream>;

class Device {
public:
    virtual ~Device() = default;
    // The device UID; an error when it cannot be read.
    virtual Result<std::string> uid() const = 0;
    // The device name; an error when it cannot be read.
    virtual Result<std::string> name() const = 0;
    // Supported input configurations, in the layer's order (empty: not an input).
    virtual Result<std::vector<ConfigRange>> supported_input_configs() const = 0;
    virtual Result<StreamConfig> default_input_config() const = 0;
    // Builds a stopped stream. The config's format must be F32 (resp. I16).
    Result<InputStreamPtr> build_input_stream_f32(const StreamConfig& config, DataCallbackF32 on_data,
                                                  ErrorCallback on_error) {
        if (config.format != SampleFormat::F32) return std::unexpected("the configuration's format is not F32");
        return build_input_stream(config, std::move(on_data), nullptr, std::move(on_error));
    }
    Result<InputStreamPtr> build_input_stream_i16(const StreamConfig& config, DataCallbackI16 on_data,
                                                  ErrorCallback on_error) {
        if (config.format != SampleFormat::I16) return std::unexpected("the configuration's format is not I16");
        return build_input_stream(config, nullptr, std::move(on_data), std::move(on_error));
    }

protected:
    // Builds a stopped stream for a config whose format is the one of the data
    // callback given; the other one is empty.
    virtual Result<InputStreamPtr> build_input_stream(const StreamConfig& config, DataCallbackF32 on_f32,
                                                      DataCallbackI16 on_i16, ErrorCallback on_error) = 0;
};
using DevicePtr = std::shared_ptr<Device>;

class Host {
public:
    virtual ~Host() = default;
    // The system's default input device, when there is one (a failure to ask is
    // answered as none).
    virtual std::optional<DevicePtr> default_input_device() = 0;
    // Every device the host knows, in its order (input-only and output-only alike).
    virtual Result<std::vector<DevicePtr>> devices() = 0;
    // True when the sound server answers.
    virtual bool server_reachable() = 0;
};
using HostPtr = std::shared_ptr<Host>;

// The host on the sound server (libpulse), one shared object per process.
HostPtr pulse_host();

}  // namespace tv::platform::audio_input
