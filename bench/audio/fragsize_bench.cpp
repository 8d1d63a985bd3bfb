// What the sound server actually hands a record stream for a requested fragment
// size: how often the stream's loop thread wakes, how many read callbacks and
// peeks that takes, and how much audio each peek holds; then the same with the
// loop paced as the capture code paces it. The capture code asks for a fragment
// size and collects whatever arrives into whole blocks; this tells which
// fragment sizes the server honours, so the choice rests on measurement.
//   scripts/with-env bench/audio/fragsize.sh [--seconds N] [--source NAME]...
//       [--fragsize-ms A,B,...] [--pace-ms P]
// Defaults: 5 s per row, the sources tv_out.monitor and tv_mic, fragment sizes
// 10, 20, 35, 50, 70 and 100 ms unpaced, then the capture code's fragment size
// at the capture code's pace (--pace-ms 0 leaves that row out).
#include <pulse/pulseaudio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse/paced_loop.hpp"

namespace {

// Records each source once per fragment size and prints one Markdown table row per run. main
// builds the list of fragment size and pace pairs and calls measure for each, which connects a
// fresh Recorder, lets it settle, counts for a fixed window and copies the tallies into a Row. The
// PulseAudio callbacks run on the loop's thread and share the Recorder with measure, so measure
// touches the tallies only while it holds the loop's lock. Byte counts become milliseconds only
// when main prints.
constexpr uint32_t kRate = 48000;

// Voluntary and involuntary context switches of one thread of this process.
std::pair<long, long> thread_switches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    std::pair<long, long> n{0, 0};
    while (std::getline(in, line)) {
        const long v = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        // The match is anchored at position 0, so the "voluntary" text inside
        // "nonvoluntary_ctxt_switches:" does not count as the first key.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n.first = v;
        else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) n.second = v;
    }
    return n;
}

struct Row {
    double requested_ms = 0;
    double pace_ms = 0;
    // What the server settled on, which may differ from the request; 0 when no buffer attributes
    // came back.
    double granted_ms = 0;
    double seconds = 0;
    long callbacks = 0;
    long peeks = 0;
    long voluntary = 0;
    long involuntary = 0;
    // One entry per counted peek, in bytes of mono float samples.
    std::vector<size_t> peek_bytes;
    std::vector<double> callback_gaps_ms;
};

using tv::platform::pulse::PacedLoop;

// Passed as the user pointer to every PulseAudio callback here, so it must outlive the loop's
// thread; measure stops the loop before its Recorder goes out of scope.
struct Recorder {
    PacedLoop loop;
    pa_context* ctx = nullptr;
    pa_stream* stream = nullptr;
    // Learnt from inside on_read, as the thread's id is known only there; stays 0 until the first
    // read callback.
    std::atomic<pid_t> loop_tid{0};
    bool counting = false;  // under the loop's lock
    Row row;
    std::chrono::steady_clock::time_point last_callback{};

    static void on_state(pa_context*, void* self) { static_cast<Recorder*>(self)->loop.signal(); }
    static void on_stream_state(pa_stream*, void* self) { static_cast<Recorder*>(self)->loop.signal(); }
    // Drains everything readable in one callback, so the peeks per callback show how the server
    // split the audio. Audio is drained while not counting too, which keeps a backlog from the
    // settling time out of the measured window.
    static void on_read(pa_stream* s, size_t, void* self) {
        auto* r = static_cast<Recorder*>(self);
        r->loop_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        auto now = std::chrono::steady_clock::now();
        if (r->counting) {
            ++r->row.callbacks;
            // The zero time point means no earlier callback, hence no gap. The time is kept up
            // while not counting, so the first counted callback normally has a gap as well.
            if (r->last_callback.time_since_epoch().count())
                r->row.callback_gaps_ms.push_back(
                    std::chrono::duration<double, std::milli>(now - r->last_callback).count());
        }
        r->last_callback = now;
        const void* data = nullptr;
        size_t n = 0;
        while (pa_stream_readable_size(s) > 0) {
            // An empty peek must not be followed by a drop, so the loop leaves before reaching it.
            // A hole has a length but no data and is counted and dropped like audio.
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
            if (r->counting) {
                ++r->row.peeks;
                r->row.peek_bytes.push_back(n);
            }
            // Without the drop, the next peek would return the same fragment again.
            pa_stream_drop(s);
        }
    }
};

// Sorts its own copy, leaving the caller's order alone. With 10 values, p = 0.5 picks index 5, the
// sixth smallest; p = 1.0 gives index 10, which is clamped to 9, the maximum.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

bool measure(const std::string& source, double fragsize_ms, double pace_ms, double seconds, Row& out) {
    Recorder r;
    r.ctx = pa_context_new(r.loop.api(), "tv-fragsize-bench");
    pa_context_set_state_callback(r.ctx, &Recorder::on_state, &r);
    if (pa_context_connect(r.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    r.loop.start("frag-loop");
    r.loop.lock();
    bool ok = true;
    // The state is tested under the lock before each wait, so a change that happened earlier is
    // not waited for; on_state wakes the wait for later ones.
    while (pa_context_get_state(r.ctx) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(r.ctx))) {
            ok = false;
            break;
        }
        r.loop.wait();
    }
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
    if (ok) {
        r.stream = pa_stream_new(r.ctx, "fragsize bench", &spec, nullptr);
        pa_stream_set_state_callback(r.stream, &Recorder::on_stream_state, &r);
        pa_stream_set_read_callback(r.stream, &Recorder::on_read, &r);
        pa_buffer_attr attr;
        // All bits set is PulseAudio's "server default" for each field, leaving fragsize as the
        // only explicit request.
        std::memset(&attr, 0xff, sizeof attr);
        // At 48000 four-byte samples a second, 10 ms is 10000 µs and becomes 1920 bytes.
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(fragsize_ms * 1000), &spec));
        // The first flag lets the server adjust the source's latency to the fragment size; the
        // second keeps the stream on the source being measured.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        ok = pa_stream_connect_record(r.stream, source.c_str(), &attr, flags) == 0;
        while (ok && pa_stream_get_state(r.stream) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(r.stream))) ok = false;
            else r.loop.wait();
        }
        if (ok) {
            const pa_buffer_attr* got = pa_stream_get_buffer_attr(r.stream);
            out.granted_ms = got ? static_cast<double>(pa_bytes_to_usec(got->fragsize, &spec)) / 1000.0 : 0;
        }
    }
    // Set after the connection handshake, so the row's pace governs the measured stream rather
    // than the setup.
    r.loop.set_pace(std::chrono::microseconds(static_cast<long>(pace_ms * 1000)));
    r.loop.unlock();
    if (ok) {
        // Let the stream settle (a new monitor stream may start with a burst).
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        r.loop.lock();
        // Still 0 if no read callback came while settling; both switch readings are then zero and
        // so is their difference.
        pid_t tid = r.loop_tid;
        r.counting = true;
        r.loop.unlock();
        auto s0 = tid ? thread_switches(tid) : std::pair<long, long>{};
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        r.loop.lock();
        r.counting = false;
        // Taken with the lock held and counting off, so the tallies can be moved out without a
        // callback appending to them.
        auto s1 = tid ? thread_switches(tid) : std::pair<long, long>{};
        auto t1 = std::chrono::steady_clock::now();
        out.callbacks = r.row.callbacks;
        out.peeks = r.row.peeks;
        out.peek_bytes = std::move(r.row.peek_bytes);
        out.callback_gaps_ms = std::move(r.row.callback_gaps_ms);
        out.voluntary = s1.first - s0.first;
        out.involuntary = s1.second - s0.second;
        // The real window, which can be longer than the sleep asked for; main divides by it to get
        // rates.
        out.seconds = std::chrono::duration<double>(t1 - t0).count();
        pa_stream_disconnect(r.stream);
        r.loop.unlock();
    }
    r.loop.lock();
    pa_context_disconnect(r.ctx);
    r.loop.unlock();
    // The thread is stopped before the references are released, so no callback can run on a
    // released stream or context.
    r.loop.stop();
    if (r.stream) pa_stream_unref(r.stream);
    pa_context_unref(r.ctx);
    out.requested_ms = fragsize_ms;
    out.pace_ms = pace_ms;
    return ok;
}

std::vector<double> parse_list(const char* text) {
    std::vector<double> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::strtod(item.c_str(), nullptr));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    using tv::platform::pulse::kRecordFragment;
    double seconds = 5;
    std::vector<std::string> sources;
    std::vector<double> sizes{10, 20, 35, 50, 70, 100};
    double pace = static_cast<double>(kRecordFragment.count());
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
        else if (a == "--source") sources.emplace_back(argv[i + 1]);
        else if (a == "--fragsize-ms") sizes = parse_list(argv[i + 1]);
        else if (a == "--pace-ms") pace = std::strtod(argv[i + 1], nullptr);
        else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--source NAME]... [--fragsize-ms A,B,...] [--pace-ms P]\n",
                         argv[0]);
            return 2;
        }
    }
    if (sources.empty()) sources = {"tv_out.monitor", "tv_mic"};
    std::printf(
        "| source | fragsize asked ms | granted ms | pace ms | loop wake-ups/s (+ preemptions/s) | callbacks/s | "
        "peeks/s | "
        "peek ms p10 / median / p90 | callback gap ms median / p95 / max |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    std::vector<std::pair<double, double>> rows;  // fragment size, pace
    for (double ms : sizes) rows.emplace_back(ms, 0.0);
    // The paced row keeps the capture code's fragment size even when --pace-ms or --fragsize-ms
    // changes the other values.
    if (pace > 0) rows.emplace_back(static_cast<double>(kRecordFragment.count()), pace);
    for (const auto& source : sources) {
        for (auto [ms, row_pace] : rows) {
            Row row;
            if (!measure(source, ms, row_pace, seconds, row)) {
                std::fprintf(stderr, "could not record %s\n", source.c_str());
                return 1;
            }
            std::vector<double> peek_ms;
            // Four bytes a sample and 48 samples a millisecond: 1920 bytes are 480 samples, or 10
            // ms.
            for (size_t b : row.peek_bytes) peek_ms.push_back(static_cast<double>(b) / 4.0 / (kRate / 1000.0));
            std::printf(
                "| %s | %.0f | %.1f | %.0f | %.0f (+%.0f) | %.0f | %.0f | %.2f / %.2f / %.2f | %.1f / %.1f / %.1f |\n",
                source.c_str(), row.requested_ms, row.granted_ms, row.pace_ms, row.voluntary / row.seconds,
                row.involuntary / row.seconds, row.callbacks / row.seconds, row.peeks / row.seconds,
                percentile(peek_ms, 0.1), percentile(peek_ms, 0.5), percentile(peek_ms, 0.9),
                percentile(row.callback_gaps_ms, 0.5), percentile(row.callback_gaps_ms, 0.95),
                percentile(row.callback_gaps_ms, 1.0));
            // Each row takes seconds to measure, so it is shown at once even when the output is
            // piped.
            std::fflush(stdout);
        }
    }
    return 0;
}
