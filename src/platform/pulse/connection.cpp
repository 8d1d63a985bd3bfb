/*
 * Brings a libpulse context up on a loop thread and tears it down again. open() waits under the
 * loop's lock while on_state(), run by the loop's thread, signals each change of state; finish()
 * and finish_within() look at their operation again after such a signal. A failed open() leaves
 * what it had built to close(), which the destructor runs too.
 */
#include "platform/pulse/connection.hpp"

#include <chrono>
#include <cstring>

namespace tv::platform::pulse {

std::expected<void, std::string> Connection::open(const char* client_name, const std::string& thread_name,
                                                  const ConnectTexts& texts) {
    loop_ = std::make_unique<PacedLoop>();
    if (!loop_->valid()) return std::unexpected(texts.no_loop);
    ctx_ = pa_context_new(loop_->api(), client_name);
    if (!ctx_) return std::unexpected(texts.no_context);
    pa_context_set_state_callback(ctx_, &Connection::on_state, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(texts.refused + error_text());
    if (!loop_->start(thread_name)) return std::unexpected(texts.no_thread);
    started_ = true;
    const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    // State callbacks run with this lock held, so no change can slip between the check and the
    // wait.
    Lock lk(*this);
    for (;;) {
        const auto st = pa_context_get_state(ctx_);
        if (st == PA_CONTEXT_READY) return {};
        if (!PA_CONTEXT_IS_GOOD(st)) return std::unexpected(texts.refused + error_text());
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(std::string(texts.refused) + pa_strerror(PA_ERR_TIMEOUT));
        (void)loop_->wait_until(deadline);
    }
}

void Connection::close() noexcept {
    if (loop_ && started_) {
        loop_->lock();
        if (ctx_) {
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
        }
        // stop() takes the lock itself and joins the thread, so the lock must be free by then.
        loop_->unlock();
        loop_->stop();
        started_ = false;
    }
    // Also reached when the thread never started; the context goes before the loop whose API it
    // uses.
    if (ctx_) {
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_unref(ctx_);
        ctx_ = nullptr;
    }
    loop_.reset();
}

void Connection::finish(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) loop_->wait();
    pa_operation_unref(op);
}

bool Connection::finish_within(pa_operation* op, std::chrono::milliseconds limit) {
    if (!op) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && std::chrono::steady_clock::now() < deadline)
        (void)loop_->wait_until(deadline);
    const bool done = pa_operation_get_state(op) != PA_OPERATION_RUNNING;
    // Cancelling keeps the operation's callback from running after the caller has given up.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
}

std::string Connection::error_text() const { return pa_strerror(ctx_ ? pa_context_errno(ctx_) : PA_ERR_UNKNOWN); }

void Connection::on_state(pa_context* c, void* self) {
    auto* me = static_cast<Connection*>(self);
    if (me->on_context_state) me->on_context_state(pa_context_get_state(c));
    me->loop_->signal();
}

pa_buffer_attr record_buffer_attr(const pa_sample_spec& spec) {
    // Everything the server may choose for itself but the fragment size.
    pa_buffer_attr attr;
    // All bits set reads as (uint32_t)-1, libpulse's mark for a server default.
    std::memset(&attr, 0xff, sizeof attr);
    // For 48 kHz mono 16-bit audio, a fragment of 10 ms would be 960 bytes.
    attr.fragsize = static_cast<uint32_t>(
        pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(kRecordFragment).count(), &spec));
    return attr;
}

}  // namespace tv::platform::pulse
