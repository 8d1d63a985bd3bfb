// Encoder benchmarks, each a ratio against a reference measured in the same run:
//   pipeline  — the encoder pipeline (thread, channel, muxing, file writes)
//               against a bare libopus encode loop over the same samples;
//   probe     — the one-pass artifact probe against a bare decode loop over
//               the same packets, and the probe in stretches (all CPUs);
//   memory    — peak memory of writing and of probing a three-hour artifact
//               against a ten-minute one (flat means a ratio near 1);
//   stop      — a three-hour recording of speech-like sound, followed while
//               it is written: what its stop costs (finalising and probing),
//               against the one-pass probe of the same file, and the probe
//               of the same file unfollowed. Run it under `taskset -c 0,1`
//               too: the probe uses the CPUs the process may run on.
//               TV_BENCH_PACE sets the feed's speed as a multiple of real
//               time (default 100).
//   hostile   — two valid files that no recording of ours is like: a 128 MiB
//               head before the first cluster (a sparse Void), and 128 MiB of
//               empty top-level Voids; the probe on every usable CPU against
//               the one-pass probe of the same file: its peak memory and its
//               time, with no deadline and with one that passes while it
//               runs. Run it under `taskset -c 0,1` too.
// Usage: encoder_bench [pipeline|probe|memory|stop|hostile]... (default: all
// but stop and hostile)
#include "encoder/opus_encoder.hpp"
#include "encoder/pipeline.hpp"
#include "encoder/probe.hpp"
#include "encoder/verifier.hpp"

#include <opus/opus.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace tv::encoder;
using Clock = std::chrono::steady_clock;

namespace {

constexpr EncoderConfig kConfig{960, 48000, 64000, 1};
constexpr std::size_t kBlock = 480;  // 10 ms, as a capture callback delivers

std::string temp_path(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/tv-encoder-bench-" + std::to_string(::getpid()) + "-" + name;
}

// A tone with a little noise, so packets have realistic sizes.
void fill(std::vector<float>& block, std::uint64_t start) {
    std::uint32_t seed = static_cast<std::uint32_t>(start * 2654435761u);
    for (std::size_t i = 0; i < block.size(); ++i) {
        double t = static_cast<double>(start + i) / 48000.0;
        seed = seed * 1664525u + 1013904223u;
        float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.02f;
        block[i] = 0.4f * static_cast<float>(std::sin(2 * M_PI * 440.0 * t)) + noise;
    }
}

// The fastest of several runs: the machine is shared, and the least
// disturbed run is the best estimate of the cost itself.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of the whole process (every thread), in seconds.
double process_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double bare_encode(const std::vector<float>& samples) {
    int err = 0;
    ::OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    opus_encoder_ctl(enc, OPUS_SET_VBR(1));
    std::vector<unsigned char> out(4000);
    auto t0 = Clock::now();
    std::size_t bytes = 0;
    for (std::size_t at = 0; at + 960 <= samples.size(); at += 960) {
        bytes += static_cast<std::size_t>(opus_encode_float(enc, samples.data() + at, 960, out.data(), 4000));
    }
    double s = seconds_since(t0);
    opus_encoder_destroy(enc);
    if (bytes == 0) std::fprintf(stderr, "nothing encoded\n");
    return s;
}

// Writes `total` samples through a pipeline. The capture side hands over
// blocks it already owns, so blocks are made before the clock starts when
// `samples` is given; otherwise (long recordings) they are generated as sent.
double pipeline_encode(const std::vector<float>* samples, std::uint64_t total, const std::string& path,
                       StopResult* result = nullptr) {
    std::vector<std::vector<float>> blocks;
    if (samples != nullptr) {
        for (std::uint64_t at = 0; at < total; at += kBlock) {
            blocks.emplace_back(
                samples->begin() + static_cast<std::ptrdiff_t>(at),
                samples->begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(total, at + kBlock)));
        }
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto t0 = Clock::now();
    auto p = EncoderPipeline::new_with_file(kConfig, fd, path);
    if (!p) {
        std::fprintf(stderr, "pipeline: %s\n", p.error().c_str());
        std::exit(1);
    }
    auto sender = *p->clone_sender();
    if (samples != nullptr) {
        for (auto& b : blocks) sender.send(PcmMessage{PcmMessage::Samples{std::move(b)}});
    } else {
        std::vector<float> block(kBlock);
        for (std::uint64_t at = 0; at < total; at += kBlock) {
            fill(block, at);
            sender.send(PcmMessage{PcmMessage::Samples{block}});
        }
    }
    StopResult r = std::move(*p).finish();
    double s = seconds_since(t0);
    if (r.error) std::fprintf(stderr, "pipeline error: %s\n", r.error->c_str());
    if (result != nullptr) *result = r;
    return s;
}

void bench_pipeline() {
    const std::uint64_t n = 48000ull * 120;  // two minutes
    std::vector<float> samples(n);
    fill(samples, 0);
    std::string path = temp_path("pipeline.webm");
    std::vector<double> bare, piped, bare_cpu, piped_cpu;
    for (int i = 0; i < 9; ++i) {
        double c0 = process_cpu();
        bare.push_back(bare_encode(samples));
        double c1 = process_cpu();
        piped.push_back(pipeline_encode(&samples, n, path));
        double c2 = process_cpu();
        bare_cpu.push_back(c1 - c0);
        piped_cpu.push_back(c2 - c1);
    }
    ::unlink(path.c_str());
    double b = fastest(bare), p = fastest(piped);
    double bc = fastest(bare_cpu), pc = fastest(piped_cpu);
    std::printf(
        "pipeline: 120 s of audio; bare libopus %.3f s, pipeline %.3f s, wall ratio %.3f; "
        "CPU %.3f s against %.3f s, CPU ratio %.3f (goal <= 1.05)\n",
        b, p, p / b, bc, pc, pc / bc);
}

// Packets of the file, read back with the probe's own decoder settings.
double bare_decode(const std::vector<std::vector<unsigned char>>& packets) {
    int err = 0;
    ::OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    std::vector<float> pcm(5760);
    auto t0 = Clock::now();
    long total = 0;
    for (const auto& p : packets) {
        total += opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 5760, 0);
    }
    double s = seconds_since(t0);
    opus_decoder_destroy(dec);
    if (total <= 0) std::fprintf(stderr, "nothing decoded\n");
    return s;
}

double probe_once(const std::string& path, ProbeResult* out = nullptr, bool one_pass = false) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    auto t0 = Clock::now();
    ProbeResult r = one_pass ? probe_file(fd, static_cast<std::uint64_t>(st.st_size), t0 + std::chrono::minutes(10))
                             : probe_webm_opus_handle(fd, t0 + std::chrono::minutes(10));
    double s = seconds_since(t0);
    ::close(fd);
    if (!r) std::fprintf(stderr, "probe: %s\n", r.error().message.c_str());
    if (out != nullptr) *out = r;
    return s;
}

void bench_probe() {
    const std::uint64_t n = 48000ull * 600;  // ten minutes
    std::string path = temp_path("probe.webm");
    pipeline_encode(nullptr, n, path);
    // The same packets, encoded again outside the file for the bare loop.
    auto enc = tv::encoder::OpusEncoder::create(kConfig);
    std::vector<std::vector<unsigned char>> packets;
    std::vector<float> block(kBlock);
    for (std::uint64_t at = 0; at < n; at += kBlock) {
        fill(block, at);
        for (auto& p : enc->feed_and_encode(block)) packets.push_back(std::move(p));
    }
    std::vector<double> bare, one_pass, stretched;
    for (int i = 0; i < 9; ++i) {
        bare.push_back(bare_decode(packets));
        one_pass.push_back(probe_once(path, nullptr, true));
        stretched.push_back(probe_once(path));
    }
    ::unlink(path.c_str());
    double b = fastest(bare), p = fastest(one_pass), q = fastest(stretched);
    std::printf(
        "probe: 600 s artifact (%zu packets); bare decode %.3f s, one-pass probe %.3f s, ratio %.3f (goal <= 1.10); "
        "probe in stretches on every usable CPU %.3f s, ratio %.3f\n",
        packets.size(), b, p, p / b, q, q / b);
}

// Runs `work` in a child process and answers the child's peak resident
// memory in KiB, so that each phase is measured on its own.
template <typename F>
long child_peak_kib(F work) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        work();
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    return usage.ru_maxrss;
}

// Sends `total` generated samples at 100 times real time (1 s of audio every
// 10 ms), as a capture side does, only faster; the encoder keeps up, so the
// channel stays short and the peak is the pipeline's own.
void paced_write(std::uint64_t total, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto p = EncoderPipeline::new_with_file(kConfig, fd, path);
    if (!p) std::exit(1);
    auto sender = *p->clone_sender();
    std::vector<float> block(kBlock);
    auto t0 = Clock::now();
    std::uint64_t second = 0;
    for (std::uint64_t at = 0; at < total; at += kBlock) {
        fill(block, at);
        sender.send(PcmMessage{PcmMessage::Samples{block}});
        if ((at + kBlock) / 48000 != second) {
            second = (at + kBlock) / 48000;
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * second));
        }
    }
    StopResult r = std::move(*p).finish();
    std::printf("memory:   wrote %llu s in %.1f s: %llu bytes%s%s\n", static_cast<unsigned long long>(total / 48000),
                seconds_since(t0), static_cast<unsigned long long>(r.bytes), r.error ? ", error " : "",
                r.error ? r.error->c_str() : "");
}

void bench_memory() {
    long base = child_peak_kib([] {});
    long write_kib[2] = {};
    long probe_kib[2] = {};
    const std::uint64_t seconds[2] = {600, 10800};
    for (int i = 0; i < 2; ++i) {
        std::string path = temp_path("memory.webm");
        write_kib[i] = child_peak_kib([&] { paced_write(seconds[i] * 48000, path); }) - base;
        probe_kib[i] = child_peak_kib([&] {
                           ProbeResult pr = std::unexpected(ProbeFailure::parser(""));
                           double s = probe_once(path, &pr);
                           if (pr) {
                               std::printf("memory:   probed in %.1f s: %llu packets, %.1f s\n", s,
                                           static_cast<unsigned long long>(pr->packets), pr->duration_secs);
                           }
                       }) -
                       base;
        ::unlink(path.c_str());
        std::printf("memory: %llu s artifact: write peak +%ld KiB, probe peak +%ld KiB (over a %ld KiB process)\n",
                    static_cast<unsigned long long>(seconds[i]), write_kib[i], probe_kib[i], base);
    }
    std::printf("memory: three hours against ten minutes: write peak ratio %.2f, probe peak ratio %.2f (goal: flat)\n",
                static_cast<double>(std::max(1L, write_kib[1])) / static_cast<double>(std::max(1L, write_kib[0])),
                static_cast<double>(std::max(1L, probe_kib[1])) / static_cast<double>(std::max(1L, probe_kib[0])));
}

// Speech-like sound: syllables of 120 to 320 ms, most of them voiced (a pulse
// train at a wandering pitch through two formant resonators), some unvoiced
// (noise through the same resonators), with pauses between phrases.
class SpeechLike {
public:
    void fill(std::vector<float>& block) {
        for (float& out : block) {
            if (left_ == 0) next_syllable();
            --left_;
            float x = 0.0f;
            if (kind_ == Kind::Voiced) {
                phase_ += f0_ / 48000.0f;
                if (phase_ >= 1.0f) {
                    phase_ -= 1.0f;
                    x = 1.0f;
                }
                x += 0.05f * noise();
                f0_ += (target_f0_ - f0_) * 0.0005f;
            } else if (kind_ == Kind::Unvoiced) {
                x = 0.3f * noise();
            }
            float t = 1.0f - static_cast<float>(left_) / static_cast<float>(length_);
            float env = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * t);
            out = 0.35f * env * (f1_.step(x) + 0.5f * f2_.step(x));
        }
    }

private:
    enum class Kind { Voiced, Unvoiced, Pause };
    struct Resonator {
        float a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
        void tune(float freq, float bandwidth) {
            float r = std::exp(-static_cast<float>(M_PI) * bandwidth / 48000.0f);
            a1 = 2.0f * r * std::cos(2.0f * static_cast<float>(M_PI) * freq / 48000.0f);
            a2 = -r * r;
            gain = 1.0f - r;
        }
        float step(float x) {
            float y = gain * x + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            return y;
        }
    };
    float noise() {
        seed_ = seed_ * 1664525u + 1013904223u;
        return static_cast<float>(seed_ >> 8) / 8388608.0f - 1.0f;
    }
    float uniform(float lo, float hi) { return lo + (hi - lo) * (0.5f + 0.5f * noise()); }
    void next_syllable() {
        float pick = uniform(0.0f, 1.0f);
        kind_ = pick < 0.7f ? Kind::Voiced : pick < 0.9f ? Kind::Unvoiced : Kind::Pause;
        float ms = kind_ == Kind::Pause ? uniform(200.0f, 600.0f) : uniform(120.0f, 320.0f);
        length_ = left_ = static_cast<std::uint64_t>(ms * 48.0f);
        target_f0_ = uniform(95.0f, 220.0f);
        if (f0_ == 0.0f) f0_ = target_f0_;
        f1_.tune(uniform(300.0f, 850.0f), uniform(60.0f, 120.0f));
        f2_.tune(uniform(900.0f, 2500.0f), uniform(80.0f, 160.0f));
    }

    std::uint32_t seed_ = 12345;
    Kind kind_ = Kind::Pause;
    std::uint64_t length_ = 1;
    std::uint64_t left_ = 0;
    float phase_ = 0, f0_ = 0, target_f0_ = 0;
    Resonator f1_, f2_;
};

std::string verdict(const ProbeResult& r) {
    if (!r) return std::string(probe_failure_kind_name(r.error().kind)) + " \"" + r.error().message + "\"";
    return "valid, " + std::to_string(r->packets) + " packets, " + std::to_string(r->duration_secs) + " s";
}

void bench_stop() {
    const std::uint64_t total = 48000ull * 10800;
    const char* pace_env = std::getenv("TV_BENCH_PACE");
    const double pace = pace_env != nullptr ? std::atof(pace_env) : 100.0;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    std::string path = temp_path("stop.webm");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto p = EncoderPipeline::new_with_file(kConfig, fd, path, Following::On);
    if (!p) std::exit(1);
    auto handle = p->artifact_handle();
    {
        auto sender = *p->clone_sender();
        SpeechLike speech;
        auto t0 = Clock::now();
        std::uint64_t second = 0;
        for (std::uint64_t at = 0; at < total; at += kBlock) {
            std::vector<float> block = sender.block(kBlock);
            speech.fill(block);
            sender.send(PcmMessage{PcmMessage::Samples{std::move(block)}});
            if ((at + kBlock) / 48000 != second) {
                second = (at + kBlock) / 48000;
                std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<long>(1e6 * second / pace)));
            }
        }
        std::printf("stop: fed 10800 s of speech-like sound in %.1f s (%d CPUs usable)\n", seconds_since(t0),
                    CPU_COUNT(&cpus));
    }
    struct stat st {};
    ::fstat(handle->fd.get(), &st);
    const std::uint64_t checked_before = handle->verified->covered_end();

    // The stop: the encoder finishes the file, then the probe with the
    // ledger, within the stop's own deadlines (3 s, then 30 s more).
    auto t0 = Clock::now();
    StopResult r = std::move(*p).finish();
    double finished = seconds_since(t0);
    ProbeResult followed = std::unexpected(ProbeFailure::parser(""));
    {
        std::lock_guard lock(handle->mutex);
        followed = probe_webm_opus_handle(handle->fd.get(), t0 + std::chrono::seconds(33), handle->verified.get());
    }
    double stop = seconds_since(t0);
    std::printf("stop: %llu bytes, %llu checked while recording (%.1f%% of what was written)\n",
                static_cast<unsigned long long>(r.bytes), static_cast<unsigned long long>(checked_before),
                100.0 * static_cast<double>(checked_before) / static_cast<double>(std::max<off_t>(1, st.st_size)));

    // The references, on the same file.
    auto t1 = Clock::now();
    ProbeResult unfollowed = probe_webm_opus_handle(handle->fd.get(), t1 + std::chrono::seconds(33));
    double stretched = seconds_since(t1);
    ::lseek(handle->fd.get(), 0, SEEK_SET);
    auto t2 = Clock::now();
    double c0 = process_cpu();
    ProbeResult one_pass = probe_file(handle->fd.get(), r.bytes, t2 + std::chrono::minutes(10));
    double serial = seconds_since(t2);
    double serial_cpu = process_cpu() - c0;
    ::unlink(path.c_str());

    std::printf("stop: one-pass probe %.2f s (CPU %.2f s): %s\n", serial, serial_cpu, verdict(one_pass).c_str());
    std::printf("stop: unfollowed, in stretches: %.2f s (%.3fx of one pass): %s\n", stretched, stretched / serial,
                verdict(unfollowed).c_str());
    std::printf("stop: followed: finish %.3f s, stop answer %.3f s (%.4fx of one pass; goal <= 3 s): %s\n", finished,
                stop, stop / serial, verdict(followed).c_str());
    if (verdict(one_pass) != verdict(followed) || verdict(one_pass) != verdict(unfollowed)) {
        std::printf("stop: VERDICTS DIFFER\n");
    }
}

// ---- hostile files ------------------------------------------------------

// What one probe run in a child process answered, and when.
struct HostileRun {
    double seconds = 0;
    char verdict[256] = {};
};

// Probes `path` in a child process, in one pass or as the stop does (in
// stretches on every usable CPU), with a deadline `deadline_s` from its
// start; answers the run and the child's peak memory growth in KiB.
std::pair<HostileRun, long> probe_in_child(const std::string& path, bool one_pass, double deadline_s, long base_kib) {
    auto* shared = static_cast<HostileRun*>(
        ::mmap(nullptr, sizeof(HostileRun), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    *shared = HostileRun{};
    long peak = child_peak_kib([&] {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        auto t0 = Clock::now();
        const auto deadline = t0 + std::chrono::microseconds(static_cast<long>(deadline_s * 1e6));
        ProbeResult r = one_pass ? probe_file(fd, static_cast<std::uint64_t>(st.st_size), deadline)
                                 : probe_webm_opus_handle(fd, deadline);
        shared->seconds = seconds_since(t0);
        std::snprintf(shared->verdict, sizeof shared->verdict, "%s", verdict(r).c_str());
    });
    HostileRun run = *shared;
    ::munmap(shared, sizeof(HostileRun));
    return {run, peak - base_kib};
}

// The offset of the segment's 8-byte size field and of the first cluster.
std::pair<std::size_t, std::size_t> segment_layout(const std::vector<std::uint8_t>& b) {
    const std::uint8_t segment[] = {0x18, 0x53, 0x80, 0x67};
    const std::uint8_t cluster[] = {0x1F, 0x43, 0xB6, 0x75};
    auto s = std::search(b.begin(), b.end(), std::begin(segment), std::end(segment));
    auto c = std::search(b.begin(), b.end(), std::begin(cluster), std::end(cluster));
    return {static_cast<std::size_t>(s - b.begin()) + 4, static_cast<std::size_t>(c - b.begin())};
}

// The segment's 8-byte size grown by `by`.
void grow_segment(std::vector<std::uint8_t>& b, std::size_t size_pos, std::uint64_t by) {
    std::uint64_t size = 0;
    for (std::size_t i = 1; i < 8; ++i) size = (size << 8) | b[size_pos + i];
    size += by;
    for (std::size_t i = 1; i < 8; ++i) b[size_pos + i] = static_cast<std::uint8_t>(size >> (8 * (7 - i)));
}

// The bytes of a fresh recording of `seconds` of the tone.
std::vector<std::uint8_t> recording_bytes(std::uint64_t seconds) {
    std::string path = temp_path("hostile-rec.webm");
    pipeline_encode(nullptr, seconds * 48000, path);
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
    ::unlink(path.c_str());
    return b;
}

void write_at(int fd, const std::uint8_t* data, std::size_t n, std::uint64_t at) {
    if (::pwrite(fd, data, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
        std::fprintf(stderr, "hostile: write failed\n");
        std::exit(1);
    }
}

// A recording of `seconds` with a Void before its first cluster that brings
// the file to the probe's cap, left as a hole.
void write_sparse_head(const std::string& path, std::uint64_t seconds) {
    auto b = recording_bytes(seconds);
    auto [size_pos, first_cluster] = segment_layout(b);
    const std::uint64_t body = kProbeMaxFileLen - b.size() - 9;
    grow_segment(b, size_pos, 9 + body);
    std::uint8_t head[9] = {0xEC, 0x01};
    for (int i = 0; i < 7; ++i) head[8 - i] = static_cast<std::uint8_t>(body >> (8 * i));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    write_at(fd, b.data(), first_cluster, 0);
    write_at(fd, head, sizeof head, first_cluster);
    write_at(fd, b.data() + first_cluster, b.size() - first_cluster, first_cluster + 9 + body);
    ::close(fd);
}

// A recording of `seconds` with empty top-level Voids after its first
// cluster that bring the file to the probe's cap.
void write_many_voids(const std::string& path, std::uint64_t seconds) {
    auto b = recording_bytes(seconds);
    auto [size_pos, first_cluster] = segment_layout(b);
    const std::uint8_t cluster[] = {0x1F, 0x43, 0xB6, 0x75};
    const auto second = static_cast<std::size_t>(std::search(b.begin() + static_cast<std::ptrdiff_t>(first_cluster) + 1,
                                                             b.end(), std::begin(cluster), std::end(cluster)) -
                                                 b.begin());
    const std::uint64_t voids = (kProbeMaxFileLen - b.size()) / 2;
    grow_segment(b, size_pos, 2 * voids);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    write_at(fd, b.data(), second, 0);
    std::vector<std::uint8_t> chunk(std::size_t{1} << 20);
    for (std::size_t i = 0; i < chunk.size(); i += 2) {
        chunk[i] = 0xEC;
        chunk[i + 1] = 0x80;
    }
    std::uint64_t at = second;
    for (std::uint64_t left = 2 * voids; left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        write_at(fd, chunk.data(), n, at);
        at += n;
        left -= n;
    }
    write_at(fd, b.data() + second, b.size() - second, at);
    ::close(fd);
    std::printf("hostile: %llu empty Voids\n", static_cast<unsigned long long>(voids));
}

void bench_hostile() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf("hostile: %d CPUs usable\n", CPU_COUNT(&cpus));
    struct File {
        const char* name;
        void (*write)(const std::string&, std::uint64_t);
        std::uint64_t seconds;
    };
    const File files[] = {{"128 MiB head (sparse Void)", write_sparse_head, 250},
                          {"128 MiB of empty top-level Voids", write_many_voids, 10}};
    bool all_met = true;
    for (const File& f : files) {
        std::string path = temp_path("hostile.webm");
        f.write(path, f.seconds);
        struct stat st {};
        ::stat(path.c_str(), &st);
        std::printf("hostile: %s: %lld bytes, %lld KiB on disk\n", f.name, static_cast<long long>(st.st_size),
                    static_cast<long long>(st.st_blocks / 2));
        const long base = child_peak_kib([] {});
        // No deadline to speak of, then one that passes at half the one-pass
        // probe's time (at most 2 s).
        auto [one, one_kib] = probe_in_child(path, true, 600.0, base);
        auto [par, par_kib] = probe_in_child(path, false, 600.0, base);
        const double deadline = std::min(2.0, one.seconds / 2);
        auto [one_d, one_d_kib] = probe_in_child(path, true, deadline, base);
        auto [par_d, par_d_kib] = probe_in_child(path, false, deadline, base);
        ::unlink(path.c_str());
        const double mib = 1.0 / 1024.0;
        const double extra_mib = std::max(par_kib - one_kib, par_d_kib - one_d_kib) * mib;
        const double late_ms = (par_d.seconds - one_d.seconds) * 1000.0;
        const bool same = std::strcmp(one.verdict, par.verdict) == 0 && std::strcmp(one_d.verdict, par_d.verdict) == 0;
        std::printf("hostile:   one pass: %.3f s, peak +%.1f MiB: %s\n", one.seconds, one_kib * mib, one.verdict);
        std::printf("hostile:   as the stop probes: %.3f s (%.3fx), peak +%.1f MiB: %s\n", par.seconds,
                    par.seconds / one.seconds, par_kib * mib, par.verdict);
        std::printf(
            "hostile:   deadline %.3f s: one pass answered at %.3f s (peak +%.1f MiB), as the stop probes at "
            "%.3f s (peak +%.1f MiB): %s\n",
            deadline, one_d.seconds, one_d_kib * mib, par_d.seconds, par_d_kib * mib, par_d.verdict);
        const bool met = same && extra_mib <= 16.0 && std::abs(late_ms) <= 100.0;
        all_met = all_met && met;
        std::printf(
            "hostile:   peak beyond the one-pass probe's %+.1f MiB (goal <= 16), deadline answered %+.0f ms "
            "after the one-pass probe (goal within 100), verdicts %s: %s\n",
            extra_mib, late_ms, same ? "the same" : "DIFFER", met ? "met" : "NOT MET");
    }
    std::printf("hostile: %s\n", all_met ? "all goals met" : "SOME GOALS NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> which(argv + 1, argv + argc);
    auto wanted = [&](const char* name) {
        return which.empty() || std::find(which.begin(), which.end(), name) != which.end();
    };
    if (wanted("pipeline")) bench_pipeline();
    if (wanted("probe")) bench_probe();
    if (wanted("memory")) bench_memory();
    if (!which.empty() && wanted("stop")) bench_stop();
    if (!which.empty() && wanted("hostile")) bench_hostile();
    return 0;
}
