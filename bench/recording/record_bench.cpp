// Records the two tracks of a session (system audio from the default output's
// monitor, microphone from the default input) through the product's own
// capture roads for a given number of seconds, stops both, waits for both
// files to be resolved and probes them. run.sh measures this process against
// ffmpeg recording the same sources.
//
//   tv-record-bench [--seconds N] [--session ID]
//
// Prints one line per artifact ("artifact <track> <path> <seconds>") and the
// process's own usage up to the end of the recording ("self user_s sys_s
// maxrss_kb"). Exits non-zero when either track is not a valid recording.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "audio/system_capture.hpp"
#include "encoder/probe.hpp"
#include "framework/api.hpp"
#include "mic/capture.hpp"
#include "mic/controller.hpp"
#include "platform/screen_capture/screen_capture.hpp"

namespace {

using namespace std::chrono_literals;

// Stands in for the page: counts what would be sent and drops it.
class CountingChannel final : public tv::framework::Channel {
public:
    explicit CountingChannel(uint32_t id) : id_(id) {}
    bool send(std::string) noexcept override {
        count_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    uint32_t id() const noexcept override { return id_; }
    uint64_t count() const { return count_.load(); }

private:
    uint32_t id_;
    std::atomic<uint64_t> count_{0};
};

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// Our own probe of a finished artifact; answers its duration or prints why not.
std::optional<double> probe(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return std::nullopt;
    }
    auto r = tv::encoder::probe_webm_opus_handle(fd, std::chrono::steady_clock::now() + 30s);
    ::close(fd);
    if (!r) {
        std::fprintf(stderr, "probe of %s failed: %s\n", path.c_str(), r.error().message.c_str());
        return std::nullopt;
    }
    return r->duration_secs;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    std::string session = "bench";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--session" && i + 1 < argc) {
            session = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--session ID]\n", argv[0]);
            return 2;
        }
    }
    if (!(seconds > 0)) {
        std::fprintf(stderr, "--seconds must be positive\n");
        return 2;
    }

    auto sys_levels = std::make_shared<CountingChannel>(1);
    auto sys_truth = std::make_shared<CountingChannel>(2);
    auto mic_levels = std::make_shared<CountingChannel>(3);

    // System audio.
    tv::audio::AudioState state;
    auto backend = tv::platform::screen_capture::system_backend();
    auto sys_start = tv::audio::start_capture(state, *backend, "bench-sys", session, sys_levels, sys_truth);
    if (!sys_start) {
        std::fprintf(stderr, "system audio start refused: %s\n", sys_start.error().c_str());
        return 1;
    }
    auto sys_json = tv::audio::to_json(*sys_start);
    if (sys_json["kind"] != "legacyLive") {
        std::fprintf(stderr, "system audio did not start: %s\n", sys_json.dump().c_str());
        return 1;
    }
    const uint64_t sys_epoch = sys_json["epoch"].get<uint64_t>();

    // Microphone.
    auto controller = tv::mic::new_controller();
    auto mic_start = tv::mic::capture::start_mic_capture(*controller, session, mic_levels, /*confirm_live=*/true,
                                                         /*muted=*/false);
    if (!mic_start || mic_start->kind != tv::mic::dto::StartCaptureDto::Kind::Recording) {
        std::fprintf(stderr, "microphone did not start: %s\n",
                     mic_start ? mic_start->to_json().dump().c_str() : mic_start.error().c_str());
        tv::audio::stop_capture(state, {"bench-sys", sys_epoch});
        return 1;
    }

    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));

    auto mic_stop = tv::mic::capture::stop_mic_capture(*controller, session, mic_start->epoch);
    auto sys_stop = tv::audio::stop_capture(state, {"bench-sys", sys_epoch});
    tv::mic::dto::StopCaptureDto mic_final = mic_stop;
    for (int i = 0; i < 1200 && mic_final.disposition.kind == tv::mic::dto::StopDisposition::Kind::Provisional; ++i) {
        std::this_thread::sleep_for(50ms);
        mic_final = tv::mic::capture::get_mic_capture_resolution(*controller, session);
    }

    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("self %.3f %.3f %ld\n", seconds_of(self.ru_utime), seconds_of(self.ru_stime), self.ru_maxrss);
    std::printf("messages system-levels=%llu system-truth=%llu mic-levels=%llu\n",
                static_cast<unsigned long long>(sys_levels->count()),
                static_cast<unsigned long long>(sys_truth->count()),
                static_cast<unsigned long long>(mic_levels->count()));

    bool ok = true;
    if (!sys_stop) {
        std::fprintf(stderr, "system audio stop failed: %s\n", sys_stop.error().c_str());
        ok = false;
    } else {
        auto r = tv::audio::to_json(*sys_stop)["result"];
        if (r["disposition"] != "legacyUnverified" || r["probe"]["kind"] != "valid") {
            std::fprintf(stderr, "system audio result: %s\n", r.dump().c_str());
            ok = false;
        } else if (auto d = probe(r["path"].get<std::string>())) {
            std::printf("artifact system %s %.3f\n", r["path"].get<std::string>().c_str(), *d);
        } else {
            ok = false;
        }
    }
    if (mic_final.disposition.kind != tv::mic::dto::StopDisposition::Kind::Kept || !mic_final.path) {
        std::fprintf(stderr, "microphone result: %s\n", mic_final.to_json().dump().c_str());
        ok = false;
    } else if (auto d = probe(*mic_final.path)) {
        std::printf("artifact mic %s %.3f\n", mic_final.path->c_str(), *d);
    } else {
        ok = false;
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}
