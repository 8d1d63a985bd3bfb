#include "platform/pulse/paced_loop.hpp"

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "support/pulse_tools.hpp"
#include "support/thread_wakes.hpp"

namespace tv::platform::pulse {
namespace {

using namespace std::chrono_literals;

// A context on a paced loop, connected (or not, when the server refused).
struct Client {
    PacedLoop loop;
    pa_context* ctx = nullptr;
    pa_stream* stream = nullptr;
    std::atomic<size_t> bytes{0};

    static void signal(pa_context*, void* self) { static_cast<Client*>(self)->loop.signal(); }

    bool connect() {
        if (!loop.valid()) return false;
        ctx = pa_context_new(loop.api(), "paced loop test");
        pa_context_set_state_callback(ctx, &Client::signal, this);
        if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        if (!loop.start("tv-paced-test")) return false;
        loop.lock();
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)) && pa_context_get_state(ctx) != PA_CONTEXT_READY)
            loop.wait();
        const bool ready = pa_context_get_state(ctx) == PA_CONTEXT_READY;
        loop.unlock();
        return ready;
    }

    // A round trip to the server, waited for under the lock.
    bool server_info() {
        struct Answer {
            Client* c;
            bool got = false;
        } answer{this};
        loop.lock();
        pa_operation* op = pa_context_get_server_info(
            ctx,
            [](pa_context*, const pa_server_info* i, void* p) {
                auto* a = static_cast<Answer*>(p);
                a->got = i != nullptr;
                a->c->loop.signal();
            },
            &answer);
        while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) loop.wait();
        if (op) pa_operation_unref(op);
        loop.unlock();
        return answer.got;
    }

    bool record(const char* source, std::chrono::milliseconds fragment) {
        loop.lock();
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
        stream = pa_stream_new(ctx, "paced loop test", &spec, nullptr);
        pa_stream_set_state_callback(
            stream, [](pa_stream*, void* self) { static_cast<Client*>(self)->loop.signal(); }, this);
        pa_stream_set_read_callback(
            stream,
            [](pa_stream* s, size_t, void* self) {
                auto* c = static_cast<Client*>(self);
                const void* data = nullptr;
                size_t n = 0;
                while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0 && n > 0) {
                    c->bytes += n;
                    pa_stream_drop(s);
                }
            },
            this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragment.count() * 1000, &spec));
        bool ok = pa_stream_connect_record(stream, source, &attr, PA_STREAM_ADJUST_LATENCY) == 0;
        while (ok && pa_stream_get_state(stream) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) ok = false;
            else loop.wait();
        }
        loop.unlock();
        return ok;
    }

    ~Client() {
        if (ctx) {
            loop.lock();
            if (stream) pa_stream_disconnect(stream);
            pa_context_disconnect(ctx);
            loop.unlock();
        }
        loop.stop();
        if (stream) pa_stream_unref(stream);
        if (ctx) pa_context_unref(ctx);
    }
};

// However long the pace, a request is answered at the server's speed (a
// thread waits for it), and the loop stops when asked: neither waits an hour.
TEST(PacedLoop, RequestsAndTheStopDoNotWaitForThePace) {
    Client c;
    ASSERT_TRUE(c.connect());
    c.loop.set_pace(std::chrono::hours(1));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.server_info());
    std::this_thread::sleep_for(50ms);  // the loop settles into its paced pause
    EXPECT_TRUE(c.server_info());
}

// A monitor of the test server's null sink hands over pieces of a few samples
// hundreds of times a second, whatever fragment size is asked. Paced, the loop
// takes them at most once per pace, and every byte still arrives.
TEST(PacedLoop, ARecordStreamIsTakenAtThePaceNotPerPacket) {
    test::TonePlayer tone(test::kOutSink, 1000.0, 0.5);
    ASSERT_TRUE(tone.wait_started()) << tone.error();
    ASSERT_TRUE(test::wait_source_ready("tv_out.monitor"));
    Client c;
    ASSERT_TRUE(c.connect());
    c.loop.set_pace(50ms);
    ASSERT_TRUE(c.record("tv_out.monitor", 10ms));
    for (int i = 0; i < 500 && c.bytes == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(c.bytes, 0u);
    std::this_thread::sleep_for(200ms);
    const long before = test::voluntary_switches("tv-paced-test");
    ASSERT_GE(before, 0);
    const size_t bytes_before = c.bytes;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const long wakes = test::voluntary_switches("tv-paced-test") - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double received = static_cast<double>(c.bytes - bytes_before) / (48000 * 4);
    // One wake-up per pace, and a few for the server's own messages.
    EXPECT_LE(wakes, static_cast<long>(seconds * 20) + 10);
    // What the server sent meanwhile arrived, give or take a pace at each end.
    EXPECT_GT(received, seconds - 0.2);
    EXPECT_LT(received, seconds + 0.2);
}

}  // namespace
}  // namespace tv::platform::pulse
