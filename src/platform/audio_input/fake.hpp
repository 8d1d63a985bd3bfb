#pragma once
// A scripted audio input host for tests: devices described by value, failure
// injection on every call, and streams whose data and errors are delivered by the
// test, on whatever thread it calls from.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_input/audio_input.hpp"

namespace tv::platform::audio_input::fake {

class StreamHandle;

// What one fake device looks like. An absent uid/name reads as an error.
struct DeviceSpec {
    std::optional<std::string> uid;
    std::optional<std::string> name;
    std::vector<ConfigRange> ranges;             // empty: output-only
    std::optional<StreamConfig> default_config;  // absent: the query fails
    // Failure injection: a text here makes that call fail with it.
    std::optional<std::string> fail_configs;
    std::optional<std::string> fail_build;
    std::optional<std::string> fail_start;
    std::optional<std::string> fail_stop;
    // Runs inside each stop() of the device's streams, on the stopping thread,
    // while the stream still delivers: the place to hand on the last short
    // buffer, as a real server's stream does, or to make the stop slow.
    std::function<void(StreamHandle&)> on_stop;
};

// Convenience: a device with one range [rate, rate] of `channels` in `format`,
// whose default configuration is the same.
DeviceSpec simple_device(std::string uid, std::string name, uint16_t channels, uint32_t rate,
                         SampleFormat format = SampleFormat::F32);

class FakeStream;

// One stream built by a fake device; the test drives it.
class StreamHandle {
public:
    explicit StreamHandle(std::shared_ptr<FakeStream> s) : s_(std::move(s)) {}
    // Delivers one buffer to the data callback on the calling thread. Answers false
    // (and calls nothing) when the stream is not started or released, or when the
    // buffer's type does not match the stream's format.
    bool deliver_f32(std::span<const float> samples);
    bool deliver_i16(std::span<const int16_t> samples);
    // Calls the error callback on the calling thread (unless released).
    bool fail(std::string_view error);
    StreamConfig config() const;
    bool started() const;
    bool released() const;
    int start_calls() const;
    int stop_calls() const;

private:
    std::shared_ptr<FakeStream> s_;
};

class FakeHost final : public Host, public std::enable_shared_from_this<FakeHost> {
public:
    // Devices in the host's order; `default_index` names the default input device.
    void set_devices(std::vector<DeviceSpec> devices, std::optional<size_t> default_index);
    void set_fail_devices(std::optional<std::string> error);
    void set_reachable(bool reachable);

    std::optional<DevicePtr> default_input_device() override;
    Result<std::vector<DevicePtr>> devices() override;
    bool server_reachable() override;

    // Streams built so far, oldest first.
    std::vector<StreamHandle> streams() const;
    // How many times devices() was asked.
    int enumerations() const;

    // For the devices: records a built stream.
    void note_stream(std::shared_ptr<FakeStream> s);

private:
    mutable std::mutex mu_;
    std::vector<DeviceSpec> specs_;
    std::optional<size_t> default_index_;
    std::optional<std::string> fail_devices_;
    bool reachable_ = true;
    std::vector<std::shared_ptr<FakeStream>> streams_;
    int enumerations_ = 0;
};

}  // namespace tv::platform::audio_input::fake
