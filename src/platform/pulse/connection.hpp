#pragma once
// A connection to the sound server: a paced main loop on a thread of its own and
// a context connected through it. Everything on it is done under the loop's
// lock; callbacks run on the loop's thread, so close() can prove they are over
// by stopping the loop. Also the parts every record stream on it shares.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/block_accumulator.hpp"
#include "platform/pulse/paced_loop.hpp"

namespace tv::platform::pulse {

// What a layer says when the connection cannot be made; the server's own
// reason follows `refused`. Each layer keeps the texts its callers know.
struct ConnectTexts {
    const char* no_loop;
    const char* no_context;
    const char* refused;
    const char* no_thread;
};

// How long a connection waits for the server's handshake. A server that
// answers does so in milliseconds; one that is stalled (stopped, or hung)
// would otherwise hold the asker for libpulse's own 30 s reply timeout, and
// with it a permission check the user is waiting on.
inline constexpr std::chrono::seconds kConnectLimit{3};

class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // Connects as `client_name`, starts the loop's thread (named `thread_name`)
    // and waits until the context is ready. The error text otherwise, also when
    // the server has not finished the handshake within kConnectLimit.
    std::expected<void, std::string> open(const char* client_name, const std::string& thread_name,
                                          const ConnectTexts& texts);

    // Stops the loop's thread and frees everything: no callback runs after it
    // returns. Not from the loop's own thread, and not with the lock held.
    void close() noexcept;

    // Holds the loop's lock for a scope.
    class Lock {
    public:
        explicit Lock(Connection& c) : loop_(*c.loop_) { loop_.lock(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() { loop_.unlock(); }

    private:
        PacedLoop& loop_;
    };

    // With the lock held: waits until `op` is done or cancelled, then unrefs it.
    // Nothing when `op` is null (the request could not be sent).
    void finish(pa_operation* op);
    // The same, but for at most `limit`: a request still unanswered then is
    // cancelled (its answer, should it come later, is dropped) and unrefed.
    // True when it was done in time (or `op` is null).
    bool finish_within(pa_operation* op, std::chrono::milliseconds limit);

    PacedLoop* loop() const { return loop_.get(); }
    pa_context* ctx() const { return ctx_; }
    // The server's text for the context's last error.
    std::string error_text() const;

    // On the loop's thread, whenever the context's state changes.
    std::function<void(pa_context_state_t)> on_context_state;

private:
    static void on_state(pa_context* c, void* self);

    std::unique_ptr<PacedLoop> loop_;
    pa_context* ctx_ = nullptr;
    bool started_ = false;
};

// The buffer of a record stream that takes its audio every kRecordFragment.
pa_buffer_attr record_buffer_attr(const pa_sample_spec& spec);

// Takes everything `stream` has readable into `pending`, whole samples of
// `sample_bytes` (a hole in the stream is silence), handing each full block to
// `sink`. On the loop's thread, or with the loop's lock held.
template <class Sink>
void take_readable(pa_stream* stream, BlockAccumulator& pending, size_t sample_bytes, Sink&& sink) {
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t n = 0;
        if (pa_stream_peek(stream, &data, &n) < 0 || n == 0) return;
        const size_t whole = n - n % sample_bytes;
        if (data) pending.push(std::span(static_cast<const uint8_t*>(data), whole), sink);
        else pending.push_silence(whole, sink);
        pa_stream_drop(stream);
    }
}

}  // namespace tv::platform::pulse
