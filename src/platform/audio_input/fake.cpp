/*
 * Plays the part of a sound server in memory, under the control of a test. FakeHost turns its
 * stored DeviceSpecs into FakeDevices; a device builds a FakeStream and registers it with the
 * host, where the test finds it through streams(). The stream then has two users: FakeInputStream
 * starts, stops and releases it for the code under test, while StreamHandle pushes samples and
 * errors into it for the test. State changes and deliveries take the stream's own mutex, which is
 * separate from the host's.
 */
#include "platform/audio_input/fake.hpp"

#include <condition_variable>

namespace tv::platform::audio_input::fake {

// A fake stream: delivery runs under `mu` so that release() waits for a delivery
// in progress and none starts afterwards.
class FakeStream {
public:
    StreamConfig config;
    DataCallbackF32 on_f32;
    DataCallbackI16 on_i16;
    ErrorCallback on_error;
    // Copied from the device's spec when the stream is built, so later changes to the host's
    // devices do not reach an existing stream.
    std::optional<std::string> fail_start, fail_stop;
    std::function<void(StreamHandle&)> on_stop;

    // Recursive because stop() runs on_stop with it held, and that hook delivers through a
    // StreamHandle, which locks it again on the same thread.
    mutable std::recursive_mutex mu;
    bool started = false;
    bool released = false;
    // Attempts are counted, including those that fail.
    int starts = 0, stops = 0;
};

namespace {

// The side of a FakeStream that the code under test owns. Destroying it releases the stream, but
// the FakeStream itself lives on while the host or a handle refers to it.
class FakeInputStream final : public InputStream {
public:
    explicit FakeInputStream(std::shared_ptr<FakeStream> s) : s_(std::move(s)) {}
    ~FakeInputStream() override { release(); }
    Result<void> start() override {
        std::lock_guard lk(s_->mu);
        ++s_->starts;
        if (s_->released) return std::unexpected("stream released");
        if (s_->fail_start) return std::unexpected(*s_->fail_start);
        s_->started = true;
        return {};
    }
    Result<void> stop() override {
        std::lock_guard lk(s_->mu);
        ++s_->stops;
        // The hook runs while started is still true, so its deliveries are accepted. It comes
        // before the injected failure, so a stop that is set to fail runs it too.
        if (s_->on_stop && s_->started && !s_->released) {
            StreamHandle handle(s_);
            s_->on_stop(handle);
        }
        // A failed stop leaves the stream started, and deliveries go on.
        if (s_->fail_stop) return std::unexpected(*s_->fail_stop);
        s_->started = false;
        return {};
    }
    void release() noexcept override {
        std::lock_guard lk(s_->mu);
        s_->started = false;
        s_->released = true;
        // Dropping the callbacks also frees what they captured, even though the host keeps the
        // FakeStream in its list.
        s_->on_f32 = nullptr;
        s_->on_i16 = nullptr;
        s_->on_error = nullptr;
    }

private:
    std::shared_ptr<FakeStream> s_;
};

// A device answers from its own copy of the spec, so one already handed out keeps its answers
// after set_devices(). It refers to the host weakly and does not keep it alive.
class FakeDevice final : public Device {
public:
    FakeDevice(std::weak_ptr<FakeHost> host, DeviceSpec spec) : host_(std::move(host)), spec_(std::move(spec)) {}
    Result<std::string> uid() const override {
        if (!spec_.uid) return std::unexpected("uid unavailable");
        return *spec_.uid;
    }
    Result<std::string> name() const override {
        if (!spec_.name) return std::unexpected("name unavailable");
        return *spec_.name;
    }
    Result<std::vector<ConfigRange>> supported_input_configs() const override {
        if (spec_.fail_configs) return std::unexpected(*spec_.fail_configs);
        return spec_.ranges;
    }
    Result<StreamConfig> default_input_config() const override {
        if (!spec_.default_config) return std::unexpected("no default input configuration");
        return *spec_.default_config;
    }

private:
    Result<InputStreamPtr> build_input_stream(const StreamConfig& c, DataCallbackF32 f, DataCallbackI16 i,
                                              ErrorCallback e) override {
        if (spec_.fail_build) return std::unexpected(*spec_.fail_build);
        auto s = std::make_shared<FakeStream>();
        s->config = c;
        s->on_f32 = std::move(f);
        s->on_i16 = std::move(i);
        s->on_error = std::move(e);
        s->fail_start = spec_.fail_start;
        s->fail_stop = spec_.fail_stop;
        s->on_stop = spec_.on_stop;
        // When the host is already gone the stream is still built and works, but no list records
        // it.
        if (auto h = host_.lock()) h->note_stream(s);
        return std::make_unique<FakeInputStream>(s);
    }
    std::weak_ptr<FakeHost> host_;
    DeviceSpec spec_;
};

}  // namespace

DeviceSpec simple_device(std::string uid, std::string name, uint16_t channels, uint32_t rate, SampleFormat format) {
    DeviceSpec d;
    d.uid = std::move(uid);
    d.name = std::move(name);
    // Minimum and maximum rate are equal, and the 0/0 buffer range means unknown.
    d.ranges = {ConfigRange{channels, rate, rate, format, 0, 0}};
    d.default_config = StreamConfig{channels, rate, format};
    return d;
}

bool StreamHandle::deliver_f32(std::span<const float> samples) {
    std::lock_guard lk(s_->mu);
    // Only the callback matching the stream's format was set when it was built, so a buffer of the
    // other type ends here.
    if (!s_->started || s_->released || !s_->on_f32) return false;
    s_->on_f32(samples);
    return true;
}
bool StreamHandle::deliver_i16(std::span<const int16_t> samples) {
    std::lock_guard lk(s_->mu);
    if (!s_->started || s_->released || !s_->on_i16) return false;
    s_->on_i16(samples);
    return true;
}
bool StreamHandle::fail(std::string_view error) {
    std::lock_guard lk(s_->mu);
    // Unlike a delivery, an error does not need a started stream: a device can disappear while the
    // stream is paused.
    if (s_->released || !s_->on_error) return false;
    s_->on_error(error);
    return true;
}
// Read without the lock, since the configuration is written only before the stream is shared.
StreamConfig StreamHandle::config() const { return s_->config; }
bool StreamHandle::started() const {
    std::lock_guard lk(s_->mu);
    return s_->started;
}
bool StreamHandle::released() const {
    std::lock_guard lk(s_->mu);
    return s_->released;
}
int StreamHandle::start_calls() const {
    std::lock_guard lk(s_->mu);
    return s_->starts;
}
int StreamHandle::stop_calls() const {
    std::lock_guard lk(s_->mu);
    return s_->stops;
}

void FakeHost::set_devices(std::vector<DeviceSpec> devices, std::optional<size_t> default_index) {
    std::lock_guard lk(mu_);
    specs_ = std::move(devices);
    default_index_ = default_index;
}
void FakeHost::set_fail_devices(std::optional<std::string> error) {
    std::lock_guard lk(mu_);
    fail_devices_ = std::move(error);
}
void FakeHost::set_reachable(bool reachable) {
    std::lock_guard lk(mu_);
    reachable_ = reachable;
}

std::optional<DevicePtr> FakeHost::default_input_device() {
    std::lock_guard lk(mu_);
    // An index past the end of the list means no default device.
    if (!default_index_ || *default_index_ >= specs_.size()) return std::nullopt;
    // The system's default input is always a device with an input side.
    const auto& d = specs_[*default_index_];
    // A device with no ranges but an injected configuration error still counts as an input, so the
    // caller gets to meet that error.
    if (d.ranges.empty() && !d.fail_configs) return std::nullopt;
    // The host has to be owned by a shared_ptr: otherwise weak_from_this() is empty and streams
    // built by the device are not recorded.
    return std::make_shared<FakeDevice>(weak_from_this(), specs_[*default_index_]);
}

Result<std::vector<DevicePtr>> FakeHost::devices() {
    std::lock_guard lk(mu_);
    // Counted before the injected failure, so failed listings are included.
    ++enumerations_;
    if (fail_devices_) return std::unexpected(*fail_devices_);
    std::vector<DevicePtr> out;
    out.reserve(specs_.size());
    // Each listing makes new device objects; the same device in two listings is matched by its
    // UID, not by its pointer.
    for (const auto& s : specs_) out.push_back(std::make_shared<FakeDevice>(weak_from_this(), s));
    return out;
}

bool FakeHost::server_reachable() {
    std::lock_guard lk(mu_);
    return reachable_;
}

// Returns a snapshot of handles that share the streams. Released streams stay in it, so a test can
// still read their counters.
std::vector<StreamHandle> FakeHost::streams() const {
    std::lock_guard lk(mu_);
    std::vector<StreamHandle> out;
    out.reserve(streams_.size());
    for (const auto& s : streams_) out.emplace_back(s);
    return out;
}
int FakeHost::enumerations() const {
    std::lock_guard lk(mu_);
    return enumerations_;
}
void FakeHost::note_stream(std::shared_ptr<FakeStream> s) {
    std::lock_guard lk(mu_);
    streams_.push_back(std::move(s));
}

}  // namespace tv::platform::audio_input::fake
