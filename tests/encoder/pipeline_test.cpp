/*
 * Runs the recording pipeline end to end: PCM messages go through a sender to a worker thread that
 * encodes them into a WebM file, and finish() or abort() returns a StopResult. The tests compare
 * that result with the file as read back. record() serves the cases that send a fixed list of
 * messages and finish; others drive the pipeline by hand because they need the sender, the handle
 * or the thread while it runs. The last part makes an allocation in the worker fail and expects an
 * error in the result.
 */
#include "encoder/pipeline.hpp"

#include "encoder/probe.hpp"
#include "support.hpp"
#include "support/alloc_fault.hpp"
#include "support/report_endpoint.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_wakes.hpp"
#include "support/tone.hpp"

#include <gtest/gtest.h>
#include <algorithm>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

namespace tv::encoder {
namespace {

constexpr EncoderConfig kConfig{960, 48000, 64000, 1};
using Msg = PcmMessage;

// O_EXCL turns a leftover file into an error. The descriptor is meant for new_with_file(), which
// takes it over even when it refuses the configuration, so callers must not close it.
int create_file(const std::filesystem::path& p) {
    return ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

Msg samples(std::size_t n, float value = 0.25f) { return Msg{Msg::Samples{std::vector<float>(n, value)}}; }
Msg gap(std::uint64_t n) { return Msg{Msg::Gap{n}}; }
Msg silence(std::uint64_t n) { return Msg{Msg::Silence{n}}; }

// The sender is still alive when finish() runs, so finish() has to end the worker without waiting
// for the channel to close. ASSERT macros need a void function, so a failed creation is recorded
// with EXPECT_TRUE and answered with an empty result.
StopResult record(const std::filesystem::path& path, std::vector<Msg> messages) {
    auto p = EncoderPipeline::new_with_file(kConfig, create_file(path), path.string());
    EXPECT_TRUE(p) << p.error();
    if (!p) return {};
    auto sender = p->clone_sender();
    EXPECT_TRUE(sender);
    // Once a Finish or Abort is queued the worker may end at any moment, so what
    // follows it can be refused; only the messages before it must be taken.
    bool ending = false;
    for (auto& m : messages) {
        bool ends = std::holds_alternative<Msg::Finish>(m.value) || std::holds_alternative<Msg::Abort>(m.value);
        bool taken = sender->send(std::move(m));
        if (!ending) {
            EXPECT_TRUE(taken);
        }
        ending = ending || ends;
    }
    return std::move(*p).finish();
}

std::vector<std::int64_t> block_times(const test::WebmContents& c) {
    std::vector<std::int64_t> t;
    for (const auto& b : c.blocks) t.push_back(b.timestamp_ms);
    return t;
}

TEST(EncoderPipeline, TimelineOfSamplesGapsSilenceAndAnchors) {
    // segment_ms is the length stored in the file and ends on a whole 20 ms frame. timeline counts
    // samples, gaps and silence exactly, while stats_samples counts just the Samples messages. For
    // samples(1000) the file ends at 40 ms, but the timeline stays at 1000 samples, about 20.8 ms.
    struct Case {
        const char* name;
        std::vector<Msg> messages;
        std::vector<std::int64_t> blocks_ms;
        double segment_ms;
        std::uint64_t timeline;
        std::uint64_t stats_samples;
    };
    std::vector<Case> cases;
    cases.push_back({"one second", {samples(48000)}, {}, 1000, 48000, 48000});
    for (int k = 0; k < 50; ++k) cases.back().blocks_ms.push_back(k * 20);
    cases.push_back({"partial frame and flush", {samples(1000)}, {0, 20}, 40, 1000, 1000});
    // The gap covers ten slots, from 0 to 180 ms, of which just the first and the last are
    // written. The last one anchors the end, so that the segment reaches 200 ms.
    cases.push_back({"leading gap of ten frames", {gap(9600)}, {0, 180}, 200, 9600, 0});
    // The gap's first 480 samples complete the frame at 0 ms. The other 480 still get a block at
    // 20 ms, although the timeline ends at 30 ms.
    cases.push_back({"gap completes a pending frame", {samples(480), gap(960)}, {0, 20}, 40, 1440, 480});
    // The gap runs from 20 to 120 ms, where the next samples start. No anchor is written at 100 ms
    // because samples follow; the next case ends in the same gap and does get one.
    cases.push_back({"gap skips slots", {samples(960), gap(4800), samples(960)}, {0, 120}, 140, 6720, 1920});
    cases.push_back({"trailing anchor", {samples(960), gap(4800)}, {0, 100}, 120, 5760, 960});
    cases.push_back({"gap shorter than a frame", {gap(500)}, {0}, 20, 500, 0});
    cases.push_back({"silence is encoded", {silence(1920), samples(960)}, {0, 20, 40}, 60, 2880, 960});
    cases.push_back({"zero gap", {gap(0), samples(960)}, {0}, 20, 960, 960});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        tv::test::TempDir dir("enc-pipe");
        auto path = dir / "r.webm";
        StopResult r = record(path, std::move(c.messages));
        EXPECT_FALSE(r.error) << *r.error;
        ASSERT_TRUE(r.stats);
        EXPECT_EQ(r.stats->samples, c.stats_samples);
        EXPECT_EQ(r.path, path.string());
        EXPECT_EQ(r.timeline_samples, c.timeline);
        EXPECT_DOUBLE_EQ(r.duration_secs, static_cast<double>(c.timeline) / 48000.0);
        EXPECT_FALSE(r.truncated);
        EXPECT_EQ(r.bytes, std::filesystem::file_size(path));
        auto contents = test::read_webm(path);
        ASSERT_TRUE(contents.parsed);
        EXPECT_EQ(block_times(contents), c.blocks_ms);
        ASSERT_TRUE(contents.duration);
        EXPECT_EQ(*contents.duration, c.segment_ms);
        test::expect_outside_reader_accepts(path, c.segment_ms / 1000.0);
    }
}

TEST(EncoderPipeline, ToneRoundTripKeepsFrequencyAndLevel) {
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "tone.webm";
    auto tone = tv::test::make_tone(440.0, 0.5, 2.0);
    std::vector<Msg> messages;
    // 96000 samples make 217 blocks of 441 and a last one of 303, so a frame is pieced together
    // from several messages.
    for (std::size_t at = 0; at < tone.size(); at += 441) {  // blocks that do not line up with frames
        std::size_t n = std::min<std::size_t>(441, tone.size() - at);
        messages.push_back(Msg{Msg::Samples{std::vector<float>(tone.begin() + at, tone.begin() + at + n)}});
    }
    StopResult r = record(path, std::move(messages));
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.stats->samples, 96000u);
    EXPECT_NEAR(r.stats->peak, 0.5f, 1e-3);

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto report = probe_webm_opus_handle(fd, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ::close(fd);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->packets, 100u);
    EXPECT_DOUBLE_EQ(report->duration_secs, 2.0);
    EXPECT_EQ(report->file_len, r.bytes);

    auto decoded = test::decode_blocks(test::read_webm(path));
    ASSERT_EQ(decoded.size(), 96000u);
    // Leaves out 100 ms at either end, where the start and stop of the tone could disturb the
    // measurement. The remaining 1.8 s hold 792 whole periods of 440 Hz.
    std::span<const float> middle(decoded.data() + 4800, 86400);
    EXPECT_NEAR(tv::test::dominant_frequency(middle), 440.0, 2.0);
    EXPECT_NEAR(tv::test::goertzel_amplitude(middle, 440.0), 0.5, 0.05);
    test::expect_outside_reader_accepts(path, 2.0);
}

TEST(EncoderPipeline, CapTruncatesAtThreeHours) {
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "cap.webm";
    const std::uint64_t cap = 518'400'000;
    // The cap is 3 * 3600 * 48000 samples. The gap leaves room for one frame, so 960 of the 2000
    // samples are taken and 1040 dropped. The later messages find no room, yet sending them
    // succeeds and the result shows truncated, not an error.
    StopResult r = record(path, {gap(cap - 960), samples(2000), samples(10), gap(5), silence(5)});
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.timeline_samples, cap);
    EXPECT_DOUBLE_EQ(r.duration_secs, 10800.0);
    ASSERT_TRUE(r.stats);
    EXPECT_EQ(r.stats->samples, 960u);
    auto c = test::read_webm(path);
    EXPECT_EQ(block_times(c), (std::vector<std::int64_t>{0, 10'799'980}));
    EXPECT_EQ(*c.duration, 10'800'000.0);
    test::expect_outside_reader_accepts(path, 10'800.0);
}

TEST(EncoderPipeline, StatisticsOfHostileSamples) {
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "nan.webm";
    const float inf = std::numeric_limits<float>::infinity();
    // Five of these seven values count as nonzero: NaN, both infinities, 0.5 and -0.75. Zero and
    // negative zero do not. The peak passes over what is not finite, hence 0.75.
    std::vector<float> block = {std::nanf(""), inf, -inf, 0.5f, 0.0f, -0.75f, -0.0f};
    block.resize(960 * 3, 0.0f);
    StopResult r = record(path, {Msg{Msg::Samples{block}}, samples(960, std::nanf(""))});
    EXPECT_FALSE(r.error);
    ASSERT_TRUE(r.stats);
    EXPECT_EQ(r.stats->samples, 960u * 4);
    EXPECT_EQ(r.stats->nonzero_samples, 5u + 960u);
    EXPECT_EQ(r.stats->peak, 0.75f);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto report = probe_webm_opus_handle(fd, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ::close(fd);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->packets, 4u);
    test::expect_outside_reader_accepts(path, 0.08);
}

// Blocks taken from the sender reuse the storage of blocks the encoder is done
// with: each has exactly the size asked for, whatever size the reused storage
// had, so the timeline and statistics are those of the samples written.
TEST(EncoderPipeline, SenderBlocksOfChangingSizes) {
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "blocks.webm";
    auto p = EncoderPipeline::new_with_file(kConfig, create_file(path), path.string());
    ASSERT_TRUE(p) << p.error();
    auto sender = p->clone_sender();
    ASSERT_TRUE(sender);
    const std::size_t sizes[] = {960, 480, 441, 1920, 7, 480, 960, 2};
    std::uint64_t total = 0, nonzero = 0;
    for (int round = 0; round < 20; ++round)
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            auto block = sender->block(sizes[i]);
            ASSERT_EQ(block.size(), sizes[i]);
            // Zeros in odd blocks: a stale nonzero sample from reused storage shows.
            const float v = i % 2 ? 0.0f : 0.25f + 0.0625f * float(i % 4);
            std::fill(block.begin(), block.end(), v);
            total += block.size();
            if (v != 0.0f) nonzero += block.size();
            ASSERT_TRUE(sender->send(Msg{Msg::Samples{std::move(block)}}));
        }
    StopResult r = std::move(*p).finish();
    EXPECT_FALSE(r.error);
    ASSERT_TRUE(r.stats);
    EXPECT_EQ(r.stats->samples, total);
    EXPECT_EQ(r.stats->nonzero_samples, nonzero);
    EXPECT_EQ(r.stats->peak, 0.375f);
}

// Without messages the file is still finalised and can be parsed, just without blocks. The probe
// answers Empty, not Malformed, for such a recording.
TEST(EncoderPipeline, ZeroSampleRecording) {
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "empty.webm";
    StopResult r = record(path, {});
    EXPECT_FALSE(r.error);
    ASSERT_TRUE(r.stats);
    EXPECT_EQ(r.timeline_samples, 0u);
    EXPECT_EQ(r.duration_secs, 0.0);
    EXPECT_EQ(r.bytes, std::filesystem::file_size(path));
    auto c = test::read_webm(path);
    EXPECT_TRUE(c.parsed);
    EXPECT_TRUE(c.blocks.empty());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto report = probe_webm_opus_handle(fd, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ::close(fd);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind, ProbeFailure::Kind::Empty);
    EXPECT_EQ(report.error().message, "selected Opus track has no decoded packets");
}

// Three seconds are sent, but abort() reports no stats, bytes or duration, only the path. A file
// that was not finalised shows no positive duration and no cue points.
TEST(EncoderPipeline, AbortLeavesTheFileUnfinalised) {
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "abort.webm";
    auto p = EncoderPipeline::new_with_file(kConfig, create_file(path), path.string());
    ASSERT_TRUE(p);
    p->clone_sender()->send(samples(48000 * 3));
    StopResult r = std::move(*p).abort();
    EXPECT_FALSE(r.stats);
    EXPECT_EQ(r.path, path.string());
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.timeline_samples, 0u);
    EXPECT_EQ(r.duration_secs, 0.0);
    EXPECT_FALSE(r.truncated);
    auto c = test::read_webm(path);
    EXPECT_FALSE(c.duration.has_value() && *c.duration > 0);
    EXPECT_EQ(c.cue_points, 0u);
}

// After finish() the moved-from p still has defined answers: clone_sender() gives nothing, and
// join_worker(), finish() and abort() report the same error. A sender cloned earlier may outlive
// the worker; its send() then returns false.
TEST(EncoderPipeline, StopsAndLateMessages) {
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "s.webm";
    auto p = EncoderPipeline::new_with_file(kConfig, create_file(path), path.string());
    ASSERT_TRUE(p);
    auto sender = p->clone_sender();
    ASSERT_TRUE(sender->send(samples(960)));
    StopResult first = std::move(*p).finish();
    EXPECT_FALSE(first.error);
    EXPECT_FALSE(sender->send(samples(960)));  // the thread has ended
    EXPECT_FALSE(p->clone_sender());
    EXPECT_EQ(p->join_worker().error, "Pipeline already stopped");
    EXPECT_EQ(std::move(*p).finish().error, "Pipeline already stopped");
    EXPECT_EQ(std::move(*p).abort().error, "Pipeline already stopped");
}

// The first Finish ends the recording at 960 samples, so the ten frames behind it do not count.
// The finish() in record() must still get the real result, although the worker may have ended by
// then.
TEST(EncoderPipeline, FinishQueuedBehindAFinishIsDiscarded) {
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "ff.webm";
    StopResult r = record(path, {samples(960), Msg{Msg::Finish{}}, samples(960 * 10), Msg{Msg::Finish{}}});
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.timeline_samples, 960u);
}

TEST(EncoderPipeline, ClosedChannelFinalisesTheFile) {
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "drop.webm";
    std::shared_ptr<ArtifactHandle> handle;
    {
        auto p = EncoderPipeline::new_with_file(kConfig, create_file(path), path.string());
        ASSERT_TRUE(p);
        handle = p->artifact_handle();
        auto sender = p->clone_sender();
        sender->send(samples(48000));
    }  // pipeline and last sender dropped without Finish
    // The detached thread finalises on its own; wait for the seek information.
    test::WebmContents c;
    // The cue count stays at zero until the file is finalised. The loop gives up after 3000 waits
    // of 10 ms, about 30 s, and the checks below then fail.
    for (int i = 0; i < 3000 && c.cue_points == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        c = test::read_webm(path);
    }
    EXPECT_EQ(c.blocks.size(), 50u);
    ASSERT_TRUE(c.duration);
    EXPECT_EQ(*c.duration, 1000.0);
    test::expect_outside_reader_accepts(path, 1.0);
}

// Writes to /dev/full fail with ENOSPC although opening it works, so the pipeline starts and the
// error appears in the result of finish(). Stats and timeline still cover the samples sent. A
// recording without frames has its own message.
TEST(EncoderPipeline, WriteFailureIsReportedNotFatal) {
    struct Case {
        std::uint64_t samples;
        const char* error;
    };
    const Case cases[] = {
        {48000 * 3, "WebM finalize: WebM finalize failed"},
        {0, "WebM finalize: WebM finalize failed (zero-frame)"},
    };
    for (const Case& c : cases) {
        int fd = ::open("/dev/full", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto p = EncoderPipeline::new_with_file(kConfig, fd, "/dev/full");
        ASSERT_TRUE(p) << p.error();
        if (c.samples > 0) p->clone_sender()->send(samples(c.samples));
        StopResult r = std::move(*p).finish();
        EXPECT_EQ(r.error, c.error);
        ASSERT_TRUE(r.stats);
        EXPECT_EQ(r.timeline_samples, c.samples);
        EXPECT_EQ(r.bytes > 0, c.samples > 0);  // the Opus bytes produced
    }
}

TEST(EncoderPipeline, RemovedArtifactIsMeasuredThroughItsDescriptor) {
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "gone.webm";
    auto p = EncoderPipeline::new_with_file(kConfig, create_file(path), path.string());
    ASSERT_TRUE(p);
    auto handle = p->artifact_handle();
    // Unlinked before the samples are sent: the name is gone, but the open descriptor keeps the
    // file, so its size cannot be had from the path any more.
    std::filesystem::remove(path);
    p->clone_sender()->send(samples(48000));
    StopResult r = std::move(*p).finish();
    EXPECT_FALSE(r.error);
    std::lock_guard lock(handle->mutex);
    struct stat st {};
    ASSERT_EQ(::fstat(handle->fd.get(), &st), 0);
    EXPECT_EQ(r.bytes, static_cast<std::uint64_t>(st.st_size));
    EXPECT_GT(r.bytes, 1000u);
    auto report = probe_webm_opus_handle(handle->fd.get(), std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->packets, 50u);
    // Uses this process's pid, because /proc/self would mean whichever process opens the path.
    test::expect_outside_reader_accepts(
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(handle->fd.get()), 1.0);
}

// The pipeline owns the descriptor even when it refuses the configuration: fcntl() answers -1
// because the number is no longer open. The file itself stays on disk.
TEST(EncoderPipeline, BadConfigurationClosesTheDescriptor) {
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "bad.webm";
    int fd = create_file(path);
    auto p = EncoderPipeline::new_with_file({960, 48000, 64000, 2}, fd, path.string());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "Only mono (1 channel) supported, got 2");
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(std::filesystem::exists(path));
}

// Sends a first batch and waits for the encoder to have taken it, then `count`
// blocks of `block` samples one at a time, each with time to be picked up.
// Answers the encoder thread's wake-ups during those sends, once every sample
// is shown to have reached the file in order.
long wakes_while_sending(std::size_t block, int count) {
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "wakes.webm";
    auto p = EncoderPipeline::new_with_file(kConfig, create_file(path), path.string());
    EXPECT_TRUE(p) << p.error();
    if (!p) return -1;
    auto sender = *p->clone_sender();
    constexpr std::size_t kFirst = 960 * 5;
    EXPECT_TRUE(sender.send(samples(kFirst)));
    for (int i = 0; i < 500 && std::filesystem::file_size(path) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The file can grow while the worker is still busy with the first batch. The pause lets it go
    // back to sleep before the count starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A voluntary switch is a thread giving up the CPU to wait, so the difference over the loop
    // tells how often the worker woke and slept again. The second reading comes before finish(),
    // which needs the worker too.
    const long before = tv::test::voluntary_switches("mic-encoder");
    for (int i = 0; i < count; ++i) {
        // Odd sends carry 0.5, so the peak checked at the end shows that the loop's blocks were
        // counted, not just the first batch at 0.25.
        EXPECT_TRUE(sender.send(samples(block, i % 2 ? 0.5f : 0.25f)));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    const long wakes = tv::test::voluntary_switches("mic-encoder") - before;
    StopResult r = std::move(*p).finish();
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.stats);
    if (r.stats) {
        EXPECT_EQ(r.stats->samples, kFirst + count * block);
        EXPECT_EQ(r.stats->peak, 0.5f);
    }
    return wakes;
}

// The encoder thread sleeps until a whole 20 ms frame is queued, so half frames
// wake it at most once per two of them.
TEST(EncoderPipeline, WakesOncePerFrameNotPerHalfFrame) {
    constexpr int kHalves = 60;
    // Sixty halves are 30 frames, so the limit is 33: one wake per frame and three to spare.
    // Waking for every block would come to about 60.
    EXPECT_LE(wakes_while_sending(480, kHalves), kHalves / 2 + 3);
}

// It waits for a batch of five whole frames (100 ms), so whole frames wake it
// at most once per five of them.
TEST(EncoderPipeline, WakesOncePerBatchOfFramesNotPerFrame) {
    constexpr int kFrames = 60;
    // Sixty frames are 12 batches, so the limit is 15, far below one wake per frame.
    EXPECT_LE(wakes_while_sending(960, kFrames), kFrames / 5 + 3);
}

// The thread has the one name of every recording's encoder (the system
// audio's capture names its own the same, as its tests show).
TEST(EncoderPipeline, WorkerThreadIsNamed) {
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "n.webm";
    auto p = EncoderPipeline::new_with_file(kConfig, create_file(path), path.string());
    ASSERT_TRUE(p);
    EXPECT_TRUE(tv::test::wait_for_thread_named("mic-encoder"));
    std::move(*p).finish();
}

}  // namespace
}  // namespace tv::encoder

namespace tv::encoder {
namespace {

// Address space of this process in KiB, or -1 without a VmSize line. substr(7) cuts off the label;
// stol() skips the blanks and stops at the unit.
long vm_size_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1;
}

// Runs in a child process: once the encoder thread is set up and idle, the
// address space is capped so that its next large block fails to allocate.
// That failure escapes the thread body and must come back as a report.
[[noreturn]] void panic_in_worker(const std::filesystem::path& path) {
    mallopt(M_ARENA_MAX, 1);  // every thread allocates from the one capped heap
    auto p = EncoderPipeline::new_with_file(kConfig, create_file(path), path.string());
    if (!p) std::_Exit(2);
    auto sender = *p->clone_sender();
    sender.send(samples(960));
    for (int i = 0; i < 3000 && std::filesystem::file_size(path) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // These 80 MB (20000000 floats) are allocated before the limit is set and moved into the send
    // afterwards, so this thread needs no second block of that size under the cap.
    Msg big = samples(20'000'000);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm_size_kib() + 2048) * 1024;
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    sender.send(std::move(big));
    StopResult r = std::move(*p).finish();
    std::_Exit(r.error == "Encoder thread panicked" && !r.stats && !r.path ? 0 : 1);
}

// The same failure, made in this process, also reaches error reporting: one
// event, its text scrubbed.
TEST(EncoderPipeline, FailureInTheThreadReachesErrorReporting) {
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "failed.webm";
    StopResult r;
    auto reports = tv::test::reports_of([&] {
        // Armed by thread name before the pipeline exists, so that it catches the new worker. The
        // secret text goes in with the failure and must not show up in the report.
        tv::test::fail_next_allocation_on("mic-encoder", tv::test::kSecretText);
        auto p = EncoderPipeline::new_with_file(kConfig, create_file(path), path.string());
        ASSERT_TRUE(p) << p.error();
        p->clone_sender()->send(samples(960));
        r = std::move(*p).finish();
    });
    EXPECT_EQ(r.error, "Encoder thread panicked");
    ASSERT_EQ(reports.size(), 1u);
    tv::test::expect_caught_failure_report(reports[0], "mic-encoder", tv::test::kSecretPart);
    EXPECT_EQ(reports[0].event["tags"]["thread"], "mic-encoder");
}

// The threadsafe style runs the test binary anew for the child, which avoids forking a process
// that has run other threads. The address space limit ends with that child and does not touch the
// tests that follow.
TEST(EncoderPipelineDeathTest, FailureEscapingTheThreadIsReportedAsPanicked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tv::test::TempDir dir("enc-pipe");
    auto path = dir / "panic.webm";
    EXPECT_EXIT(panic_in_worker(path), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tv::encoder
