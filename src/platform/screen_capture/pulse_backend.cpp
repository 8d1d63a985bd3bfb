// The screen-capture layer on this desktop: the displays come from X11, the
// computer's output audio is the sound server's monitor of its default sink,
// recorded through libpulse on a threaded main loop of its own (the "output queue").
#include <X11/Xlib.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "platform/pulse/connection.hpp"
#include "platform/screen_capture/screen_capture.hpp"

namespace tv::platform::screen_capture {

namespace {

constexpr uint32_t kRate = 48000;

// How long the stop waits for the server's answer to its round trip: a small
// part of the 3 s its cleanup has before it counts as overdue. A server that
// stalls longer loses what it had not sent yet; the recording stays good.
constexpr std::chrono::milliseconds kStopRoundTrip{250};

// How long the content query's questions to the server may take together once
// its connection is ready: as long as the handshake may. A server that stalls
// after the handshake would otherwise hold the asker (a permission check the
// user is waiting on) for libpulse's own 30 s reply timeout.
constexpr std::chrono::milliseconds kQueryLimit = pulse::kConnectLimit;

std::string pa_text(int err) { return pa_strerror(err); }

// Every connection of this layer, with the texts its callers know.
constexpr pulse::ConnectTexts kConnectTexts{
    "could not create the sound-server main loop", "could not create the sound-server context",
    "could not connect to the sound server: ", "could not start the sound-server loop"};

// A connection of this layer, its failure as the layer's error.
std::expected<void, Error> connect(pulse::Connection& conn, const char* client_name, const char* thread_name) {
    if (auto ok = conn.open(client_name, thread_name, kConnectTexts); !ok) return std::unexpected(Error{ok.error()});
    return {};
}

std::vector<Display> x11_displays() {
    std::vector<Display> out;
    ::Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return out;
    const char* name = DisplayString(dpy);
    for (int i = 0; i < ScreenCount(dpy); ++i) {
        Display d;
        d.display_id = static_cast<uint64_t>(i) + 1;
        d.name = std::string(name ? name : "") + "." + std::to_string(i);
        d.width = static_cast<uint32_t>(DisplayWidth(dpy, i));
        d.height = static_cast<uint32_t>(DisplayHeight(dpy, i));
        out.push_back(std::move(d));
    }
    XCloseDisplay(dpy);
    return out;
}

class SampleBufferView final : public SampleBuffer {
public:
    explicit SampleBufferView(const AudioBuffer* b) : b_(b) {}
    std::optional<std::span<const AudioBuffer>> audio_buffer_list() const override {
        return std::span<const AudioBuffer>(b_, 1);
    }

private:
    const AudioBuffer* b_;
};

class PulseStream final : public Stream {
public:
    PulseStream(ContentFilter filter, StreamConfiguration config, std::shared_ptr<StreamDelegate> delegate)
        : filter_(std::move(filter)), config_(config), delegate_(std::move(delegate)) {}
    ~PulseStream() override { release(); }

    std::expected<void, Error> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type) override {
        std::lock_guard lk(mu_);
        if (released_) return std::unexpected(Error{"the stream was released"});
        if (type != OutputType::Audio) return std::unexpected(Error{"only audio output is available"});
        output_ = std::move(output);
        return {};
    }

    std::expected<void, Error> start_capture() override {
        std::lock_guard lk(mu_);
        if (released_) return std::unexpected(Error{"the stream was released"});
        if (conn_) return std::unexpected(Error{"the stream is already capturing"});
        if (!config_.captures_audio) return std::unexpected(Error{"the configuration captures no audio"});
        if (filter_.audio_source.empty()) return std::unexpected(Error{"no output monitor to record"});
        auto conn = std::make_unique<pulse::Connection>();
        conn->on_context_state = [this](pa_context_state_t st) {
            if (running_.load() && (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED))
                unasked_stop("the sound server connection ended");
        };
        if (auto ok = connect(*conn, "tollivance-system-audio", "tv-output-queue"); !ok) return ok;
        conn->loop()->lock();
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config_.sample_rate ? config_.sample_rate : kRate,
                            static_cast<uint8_t>(config_.channel_count ? config_.channel_count : 1)};
        stream_ = pa_stream_new(conn->ctx(), "system audio", &spec, nullptr);
        if (!stream_) {
            int err = pa_context_errno(conn->ctx());
            conn->loop()->unlock();
            return std::unexpected(Error{"could not create the recording stream: " + pa_text(err)});
        }
        loop_ = conn->loop();
        // Whole 10 ms buffers for the output, collected in storage reserved here,
        // never in the callback. Ten milliseconds at the stream's own rate.
        pending_.reset(std::max<size_t>(1, spec.rate / 100) * pa_frame_size(&spec));
        pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        sample_bytes_ = pa_sample_size(&spec);
        const pa_buffer_attr attr = pulse::record_buffer_attr(spec);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        int rc = pa_stream_connect_record(stream_, filter_.audio_source.c_str(), &attr, flags);
        while (rc == 0) {
            auto st = pa_stream_get_state(stream_);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) {
                rc = -1;
                break;
            }
            conn->loop()->wait();
        }
        if (rc != 0) {
            int err = pa_context_errno(conn->ctx());
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_unref(stream_);
            stream_ = nullptr;
            conn->loop()->unlock();
            loop_ = nullptr;
            return std::unexpected(Error{"could not record '" + filter_.audio_source + "': " + pa_text(err)});
        }
        running_ = true;
        conn->loop()->set_pace(pulse::kRecordFragment);
        conn->loop()->unlock();
        conn_ = std::move(conn);
        return {};
    }

    std::expected<void, Error> stop_capture() override {
        std::lock_guard lk(mu_);
        if (!conn_) return std::unexpected(Error{"the stream is not capturing"});
        stopping_ = true;
        conn_->loop()->lock();
        // What the server already sent, and the last short buffer, still reach the
        // output before the stream goes: no recorded sample is held back. A round
        // trip first takes in what the paced loop had left with the server, for
        // as long as the server answers within kStopRoundTrip. No read callback
        // runs after the disconnect below.
        if (stream_) {
            round_trip_locked();
            read_available(stream_);
        }
        pending_.flush([this](std::span<const uint8_t> b) { deliver(b); });
        disconnect_stream_locked();
        conn_->loop()->unlock();
        return {};
    }

    void release() override {
        std::shared_ptr<StreamOutput> out;
        std::shared_ptr<StreamDelegate> del;
        {
            std::lock_guard lk(mu_);
            if (released_) return;
            released_ = true;
            stopping_ = true;
            if (conn_) {
                conn_->loop()->lock();
                disconnect_stream_locked();
                conn_->loop()->unlock();
                conn_->close();  // joins the loop thread: no callback after this
                conn_.reset();
            }
            out = std::move(output_);
            del = std::move(delegate_);
        }
    }

private:
    void disconnect_stream_locked() {
        if (!stream_) return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        running_ = false;
    }

    // With the loop's lock held: waits until the server has answered a request
    // sent now, so everything it sent before has been taken in; a server that
    // has not answered within kStopRoundTrip is not waited for.
    void round_trip_locked() {
        (void)conn_->finish_within(
            pa_stream_update_timing_info(
                stream_, [](pa_stream*, int, void* loop) { static_cast<pulse::PacedLoop*>(loop)->signal(); }, loop_),
            kStopRoundTrip);
    }

    // On the loop thread: the stream or the connection ended without our asking.
    void unasked_stop(const std::string& detail) {
        if (stopping_.load() || reported_.exchange(true)) return;
        if (delegate_) delegate_->did_stop_with_error(Error{detail});
    }

    static void on_stream_state(pa_stream* s, void* self) {
        auto* me = static_cast<PulseStream*>(self);
        auto st = pa_stream_get_state(s);
        if (me->running_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
            int err = pa_context_errno(pa_stream_get_context(s));
            me->unasked_stop(st == PA_STREAM_FAILED ? pa_text(err) : std::string("the recording stream ended"));
        }
        me->loop_->signal();
    }

    static void on_read(pa_stream* s, size_t, void* self) { static_cast<PulseStream*>(self)->read_available(s); }

    // On the loop's thread, or with the loop's lock held.
    void read_available(pa_stream* s) {
        pulse::take_readable(s, pending_, sample_bytes_, [this](std::span<const uint8_t> b) { deliver(b); });
    }

    void deliver(std::span<const uint8_t> bytes) {
        if (!output_ || bytes.empty()) return;
        AudioBuffer b{bytes.data(), static_cast<uint32_t>(bytes.size()), 1};
        SampleBufferView view(&b);
        output_->did_output_sample_buffer(view, OutputType::Audio);
    }

    std::mutex mu_;  // calls from the capture's owners; never taken on the loop thread
    ContentFilter filter_;
    StreamConfiguration config_;
    std::shared_ptr<StreamDelegate> delegate_;
    std::shared_ptr<StreamOutput> output_;
    std::unique_ptr<pulse::Connection> conn_;
    pulse::PacedLoop* loop_ = nullptr;
    pa_stream* stream_ = nullptr;
    BlockAccumulator pending_;
    size_t sample_bytes_ = 1;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> reported_{false};
    bool released_ = false;
};

class PulseBackend final : public Backend {
public:
    explicit PulseBackend(std::function<void()> connected = {}) : connected_(std::move(connected)) {}

    std::expected<ShareableContent, Error> shareable_content() override {
        pulse::Connection conn;
        if (auto ok = connect(conn, "tollivance-content", "tv-output-query"); !ok) return std::unexpected(ok.error());
        if (connected_) connected_();
        // One bound for both questions: a server that stalls fails the query
        // kQueryLimit after the handshake, however far it got.
        const auto deadline = std::chrono::steady_clock::now() + kQueryLimit;
        const auto answered_in_time = [&](pa_operation* op) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            return conn.finish_within(op, std::max(left, std::chrono::milliseconds(0)));
        };
        struct Found {
            pulse::Connection* conn;
            std::string default_sink;
            bool monitor_exists = false;
        } found{&conn, {}, false};
        conn.loop()->lock();
        bool answered = answered_in_time(pa_context_get_server_info(
            conn.ctx(),
            [](pa_context*, const pa_server_info* info, void* p) {
                auto* f = static_cast<Found*>(p);
                if (info && info->default_sink_name) f->default_sink = info->default_sink_name;
                f->conn->loop()->signal();
            },
            &found));
        std::string monitor;
        if (answered && !found.default_sink.empty()) {
            monitor = found.default_sink + ".monitor";
            answered = answered_in_time(pa_context_get_source_info_by_name(
                conn.ctx(), monitor.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* p) {
                    auto* f = static_cast<Found*>(p);
                    if (info && eol == 0) f->monitor_exists = true;
                    f->conn->loop()->signal();
                },
                &found));
        }
        conn.loop()->unlock();
        conn.close();
        if (!answered) return std::unexpected(Error{"the sound server did not answer: " + pa_text(PA_ERR_TIMEOUT)});
        ShareableContent content;
        content.displays = x11_displays();
        if (found.monitor_exists) content.audio_source = monitor;
        return content;
    }

    std::unique_ptr<Stream> create_stream(const ContentFilter& filter, const StreamConfiguration& config,
                                          std::shared_ptr<StreamDelegate> delegate) override {
        return std::make_unique<PulseStream>(filter, config, std::move(delegate));
    }

private:
    std::function<void()> connected_;  // called once a content query's connection is ready
};

}  // namespace

std::shared_ptr<Backend> system_backend() {
    static const auto backend = std::make_shared<PulseBackend>();
    return backend;
}

std::shared_ptr<Backend> system_backend_for_test(std::function<void()> connected) {
    return std::make_shared<PulseBackend>(std::move(connected));
}

}  // namespace tv::platform::screen_capture
