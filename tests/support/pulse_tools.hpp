#pragma once
// Sound-server helpers for integration tests, over the private test server that
// scripts/test (or scripts/with-env) starts: the null sink "tv_out" (default
// sink), the null sink "tv_micfeed" and the virtual microphone "tv_mic" over its
// monitor (default source).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tv::test {

inline constexpr const char* kOutSink = "tv_out";
inline constexpr const char* kMicFeedSink = "tv_micfeed";
inline constexpr const char* kMicSource = "tv_mic";

// Plays a tone into `sink` on a background thread until stopped or destroyed.
class TonePlayer {
public:
    TonePlayer(std::string sink, double freq_hz, double amplitude, int channels = 1);
    ~TonePlayer();
    void stop();
    // True once the server accepted the stream (or it failed: see error()).
    bool wait_started(std::chrono::milliseconds limit = std::chrono::seconds(5));
    std::string error() const;

private:
    void run();
    std::string sink_;
    double freq_, amp_;
    int channels_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> failed_{false};
    std::string error_;
    std::thread thread_;
};

// Records `seconds` of mono float32 at 48 kHz from `source`. Throws on failure.
std::vector<float> record_source(const std::string& source, double seconds);

// Waits until a short read from `source` returns within 100 ms (the server
// delivers at once), up to `limit`. Returns false when it never does.
bool wait_source_ready(const std::string& source, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Records pieces of 50 ms from `source` until one has an RMS above `min_rms`
// (a tone played into a sink reaches its monitor a little after the player
// starts), at most `attempts` pieces. Returns false when none does.
bool wait_audible(const std::string& source, double min_rms = 0.1, int attempts = 50);

// True when a sound server answers on the test's PULSE_SERVER.
bool pulse_server_reachable();

// Ends a recording stream (a source output) or a whole client on the server, as
// the server's own tools do and as the server does with one it drops. True when
// the server did.
bool kill_source_output(uint32_t index);
bool kill_client(uint32_t index);

// The test's server stopped (SIGSTOP, found through the pid file beside its
// socket) for the guard's life, as a server that stalls. It always goes on
// again: when the guard ends, and should this process die first, through a
// child that waits for this process's end.
class StoppedServer {
public:
    StoppedServer();
    ~StoppedServer();
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;
    // False (see error()) when the server could not be found or stopped.
    bool stopped() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    pid_t server_ = -1;
    pid_t keeper_ = -1;  // sends SIGCONT once `hold_` closes
    int hold_ = -1;
    std::string error_;
};

}  // namespace tv::test
