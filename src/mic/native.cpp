/*
 * Finds input devices by string id, chooses a configuration for one and runs a capture or monitor
 * stream on it. Each buffer goes through the stream's normalizer; a capture stream then passes the
 * gate, which silences it when muted, and pushes into the feed, while a monitor stream only
 * reports levels. The gate counts the buffers in flight so that set_muted can wait until none is
 * left from before the change. Once a stream error marks a feed lost, the feed drops its producer
 * and refuses new ones.
 */
#include "mic/native.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace tv::mic::native {

// ---------------------------------------------------------------------------
// Devices and identifiers

namespace {

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes give U+FFFD.
char32_t next_code_point(std::string_view s, size_t& i) {
    // The caller must ensure i < s.size(). The lambda cont checks the bounds itself, so a sequence
    // cut off by the end of the text falls through to the invalid case.
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    char32_t cp;
    size_t len;
    if (b0 < 0x80) {
        cp = b0;
        len = 1;
    } else if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
        // C3 A9 gives (3 << 6) | 0x29 = 0xE9. Lead bytes C0 and C1 are excluded above because they
        // could only encode ASCII in an overlong form.
        cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
        len = 2;
    } else if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
        cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
        len = 3;
        // Overlong forms and surrogates have a valid byte pattern but no valid value; all three
        // bytes are consumed for one U+FFFD.
        if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
    } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
        cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
        len = 4;
        if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    } else {
        cp = 0xFFFD;
        // Skipping a single byte lets decoding pick up again at the next one, and guarantees
        // progress.
        len = 1;
    }
    i += len;
    return cp;
}

// The plain space passes through the ASCII test, but other space separators such as U+00A0 do not
// count as printable and end up escaped.
bool printable(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR: return false;
        default: return true;
    }
}

// A device whose configurations cannot be queried counts as no input, so it is left out rather
// than failing the whole enumeration.
bool is_input(const ai::Device& d) {
    auto ranges = d.supported_input_configs();
    return ranges && !ranges->empty();
}

std::string enumerate_error(const std::string& e) { return "Failed to enumerate input devices: " + e; }

}  // namespace

std::string escape_uid(std::string_view uid) {
    std::string out;
    out.reserve(uid.size());
    for (size_t i = 0; i < uid.size();) {
        const char32_t cp = next_code_point(uid, i);
        switch (cp) {
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (printable(cp)) platform::append_utf8(out, cp);
                else {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                }
        }
    }
    return out;
}

// Ids are compared as whole strings in the functions below, so changing this format or the
// escaping would stop ids handed out earlier from matching. Without a uid the name serves as the
// id, and devices with neither share "Unknown".
std::string device_string_id(const ai::Device& device) {
    if (auto uid = device.uid()) return "DeviceId(CoreAudio, \"" + escape_uid(*uid) + "\")";
    if (auto name = device.name()) return *name;
    return "Unknown";
}

ai::HostPtr default_host() { return ai::pulse_host(); }

std::expected<std::vector<types::MicDevice>, std::string> list_input_devices(ai::Host& host) {
    std::optional<std::string> default_id;
    // Failing to find a default is no error here: the list is still returned, with no entry marked
    // as default.
    if (auto d = host.default_input_device()) default_id = device_string_id(**d);
    auto devices = host.devices();
    if (!devices) return std::unexpected(enumerate_error(devices.error()));
    std::vector<types::MicDevice> out;
    for (const auto& d : *devices) {
        if (!is_input(*d)) continue;
        types::MicDevice m;
        m.id = device_string_id(*d);
        m.name = d->name().value_or("Unknown");
        m.is_default = default_id && *default_id == m.id;
        out.push_back(std::move(m));
    }
    return out;
}

std::expected<std::vector<types::MicDevice>, std::string> list_input_devices() {
    return list_input_devices(*default_host());
}

std::expected<bool, std::string> input_device_exists(ai::Host& host, std::string_view id) {
    auto devices = host.devices();
    if (!devices) return std::unexpected(enumerate_error(devices.error()));
    for (const auto& d : *devices)
        if (is_input(*d) && device_string_id(*d) == id) return true;
    return false;
}

std::expected<bool, std::string> input_device_exists(std::string_view id) {
    return input_device_exists(*default_host(), id);
}

std::expected<ai::DevicePtr, std::string> resolve_device(ai::Host& host, const std::optional<std::string>& id) {
    auto def = host.default_input_device();
    if (!id) {
        if (!def) return std::unexpected("No default input device available");
        return *def;
    }
    // The default device is tried first, so it is found without enumerating and even when
    // enumeration fails. Unlike the devices below, it is not put through is_input.
    if (def && device_string_id(**def) == *id) return *def;
    auto devices = host.devices();
    if (!devices) return std::unexpected(enumerate_error(devices.error()));
    for (const auto& d : *devices)
        if (is_input(*d) && device_string_id(*d) == *id) return d;
    return std::unexpected("Selected device '" + *id + "' not found");
}

// ---------------------------------------------------------------------------
// Configuration and normalisation

bool capturable(ai::SampleFormat f) { return f == ai::SampleFormat::F32 || f == ai::SampleFormat::I16; }

// Takes the first match in order of preference: mono F32 at 48 kHz, mono I16 at 48 kHz, then F32
// with two or more channels at 48 kHz, which needs only a downmix. Failing those, it takes the
// device's default configuration.
std::expected<ChosenConfig, std::string> choose_config(const ai::Device& device) {
    auto ranges = device.supported_input_configs();
    if (!ranges) return std::unexpected("Failed to query device configs: " + ranges.error());
    auto has48k = [](const ai::ConfigRange& r) { return r.min_rate <= 48000 && r.max_rate >= 48000; };
    // The returned pointer refers into ranges and is valid only as long as that result lives.
    auto pick = [&](auto fits) -> const ai::ConfigRange* {
        for (const auto& r : *ranges)
            if (fits(r)) return &r;
        return nullptr;
    };
    if (pick([&](const auto& r) { return r.channels == 1 && has48k(r) && r.format == ai::SampleFormat::F32; }))
        return ChosenConfig{{1, 48000, ai::SampleFormat::F32}, {false, 48000, 1}};
    // A mono 48 kHz range only helps in a format a stream can be built in.
    if (auto r = pick([&](const auto& r) { return r.channels == 1 && has48k(r) && capturable(r.format); }))
        return ChosenConfig{{1, 48000, r->format}, {false, 48000, 1}};
    if (auto r = pick([&](const auto& r) { return r.channels >= 2 && has48k(r) && r.format == ai::SampleFormat::F32; }))
        return ChosenConfig{{r->channels, 48000, ai::SampleFormat::F32}, {true, 48000, r->channels}};
    auto def = device.default_input_config();
    if (!def) return std::unexpected("Failed to get default input config: " + def.error());
    // A 44100 Hz stereo default gives {true, 44100, 2}, while mono at 48000 passes unchanged. The
    // default's sample format is not checked here; build() refuses what it cannot open.
    const bool normalize = def->channels != 1 || def->rate != 48000;
    return ChosenConfig{*def, {normalize, def->rate, def->channels}};
}

StreamNormalizer::StreamNormalizer(NormalizeParams params, std::string label)
    : params_(params), label_(std::move(label)) {
    // Room for a second of audio, so usual buffers never allocate in the callback.
    mono_.reserve(std::max<size_t>(params_.input_rate, 48000));
    // The resampler is made here, outside the callback; a failure is reported (and
    // retried) by the first buffer that needs it.
    if (params_.normalize && params_.input_rate != 48000 && params_.input_channels != 0) {
        if (auto r = encoder::StreamingResampler::create(params_.input_rate)) resampler_ = std::move(*r);
    }
}

// Writes the converted buffer into out, replacing what was there. On failure it logs, leaves out
// empty and returns false, and the caller drops that buffer.
bool StreamNormalizer::process(std::span<const float> samples, std::vector<float>& out) {
    auto fail = [&](const std::string& message) {
        platform::stderr_line("Mic " + label_ + " normalize error: " + message);
        out.clear();
        return false;
    };
    if (!params_.normalize) {
        out.assign(samples.begin(), samples.end());
        return true;
    }
    if (samples.empty()) {
        out.clear();
        return true;
    }
    if (auto r = encoder::normalize_samples_into(samples, params_.input_channels, mono_); !r) return fail(r.error());
    if (params_.input_rate == 48000) {
        out.assign(mono_.begin(), mono_.end());
        return true;
    }
    // Reached when creation in the constructor failed. Once made, the resampler is kept, since it
    // carries state from one buffer to the next.
    if (!resampler_) {
        auto r = encoder::StreamingResampler::create(params_.input_rate);
        if (!r) return fail(r.error());
        resampler_ = std::move(*r);
    }
    if (auto r = resampler_->process(mono_, out); !r) return fail(r.error());
    return true;
}

// Fetches the samples the resampler still holds back. Streams that never needed one succeed with
// an empty out.
bool StreamNormalizer::finish(std::vector<float>& out) {
    out.clear();
    if (!resampler_) return true;
    if (auto r = resampler_->finish(out); !r) {
        platform::stderr_line("Mic " + label_ + " normalize error: " + r.error());
        return false;
    }
    return true;
}

void i16_to_f32(std::span<const int16_t> in, std::vector<float>& out) {
    out.resize(in.size());
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0, so the result
    // stays within [-1, 1).
    constexpr float k = 1.0f / 32768.0f;
    for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]) * k;
}

// ---------------------------------------------------------------------------
// Capture gate and feed

CaptureGate::Entry CaptureGate::enter() noexcept {
    uint64_t v = state_.load();
    unsigned p = static_cast<unsigned>((v >> 1) & 1);
    in_flight_[p].fetch_add(1);
    for (;;) {
        // The state is read again after counting in, because set_muted may have changed it in
        // between and already found the counter at zero. Comparing the whole value also catches
        // two changes in a row, which bring back the same parity: 0, 3, 4.
        const uint64_t again = state_.load();
        if (again == v) break;
        in_flight_[p].fetch_sub(1);
        p = static_cast<unsigned>((again >> 1) & 1);
        in_flight_[p].fetch_add(1);
        v = again;
    }
    return Entry(*this, p, (v & 1) != 0);
}

std::expected<void, std::string> CaptureGate::wait_drained(unsigned parity,
                                                           std::chrono::steady_clock::time_point deadline) {
    auto& counter = in_flight_[parity & 1];
    // The counter is tested before the time, so a counter already at zero succeeds even after the
    // deadline.
    while (counter.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(kMuteDrainError);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return {};
}

void CaptureFeed::install(pcm::PcmProducer producer) {
    std::optional<pcm::PcmProducer> released;
    std::lock_guard lk(producer_mu_);
    // Checked under producer_mu_, while mark_lost_and_drop sets Lost before taking that lock. So
    // either Lost is seen here, or the producer installed here is removed by that call afterwards.
    if (handshake_.load() == static_cast<uint8_t>(Handshake::Lost)) {
        released.emplace(std::move(producer));  // lost feeds refuse every producer
        released.reset();
        return;
    }
    producer_.emplace(std::move(producer));  // a producer there before is released
}

void CaptureFeed::push(std::span<const float> samples) noexcept {
    // The audio callback must not block on a lock, so if install or mark_lost_and_drop holds it,
    // this buffer is dropped.
    std::unique_lock lk(producer_mu_, std::try_to_lock);
    if (!lk.owns_lock() || !producer_) return;
    uint8_t pending = static_cast<uint8_t>(Handshake::Pending);
    // Only Pending turns into Live; the exchange fails on Lost, which therefore stays final.
    handshake_.compare_exchange_strong(pending, static_cast<uint8_t>(Handshake::Live));
    for (size_t i = 0; i < samples.size(); i += kFeedChunk)
        producer_->offer_chunk(samples.subspan(i, std::min(kFeedChunk, samples.size() - i)));
}

// Changes the mute flag and waits until buffers that entered under the old state are through. On
// success, no buffer with the old setting is still on its way to the feed. Both waits below share
// one deadline.
std::expected<void, std::string> CaptureFeed::set_muted(bool muted) {
    auto& g = gate_;
    std::lock_guard lk(g.pending_mu_);
    const auto deadline = std::chrono::steady_clock::now() + mute_wait;
    // A change that timed out earlier left buffers on this parity, and the next change would send
    // new buffers to the same counter. They must drain first; if they do not, the call fails with
    // the mute flag unchanged.
    if (g.pending_parity_) {
        if (auto r = g.wait_drained(*g.pending_parity_, deadline); !r) return r;
        g.pending_parity_.reset();
    }
    uint64_t old = g.state_.load();
    // Clears the flag, adds 2 to flip the parity and sets the new flag: muting from 0 gives 3,
    // unmuting from 3 gives 4. Even a call with the same flag starts a new count. The weak
    // exchange may fail spuriously and reloads old each time.
    while (!g.state_.compare_exchange_weak(old, (old & ~uint64_t{1}) + 2 + (muted ? 1 : 0))) {
    }
    const unsigned parity = static_cast<unsigned>((old >> 1) & 1);
    if (auto r = g.wait_drained(parity, deadline); !r) {
        // The new flag is already in force for later buffers despite the error; only the wait for
        // the older ones is left to the next call.
        g.pending_parity_ = parity;
        return r;
    }
    return {};
}

// Returns true only for the call that made the feed lost, so repeated errors can be told from the
// first.
bool CaptureFeed::mark_lost_and_drop() {
    const uint8_t prev = handshake_.exchange(static_cast<uint8_t>(Handshake::Lost));
    std::optional<pcm::PcmProducer> taken;
    {
        std::lock_guard lk(producer_mu_);
        taken = std::move(producer_);
        producer_.reset();
    }
    // The producer is destroyed after the lock is released, so its cleanup does not run under
    // producer_mu_.
    taken.reset();
    return prev != static_cast<uint8_t>(Handshake::Lost);
}

// ---------------------------------------------------------------------------
// Streams and the hardware object

AudioDeviceStream::~AudioDeviceStream() {
    if (stream_) stream_->release();
}

std::expected<void, std::string> AudioDeviceStream::shutdown() {
    // Taking stream_ out makes a second shutdown do nothing. The order matters: stop may still
    // deliver a buffer through the normalizer, and only after that may on_ended_ flush the tail.
    if (auto s = std::move(stream_)) {
        (void)s->stop();  // hands on the last short buffer
        s->release();
        if (auto ended = std::move(on_ended_)) ended();
    }
    return {};
}

AudioDeviceHardware::AudioDeviceHardware(std::optional<std::string> device, framework::ChannelPtr level_channel,
                                         std::shared_ptr<CaptureFeed> feed, ai::HostPtr host)
    : device_(std::move(device)),
      level_channel_(std::move(level_channel)),
      feed_(std::move(feed)),
      host_(std::move(host)) {}

namespace {

// What the data callbacks of one stream hold. Callbacks of a stream run one at a time.
struct CallbackState {
    CallbackState(NormalizeParams p, const char* label) : normalizer(p, label) {
        // Reserved up front so that buffers of up to 48000 samples do not make these vectors
        // allocate in the callback.
        converted.reserve(48000);
        out.reserve(48000);
    }
    std::shared_ptr<CaptureFeed> feed;  // capture only
    framework::ChannelPtr level_channel;
    std::shared_ptr<pcm::LastLevelTime> last_level;
    StreamNormalizer normalizer;
    std::vector<float> converted;
    std::vector<float> out;

    void on_f32(std::span<const float> samples) {
        // A buffer that fails to normalize is skipped entirely: nothing is pushed and no level is
        // sent.
        if (!normalizer.process(samples, out)) return;
        forward();
    }
    // After the stream's last callback: the resampler's held-back tail takes the
    // same road as every buffer through the gate into the feed. No level: the
    // stream has ended, and a few samples would be no reading of it.
    void on_ended() {
        if (!normalizer.finish(out) || out.empty()) return;
        forward(false);
    }
    void forward(bool level = true) {
        if (feed) {
            // The entry lives until the end of this block and so covers the push as well;
            // set_muted relies on that when it waits for the counter.
            auto entry = feed->gate().enter();
            // Muted audio is replaced by zeros rather than left out, so the feed keeps receiving
            // the same number of samples. As this comes before send_level, the level is taken from
            // the silence too.
            if (entry.muted() && !out.empty()) std::fill(out.begin(), out.end(), 0.0f);
            if (level) send_level();
            feed->push(out);
        } else if (level) {
            send_level();
        }
    }
    void on_i16(std::span<const int16_t> samples) {
        i16_to_f32(samples, converted);
        on_f32(converted);
    }
    void send_level() {
        if (level_channel) (void)pcm::maybe_send_level(*last_level, out, "mic", *level_channel);
    }
};

lifecycle::BuildError build_error(std::string m) { return lifecycle::BuildError{std::move(m), true}; }

}  // namespace

std::expected<std::unique_ptr<lifecycle::NativeStream>, lifecycle::BuildError> AudioDeviceHardware::build(
    bool capture) {
    // A host passed to the constructor takes precedence; without one the default host is looked up
    // on each build.
    auto host = host_ ? host_ : default_host();
    auto device = resolve_device(*host, device_);
    if (!device) return std::unexpected(build_error(device.error()));
    auto chosen = choose_config(**device);
    if (!chosen) return std::unexpected(build_error(chosen.error()));
    if (capture && !feed_) return std::unexpected(build_error("capture build without a producer feed"));

    auto state = std::make_shared<CallbackState>(chosen->params, capture ? "capture" : "monitor");
    // A monitor stream gets no feed even if the object has one; forward() uses this to tell the
    // two kinds apart.
    state->feed = capture ? feed_ : nullptr;
    state->level_channel = level_channel_;
    state->last_level = std::make_shared<pcm::LastLevelTime>(0);

    ai::ErrorCallback on_error;
    if (capture) {
        // A capture error ends the feed and its message is not logged, whereas a monitor error is
        // only logged and leaves the feed alone.
        on_error = [feed = feed_](std::string_view) { feed->mark_lost_and_drop(); };
    } else {
        on_error = [](std::string_view e) { platform::stderr_line("Mic monitor error: " + std::string(e)); };
    }

    const auto fmt = chosen->config.format;
    // The empty error is a mere placeholder: each branch below either assigns a stream or returns.
    ai::Result<ai::InputStreamPtr> stream = std::unexpected(std::string());
    if (fmt == ai::SampleFormat::F32) {
        stream = (*device)->build_input_stream_f32(
            chosen->config, [state](std::span<const float> s) { state->on_f32(s); }, std::move(on_error));
    } else if (fmt == ai::SampleFormat::I16) {
        stream = (*device)->build_input_stream_i16(
            chosen->config, [state](std::span<const int16_t> s) { state->on_i16(s); }, std::move(on_error));
    } else {
        return std::unexpected(
            build_error((capture ? "Unsupported sample format: " : "Unsupported monitor sample format: ") +
                        std::string(ai::format_name(fmt)) + ". Expected F32 or I16."));
    }
    if (!stream)
        return std::unexpected(build_error(
            (capture ? "Failed to build input stream: " : "Failed to build monitor stream: ") + stream.error()));
    if (auto r = (*stream)->start(); !r) {
        (*stream)->release();
        return std::unexpected(
            build_error((capture ? "Failed to start mic capture: " : "Failed to start mic monitor: ") + r.error()));
    }
    // The data callback and this end callback share the same state, so the tail comes from the
    // resampler that processed the stream's buffers.
    return std::make_unique<AudioDeviceStream>(std::move(*stream), [state] { state->on_ended(); });
}

}  // namespace tv::mic::native
