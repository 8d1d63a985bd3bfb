/*
 * Plays and records test audio through PulseAudio's blocking simple API, and disturbs the server
 * on request. A background thread writes a sine until its stop flag is set, while each recording
 * helper opens a fresh stream and frees it before returning. Kill requests use the asynchronous
 * API, with a private main loop driven on the caller's thread. A stall is made with SIGSTOP, after
 * forking a child that resumes the server when a pipe closes.
 */
#include "support/pulse_tools.hpp"
#include "support/tone.hpp"

#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace tv::test {

TonePlayer::TonePlayer(std::string sink, double freq_hz, double amplitude, int channels)
    : sink_(std::move(sink)), freq_(freq_hz), amp_(amplitude), channels_(channels) {
    // Started in the body, once the flags and strings that run() uses are initialised.
    thread_ = std::thread([this] { run(); });
}

TonePlayer::~TonePlayer() { stop(); }

void TonePlayer::stop() {
    stop_ = true;
    // The joinable check lets the destructor call this again after an explicit stop.
    if (thread_.joinable()) thread_.join();
}

bool TonePlayer::wait_started(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // A failure ends the wait early, so a refused stream does not cost the whole limit.
    while (!started_ && !failed_ && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return started_;
}

// run() writes error_ before it sets failed_, so testing the flag first keeps this from reading
// the string while it is being written.
std::string TonePlayer::error() const { return failed_ ? error_ : std::string(); }

void TonePlayer::run() {
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, 48000, static_cast<uint8_t>(channels_)};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // A deep buffer: under load this thread can miss its turn for longer than a
    // few tens of milliseconds, and the server then plays silence (a gap in the
    // tone) that tests would read as a fault of the recording chain.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(500000, &ss));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int err = 0;
    pa_simple* s =
        pa_simple_new(nullptr, "tv-test-tone", PA_STREAM_PLAYBACK, sink_.c_str(), "tone", &ss, nullptr, &attr, &err);
    if (!s) {
        error_ = pa_strerror(err);
        failed_ = true;
        return;
    }
    started_ = true;
    const int chunk = 480;  // 10 ms
    std::vector<float> buf(chunk * channels_);
    // Counts frames across chunks, not within one, so the sine's phase carries on from chunk to
    // chunk; restarting at 0 would put a jump in the tone wherever a chunk does not hold whole
    // periods.
    uint64_t n = 0;
    while (!stop_) {
        for (int i = 0; i < chunk; ++i, ++n) {
            float v = static_cast<float>(amp_ * std::sin(2.0 * std::numbers::pi * freq_ * n / 48000.0));
            for (int c = 0; c < channels_; ++c) buf[i * channels_ + c] = v;
        }
        // Blocks while the server's buffer is full, which paces the loop; stop() therefore waits
        // for a write in progress to return.
        if (pa_simple_write(s, buf.data(), buf.size() * sizeof(float), &err) < 0) {
            error_ = pa_strerror(err);
            failed_ = true;
            break;
        }
    }
    pa_simple_free(s);
}

namespace {
pa_simple* open_record(const std::string& source, int* err) {
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, 48000, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // Asks for 10 ms fragments: 480 mono frames of 4 bytes, 1920 bytes. Larger fragments would
    // delay short reads, which wait_source_ready times.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &ss));
    return pa_simple_new(nullptr, "tv-test-record", PA_STREAM_RECORD, source.c_str(), "record", &ss, nullptr, &attr,
                         err);
}
}  // namespace

std::vector<float> record_source(const std::string& source, double seconds) {
    int err = 0;
    pa_simple* s = open_record(source, &err);
    if (!s) throw std::runtime_error(std::string("cannot record from ") + source + ": " + pa_strerror(err));
    std::vector<float> out(static_cast<size_t>(seconds * 48000));
    int rc = pa_simple_read(s, out.data(), out.size() * sizeof(float), &err);
    // Freed before the result is checked, so the throw below does not leak the stream.
    pa_simple_free(s);
    if (rc < 0) throw std::runtime_error(std::string("record failed: ") + pa_strerror(err));
    return out;
}

bool wait_source_ready(const std::string& source, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int err = 0;
        pa_simple* s = open_record(source, &err);
        if (!s) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        std::vector<float> buf(480);
        // Timing starts after the stream is open, so connecting does not count. The buffer holds
        // 10 ms of sound, leaving about 90 ms of slack. The limit is tested only between tries, so
        // a read that blocks can overrun it.
        auto t0 = std::chrono::steady_clock::now();
        int rc = pa_simple_read(s, buf.data(), buf.size() * sizeof(float), &err);
        auto took = std::chrono::steady_clock::now() - t0;
        pa_simple_free(s);
        if (rc == 0 && took < std::chrono::milliseconds(100)) return true;
    }
    return false;
}

bool wait_audible(const std::string& source, double min_rms, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        // 0.05 s is 2400 samples. A source that cannot be opened makes record_source throw out of
        // this loop instead of using up an attempt.
        if (rms(record_source(source, 0.05)) > min_rms) return true;
    }
    return false;
}

bool pulse_server_reachable() {
    int err = 0;
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, 48000, 1};
    pa_simple* s =
        pa_simple_new(nullptr, "tv-test-probe", PA_STREAM_RECORD, nullptr, "probe", &ss, nullptr, nullptr, &err);
    if (!s) return false;
    pa_simple_free(s);
    return true;
}

namespace {

// Connects, sends one request made by `kill` for `index` and waits for its end.
bool ask_to_end(pa_operation* (*kill)(pa_context*, uint32_t, pa_context_success_cb_t, void*), uint32_t index) {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "tv-test-kill");
    bool ok = false;
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (pa_context_get_state(ctx) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)))
            pa_mainloop_iterate(loop, 1, nullptr);
        // A failed or terminated context also ends the loop above, so only a ready one may be
        // given the request; otherwise ok stays false.
        if (pa_context_get_state(ctx) == PA_CONTEXT_READY) {
            pa_operation* op = kill(
                ctx, index, [](pa_context*, int success, void* p) { *static_cast<bool*>(p) = success != 0; }, &ok);
            while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_mainloop_iterate(loop, 1, nullptr);
            if (op) pa_operation_unref(op);
        }
        pa_context_disconnect(ctx);
    }
    pa_context_unref(ctx);
    pa_mainloop_free(loop);
    return ok;
}

}  // namespace

bool kill_source_output(uint32_t index) { return ask_to_end(&pa_context_kill_source_output, index); }

bool kill_client(uint32_t index) { return ask_to_end(&pa_context_kill_client, index); }

namespace {

// The pid of the server PULSE_SERVER names ("unix:DIR/native", its pid file
// DIR/pid), when that process is a pulseaudio; -1 otherwise.
pid_t test_server_pid() {
    const char* server = std::getenv("PULSE_SERVER");
    const std::string prefix = "unix:";
    if (!server || !std::string(server).starts_with(prefix)) return -1;
    // For example, "unix:/tmp/x/native" gives /tmp/x, and the pid is read from /tmp/x/pid.
    const auto dir = std::filesystem::path(std::string(server).substr(prefix.size())).parent_path();
    long pid = -1;
    std::ifstream(dir / "pid") >> pid;
    // A missing or unreadable number leaves -1 or 0, and kill() treats those as groups of
    // processes, so nothing up to 1 is accepted.
    if (pid <= 1) return -1;
    // A pid file can outlive its server and the number be reused, so the process name is checked
    // before anything is signalled.
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    return comm == "pulseaudio" ? static_cast<pid_t>(pid) : -1;
}

}  // namespace

StoppedServer::StoppedServer() : server_(test_server_pid()) {
    if (server_ < 0) {
        error_ = "the test sound server's pid was not found";
        return;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    // Forked before the server is stopped, so there is no moment when it is stopped with nobody
    // left to resume it.
    keeper_ = ::fork();
    if (keeper_ == 0) {
        // Only async-signal-safe calls here: wait for the guard's end or this
        // process's, then let the server go on.
        ::close(p[1]);
        char c;
        // Nothing is ever written to the pipe: read returns 0 once the write ends are closed, by
        // the destructor or by the parent's death. The child closed its own copy above, or it
        // would wait for itself.
        while (::read(p[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::kill(server_, SIGCONT);
        ::_exit(0);
    }
    ::close(p[0]);
    if (keeper_ < 0) {
        ::close(p[1]);
        error_ = "fork failed";
        return;
    }
    hold_ = p[1];
    // If this fails, the keeper and pipe are already recorded, so the destructor still cleans them
    // up.
    if (::kill(server_, SIGSTOP) != 0) error_ = "the server could not be stopped";
}

StoppedServer::~StoppedServer() {
    if (server_ > 0) ::kill(server_, SIGCONT);
    // Must come before waitpid: the child exits only once the pipe closes, so the other order
    // would hang. Its second SIGCONT does nothing to a running server.
    if (hold_ >= 0) ::close(hold_);
    if (keeper_ > 0) ::waitpid(keeper_, nullptr, 0);
}

}  // namespace tv::test
