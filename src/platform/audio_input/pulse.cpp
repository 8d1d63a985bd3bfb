// The audio input layer on libpulse. Queries share one connection, kept while
// the server keeps it; every stream owns its own connection, so a stream's
// callbacks run on that connection's loop thread and release() can prove they
// are over by closing it.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/audio_input/audio_input.hpp"
#include "platform/pulse/connection.hpp"

namespace tv::platform::audio_input {

namespace {

constexpr const char* kClientName = "Tollivance Recorder";

// What one source looked like when it was listed.
struct SourceInfo {
    // Used twice: as the device UID and as the source to connect to when recording.
    std::string name;
    std::string description;
    bool monitor = false;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

// Maps a server sample format to this layer's, ignoring byte order and the padding of 24-bit
// samples in 32-bit words. Both are lost without harm because the result only goes into the list
// of configurations, while a stream asks the server for native byte order. Formats with no
// counterpart, such as A-law, give nothing.
std::optional<SampleFormat> layer_format(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_U8: return SampleFormat::U8;
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE: return SampleFormat::I16;
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE: return SampleFormat::I24;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE: return SampleFormat::I32;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
        default: return std::nullopt;
    }
}

// Every connection of this layer, with the texts its callers know.
constexpr pulse::ConnectTexts kConnectTexts{
    "cannot create the sound server main loop", "cannot create a sound server context",
    "cannot connect to the sound server: ", "cannot start the sound server main loop"};

// Lives on the asking thread's stack while the loop thread fills it. done stays false when the
// closing callback never came, which is how the host tells a broken query from an empty answer.
struct SourceQuery {
    pulse::Connection* conn;
    std::vector<SourceInfo> sources;
    bool done = false;
};

// Called once for each source with eol at 0, then a last time with eol set, which marks the query
// done and wakes the asking thread.
void collect_source(pa_context*, const pa_source_info* i, int eol, void* ud) {
    auto* q = static_cast<SourceQuery*>(ud);
    if (eol != 0 || !i) {
        q->done = true;
        q->conn->loop()->signal();
        return;
    }
    SourceInfo s;
    // The server's structure is valid only during the callback, so the strings are copied, and a
    // null one becomes empty.
    s.name = i->name ? i->name : "";
    s.description = i->description ? i->description : "";
    // A source that monitors no sink carries PA_INVALID_INDEX here.
    s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    s.spec = i->sample_spec;
    s.map = i->channel_map;
    q->sources.push_back(std::move(s));
}

struct ServerQuery {
    pulse::Connection* conn;
    std::optional<std::string> default_source;
};

void collect_server(pa_context*, const pa_server_info* i, void* ud) {
    auto* q = static_cast<ServerQuery*>(ud);
    // A failed query passes a null pointer and leaves default_source empty; the signal below still
    // wakes the asking thread.
    if (i && i->default_source_name) q->default_source = i->default_source_name;
    q->conn->loop()->signal();
}

// ---------------------------------------------------------------------------
// Streams

class PulseStream final : public InputStream {
public:
    // Only stores its arguments. open() makes the connection and the server's stream and has to
    // succeed before start() can work.
    PulseStream(SourceInfo source, StreamConfig config, DataCallbackF32 f, DataCallbackI16 i, ErrorCallback e)
        : source_(std::move(source)),
          config_(config),
          on_f32_(std::move(f)),
          on_i16_(std::move(i)),
          on_error_(std::move(e)) {}
    ~PulseStream() override { release(); }

    // Connects, creates the record stream and waits until the server has it ready, still corked.
    // An early return may leave stream_ set; the destructor's release() then frees it, so no error
    // path here cleans up by itself.
    Result<void> open() {
        // Set before the connection opens, so that no state change is missed. While ready_ is
        // false a failure is returned by open() and not also reported through the error callback.
        conn_.on_context_state = [this](pa_context_state_t st) {
            if (ready_ && !PA_CONTEXT_IS_GOOD(st))
                report_error("the sound server connection ended: " + conn_.error_text());
        };
        if (auto r = conn_.open(kClientName, "tv-audio-in", kConnectTexts); !r) return r;
        pulse::Connection::Lock lk(conn_);
        pa_sample_spec spec{};
        // The native-endian formats make the server convert from whatever the source records,
        // which is what lets deliver() read the bytes as float or int16_t directly.
        spec.format = config_.format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
        spec.rate = config_.rate;
        spec.channels = static_cast<uint8_t>(config_.channels);
        // Refuses, for example, a rate of 0 or a channel count of 0 before the server is asked.
        if (!pa_sample_spec_valid(&spec)) return std::unexpected("invalid stream configuration");
        pa_channel_map map{};
        // The source's own map keeps its channel positions, but fits only when the channel counts
        // agree. Otherwise a default map is made for the requested count.
        if (source_.map.channels == spec.channels) map = source_.map;
        else if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT))
            return std::unexpected("no channel map for this channel count");
        stream_ = pa_stream_new(conn_.ctx(), "Microphone", &spec, &map);
        if (!stream_) return std::unexpected("cannot create a record stream: " + conn_.error_text());
        sample_bytes_ = pa_sample_size(&spec);
        // Whole 10 ms buffers at the device rate (whatever size the server's
        // fragments have), collected in storage reserved here, not in the callback.
        const size_t block_frames = std::max<size_t>(1, spec.rate / 100);
        // For stereo F32 at 48000 Hz this is 480 frames of 8 bytes, so 3840 bytes a block. The
        // minimum of one frame keeps a rate below 100 Hz from giving an empty block.
        pending_.reset(block_frames * pa_frame_size(&spec));
        // Both callbacks are in place before the connect, so the first state change already wakes
        // the wait below.
        pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        const pa_buffer_attr attr = pulse::record_buffer_attr(spec);
        // DONT_MOVE ties the stream to the chosen source: when that goes away the stream fails and
        // the error callback hears of it, instead of recording going on from another device.
        // ADJUST_LATENCY lets the server tune the source's latency to the requested buffer.
        // START_CORKED gives the stopped stream that build_input_stream promises.
        auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        if (pa_stream_connect_record(stream_, source_.name.c_str(), &attr, flags) < 0)
            return std::unexpected("cannot connect the record stream: " + conn_.error_text());
        // A wakeup does not say what changed, so the state is read again after each one, until the
        // stream is ready or has failed.
        for (;;) {
            auto st = pa_stream_get_state(stream_);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) return std::unexpected("the record stream failed: " + conn_.error_text());
            conn_.loop()->wait();
        }
        // Set under the loop's lock. From here on a lost stream or connection goes to the error
        // callback, since open() no longer has a caller to tell.
        ready_ = true;
        conn_.loop()->set_pace(pulse::kRecordFragment);
        return {};
    }

    Result<void> start() override { return cork(false); }
    // Pauses, then hands on everything the server had already sent, the last
    // short buffer included, before answering: no sample recorded before the
    // pause is held back or lost.
    Result<void> stop() override {
        // Corking comes first so that the source adds nothing more while the rest is drained.
        // cork() takes and frees release_mu_ itself; the mutex is not recursive, so it can be
        // locked here only after that call.
        auto r = cork(true);
        std::lock_guard g(release_mu_);
        // release() may have run between cork() and the lock above, so the stream is checked
        // again.
        if (!stream_ || !conn_.ctx()) return r;
        pulse::Connection::Lock lk(conn_);
        // Done even when the cork failed; that error is still the answer. With 480-frame blocks,
        // 1000 waiting frames go out as two whole blocks here and a last one of 40 frames from the
        // flush. Both run on the stopping thread with the loop's lock held, so on_read cannot
        // deliver at the same time.
        read_available(stream_);
        pending_.flush([this](std::span<const uint8_t> b) { deliver(b); });
        return r;
    }

    void release() noexcept override {
        // release_mu_ is taken before the loop's lock, the same order as in stop() and cork(); the
        // reverse order in one of them could deadlock.
        std::lock_guard g(release_mu_);
        // A stream exists only on a running loop: its callbacks are detached
        // under the lock before the loop stops.
        if (stream_) {
            pulse::Connection::Lock lk(conn_);
            on_f32_ = nullptr;
            on_i16_ = nullptr;
            on_error_ = nullptr;
            // Detached before the disconnect, which changes the stream's state and would otherwise
            // call on_stream_state during the teardown.
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            // A stream that already failed or ended cannot be disconnected, but the reference from
            // pa_stream_new still has to be given back.
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        // Runs after the loop's lock is dropped, because a loop thread that is being stopped may
        // need that lock to finish. On a second release() stream_ is null and this is the only
        // step left.
        conn_.close();
    }

private:
    // Pauses or resumes the stream and waits for the server's answer, so start() and stop() return
    // the real outcome.
    Result<void> cork(bool paused) {
        std::lock_guard g(release_mu_);
        if (!stream_ || !conn_.ctx()) return std::unexpected("stream released");
        pulse::Connection::Lock lk(conn_);
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
            return std::unexpected("the record stream is not ready: " + conn_.error_text());
        // Cleared before each request so that an earlier success cannot pass for this one. It
        // stays false when the request could not be made or the connection ended before on_cork
        // was called.
        cork_ok_ = false;
        conn_.finish(pa_stream_cork(stream_, paused ? 1 : 0, &PulseStream::on_cork, this));
        if (!cork_ok_) return std::unexpected("the sound server refused: " + conn_.error_text());
        return {};
    }
    // Runs on the loop thread; the signal wakes the thread waiting in cork().
    static void on_cork(pa_stream*, int success, void* self) {
        auto* s = static_cast<PulseStream*>(self);
        s->cork_ok_ = success != 0;
        s->conn_.loop()->signal();
    }

    void report_error(const std::string& text) {
        // One lost server can reach this twice, through the connection's state and through the
        // stream's. The flag lets only the first report out for the life of the stream.
        if (error_reported_ || !on_error_) return;
        error_reported_ = true;
        on_error_(text);
    }

    static void on_stream_state(pa_stream* st, void* self) {
        auto* s = static_cast<PulseStream*>(self);
        // Wakes open(), which waits for the stream to become ready or fail.
        s->conn_.loop()->signal();
        auto state = pa_stream_get_state(st);
        // Before ready_ is set, open() reads the bad state itself and returns the error.
        if (s->ready_ && !PA_STREAM_IS_GOOD(state))
            s->report_error(state == PA_STREAM_FAILED ? "the input device is gone: " + s->conn_.error_text()
                                                      : std::string("the input stream ended"));
    }

    static void on_read(pa_stream* st, size_t, void* self) { static_cast<PulseStream*>(self)->read_available(st); }

    // On the loop's thread, or with the loop's lock held.
    void read_available(pa_stream* st) {
        // Whole blocks go to deliver() at once; a remainder stays in pending_ until a later read
        // completes it or stop() flushes it.
        pulse::take_readable(st, pending_, sample_bytes_, [this](std::span<const uint8_t> b) { deliver(b); });
    }

    void deliver(std::span<const uint8_t> b) {
        // A flush with nothing pending must not reach the callback as an empty buffer.
        if (b.empty()) return;
        // The span counts samples, not frames or bytes: 3840 bytes of F32 are 960 floats, or 480
        // stereo frames. After release() both callbacks are empty and the block is dropped.
        if (on_f32_) on_f32_(std::span(reinterpret_cast<const float*>(b.data()), b.size() / sizeof(float)));
        else if (on_i16_) on_i16_(std::span(reinterpret_cast<const int16_t*>(b.data()), b.size() / sizeof(int16_t)));
    }

    pulse::Connection conn_;
    SourceInfo source_;
    StreamConfig config_;
    DataCallbackF32 on_f32_;
    DataCallbackI16 on_i16_;
    ErrorCallback on_error_;
    pa_stream* stream_ = nullptr;
    size_t sample_bytes_ = 1;
    platform::BlockAccumulator pending_;
    // Separates errors that open() returns from those that go to the error callback.
    bool ready_ = false;
    bool error_reported_ = false;
    bool cork_ok_ = false;
    // Keeps release() from freeing stream_ while start() or stop() uses it. stop() holds it while
    // it delivers the last blocks, so a data callback must not call start(), stop() or release()
    // on its own stream.
    std::mutex release_mu_;
};

// ---------------------------------------------------------------------------
// Devices and the host

class PulseDevice final : public Device {
public:
    // Holds what the source looked like when it was listed and answers queries from that, without
    // asking the server. A device unplugged since then shows up only when a stream is built.
    explicit PulseDevice(SourceInfo s) : s_(std::move(s)) {}
    Result<std::string> uid() const override { return s_.name; }
    Result<std::string> name() const override { return s_.description; }
    Result<std::vector<ConfigRange>> supported_input_configs() const override {
        std::vector<ConfigRange> out;
        if (s_.monitor) return out;  // the output side of a sink: not an input
        // The 10 ms block that open() uses, for example 441 frames at 44100 Hz.
        uint32_t frames = static_cast<uint32_t>(s_.spec.rate / 100);
        // F32 comes first whatever the source records, since the server converts. A 16-bit source
        // is listed as F32, then I16. A native I24 or I32 is listed too, though Device has build
        // functions only for F32 and I16.
        out.push_back({s_.spec.channels, s_.spec.rate, s_.spec.rate, SampleFormat::F32, frames, frames});
        if (auto f = layer_format(s_.spec.format); f && *f != SampleFormat::F32)
            out.push_back({s_.spec.channels, s_.spec.rate, s_.spec.rate, *f, frames, frames});
        return out;
    }
    Result<StreamConfig> default_input_config() const override {
        if (s_.monitor) return std::unexpected("not an input device");
        return StreamConfig{s_.spec.channels, s_.spec.rate, SampleFormat::F32};
    }

private:
    Result<InputStreamPtr> build_input_stream(const StreamConfig& c, DataCallbackF32 f, DataCallbackI16 i,
                                              ErrorCallback e) override {
        if (s_.monitor) return std::unexpected("not an input device");
        auto s = std::make_unique<PulseStream>(s_, c, std::move(f), std::move(i), std::move(e));
        // On failure the half-opened stream is destroyed here, which releases whatever open() had
        // set up.
        if (auto r = s->open(); !r) return std::unexpected(r.error());
        return s;
    }
    SourceInfo s_;
};

class PulseHost final : public Host {
public:
    std::optional<DevicePtr> default_input_device() override {
        std::lock_guard g(mu_);
        // again is true only in the first pass, so a query is repeated at most once, on a new
        // connection.
        for (bool again = true;; again = false) {
            auto r = query_connection();
            if (!r) return std::nullopt;
            pulse::Connection& s = **r;
            pulse::Connection::Lock lk(s);
            ServerQuery sq{&s, std::nullopt};
            s.finish(pa_context_get_server_info(s.ctx(), &collect_server, &sq));
            // The continue also drops the connection's lock before query_connection() replaces
            // that connection. An empty answer on a live connection is final: the server has no
            // default source.
            if (!sq.default_source && again && ended(s)) continue;
            if (!sq.default_source) return std::nullopt;
            SourceQuery q{&s, {}, false};
            s.finish(pa_context_get_source_info_by_name(s.ctx(), sq.default_source->c_str(), &collect_source, &q));
            if (!q.done && again && ended(s)) continue;
            // The name may belong to no source any more, or to the monitor of a sink; neither is
            // an input device.
            if (q.sources.empty() || q.sources.front().monitor) return std::nullopt;
            return std::make_shared<PulseDevice>(std::move(q.sources.front()));
        }
    }

    // Lists monitor sources as well. They are told apart by their empty configuration list, as the
    // interface describes for devices that are not inputs.
    Result<std::vector<DevicePtr>> devices() override {
        std::lock_guard g(mu_);
        for (bool again = true;; again = false) {
            auto r = query_connection();
            if (!r) return std::unexpected(r.error());
            pulse::Connection& s = **r;
            pulse::Connection::Lock lk(s);
            SourceQuery q{&s, {}, false};
            s.finish(pa_context_get_source_info_list(s.ctx(), &collect_source, &q));
            if (!q.done && again && ended(s)) continue;
            // Sources collected before the query broke off are thrown away, so the caller gets an
            // error and not a list that looks complete.
            if (!q.done) return std::unexpected("the source list query failed: " + s.error_text());
            std::vector<DevicePtr> out;
            out.reserve(q.sources.size());
            for (auto& src : q.sources) out.push_back(std::make_shared<PulseDevice>(std::move(src)));
            return out;
        }
    }

    // Makes a full connection of its own, so the answer does not rest on the kept one and does not
    // wait for a query that holds mu_.
    bool server_reachable() override {
        pulse::Connection s;
        return s.open(kClientName, "tv-audio-query", kConnectTexts).has_value();
    }

private:
    // Queries share one connection for as long as the server keeps it: the
    // device list is read every two seconds while recording, and a new loop
    // thread, context and connection each time cost about a dozen
    // wake-ups of the asking thread per list. A connection the server ended
    // is replaced. Called with mu_ held.
    Result<pulse::Connection*> query_connection() {
        if (kept_) {
            pulse::Connection::Lock lk(*kept_);
            if (pa_context_get_state(kept_->ctx()) == PA_CONTEXT_READY) return kept_.get();
        }
        // The lock above ended with its block; it must not outlive the connection destroyed here.
        kept_.reset();
        auto c = std::make_unique<pulse::Connection>();
        if (auto r = c->open(kClientName, "tv-audio-query", kConnectTexts); !r) return std::unexpected(r.error());
        // Kept only once it is open, so after a failed attempt kept_ is empty and the next query
        // tries again.
        kept_ = std::move(c);
        return kept_.get();
    }

    // A query failed because the server had ended the kept connection (since
    // the last query, unseen until now): the caller asks again on a new one,
    // as a query on a connection of its own would have succeeded. Lock held.
    static bool ended(pulse::Connection& c) { return pa_context_get_state(c.ctx()) != PA_CONTEXT_READY; }

    std::mutex mu_;  // one query at a time on the kept connection
    // The pointer that query_connection() returns is valid only while mu_ is held, as the next
    // query may replace the connection.
    std::unique_ptr<pulse::Connection> kept_;
};

}  // namespace

std::string_view format_name(SampleFormat f) noexcept {
    switch (f) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U24: return "U24";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
        case SampleFormat::DsdU8: return "DsdU8";
        case SampleFormat::DsdU16: return "DsdU16";
        case SampleFormat::DsdU32: return "DsdU32";
    }
    // Reached only by a value that is none of the enumerators. With no default case in the switch,
    // compiler warnings can point out an enumerator added without a name.
    return "?";
}

HostPtr pulse_host() {
    // Created on the first call, and only once even when several threads call together. No
    // connection is made until the first query.
    static HostPtr host = std::make_shared<PulseHost>();
    return host;
}

}  // namespace tv::platform::audio_input
