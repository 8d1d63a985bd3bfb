// The capture feed, its mute gate, the PCM bridge with its forwarding thread, and
// the level meter.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#include "encoder/pipeline.hpp"
#include "framework/testing.hpp"
#include "mic/native.hpp"
#include "pcm/level_meter.hpp"
#include "support/alloc_fault.hpp"
#include "support/report_endpoint.hpp"
#include "support/temp_dir.hpp"

using namespace tv::mic::native;
using namespace tv::pcm;

namespace {

// A real encoder for one test: its sender, and at the end its report.
struct Encoder {
    tv::test::TempDir dir{"micbridge"};
    std::optional<tv::encoder::EncoderPipeline> pipeline;
    Encoder() {
        auto path = (dir / "a.webm").string();
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        pipeline.emplace(tv::encoder::EncoderPipeline::new_with_file({960, 48000, 64000, 1}, fd, path).value());
    }
    tv::encoder::PcmSender sender() { return *pipeline->clone_sender(); }
    uint64_t received() { return std::move(*pipeline).finish().stats.value().samples; }
};

std::vector<float> chunk(size_t n, float v = 0.25f) { return std::vector<float>(n, v); }

// This process's resident anonymous memory in KiB.
long rss_anon_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bridge

TEST(Bridge, QueuedBeforeTheArmIsForwardedAfterItAndTheCapDropsWholeChunks) {
    Encoder enc;
    auto b = PcmBridge::create().value();
    for (int i = 0; i < 41; ++i) b.producer->offer_chunk(chunk(4800));
    auto i = b.drain->integrity();
    EXPECT_EQ(i.dropped_messages, 1u);
    EXPECT_EQ(i.dropped_samples, 4800u);
    EXPECT_EQ(i.over_cap_drops, 1u);
    EXPECT_EQ(i.ring_full_drops + i.short_buffer_drops, 0u);
    EXPECT_EQ(i.first_drop_sample_ix, std::optional<uint64_t>(192000));
    EXPECT_TRUE(i.breached);

    b.arm->set_sender(enc.sender());
    std::move(*b.arm).fire();
    while (b.drain->integrity().forwarded_samples < 192000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    b.producer->offer_chunk(chunk(100));  // room again once the queue is forwarded
    b.drain->shared()->set_close_expected();
    b.producer.reset();
    ASSERT_TRUE(b.drain->wait_drained(10000));
    i = b.drain->integrity();
    EXPECT_EQ(i.forwarded_samples, 192100u);
    EXPECT_EQ(i.offered_samples, i.forwarded_samples + i.dropped_samples);
    EXPECT_FALSE(i.producer_abandoned);
    b.forwarder.join();
    EXPECT_EQ(enc.received(), 192100u);
}

TEST(Bridge, EndingsWithoutForwarding) {
    struct Case {
        const char* what;
        bool fire_without_sender;
        bool seal;
        bool release_producer;
        bool close_expected;
        bool abandoned;
    };
    const Case cases[] = {
        {"fired without a sender", true, false, false, false, false},
        {"sealed before the arm", false, true, false, false, false},
        {"producer released, close not expected", false, false, true, false, true},
        {"producer released, close expected", false, false, true, true, false},
    };
    for (const auto& c : cases) {
        auto b = PcmBridge::create().value();
        b.producer->offer_chunk(chunk(4800));
        EXPECT_FALSE(b.drain->wait_drained(0)) << c.what;
        if (c.close_expected) b.drain->shared()->set_close_expected();
        if (c.fire_without_sender) std::move(*b.arm).fire();
        if (c.seal) b.drain->seal();
        if (c.release_producer) b.producer.reset();
        ASSERT_TRUE(b.drain->wait_drained(10000)) << c.what;
        auto i = b.drain->integrity();
        EXPECT_EQ(i.forwarded_samples, 0u) << c.what;
        EXPECT_EQ(i.producer_abandoned, c.abandoned) << c.what;
        EXPECT_EQ(i.breached, c.abandoned) << c.what;
        b.forwarder.join();
    }
}

TEST(Bridge, ProducerReleasedAfterForwardingStartedIsAbandonmentUnlessExpected) {
    for (bool expected : {false, true}) {
        Encoder enc;
        auto b = PcmBridge::create().value();
        b.arm->set_sender(enc.sender());
        std::move(*b.arm).fire();
        b.producer->offer_chunk(chunk(960));
        if (expected) b.drain->shared()->set_close_expected();
        b.producer.reset();
        ASSERT_TRUE(b.drain->wait_drained(10000));
        auto i = b.drain->integrity();
        EXPECT_EQ(i.forwarded_samples, 960u);
        EXPECT_EQ(i.producer_abandoned, !expected);
        b.forwarder.join();
        EXPECT_EQ(enc.received(), 960u);
    }
}

TEST(Bridge, SealKeepsForwardingWhatIsQueuedAndAGoneEncoderStillCounts) {
    auto b = PcmBridge::create().value();
    {
        Encoder enc;
        b.arm->set_sender(enc.sender());
        (void)enc.received();  // the encoder ends: its receiver is gone
    }
    std::move(*b.arm).fire();
    b.producer->offer_chunk(chunk(480));
    b.drain->seal();
    ASSERT_TRUE(b.drain->wait_drained(10000));
    EXPECT_EQ(b.drain->integrity().forwarded_samples, 480u);
    EXPECT_FALSE(b.drain->integrity().breached);
    b.forwarder.join();
}

// A failure on the forwarding thread ends it without finishing (the drain is
// never verified) and reaches error reporting once, scrubbed.
TEST(Bridge, FailureOnTheForwardingThreadReachesErrorReporting) {
    Encoder enc;
    auto b = PcmBridge::create().value();
    auto reports = tv::test::reports_of([&] {
        b.producer->offer_chunk(chunk(4800));
        tv::test::fail_next_allocation_on("mic-fwd", tv::test::kSecretText);
        b.arm->set_sender(enc.sender());
        std::move(*b.arm).fire();
        b.forwarder.join();
    });
    ASSERT_EQ(reports.size(), 1u);
    tv::test::expect_caught_failure_report(reports[0], "mic-fwd", tv::test::kSecretPart);
    EXPECT_FALSE(b.drain->wait_drained(0));
}

TEST(Bridge, DropReasonsAndSignalStatistics) {
    // Two small buffers: a chunk larger than a buffer is a short-buffer drop (the
    // buffer is kept), a third queued chunk finds no free buffer.
    auto b = PcmBridge::create({2, 100, 1'000'000, kParkInterval}).value();
    b.producer->offer_chunk(chunk(200));
    b.producer->offer_chunk(chunk(100));
    b.producer->offer_chunk(chunk(100));
    b.producer->offer_chunk(chunk(100));
    auto i = b.drain->integrity();
    EXPECT_EQ(i.short_buffer_drops, 1u);
    EXPECT_EQ(i.ring_full_drops, 1u);
    EXPECT_EQ(i.dropped_messages, 2u);
    EXPECT_EQ(i.dropped_samples, 300u);
    EXPECT_EQ(i.first_drop_sample_ix, std::optional<uint64_t>(0));

    auto s = PcmBridge::create().value();
    s.producer->offer_chunk(chunk(4800, 0.0f));
    i = s.drain->integrity();
    EXPECT_EQ(i.offered_samples, 4800u);
    EXPECT_EQ(i.ingest_samples, 4800u);
    EXPECT_EQ(i.nonzero_samples, 0u);
    EXPECT_EQ(i.peak, 0.0f);
    const float nan = std::nanf(""), inf = INFINITY;
    s.producer->offer_chunk(std::vector<float>{nan, -0.75f, inf, 0.0f, 0.5f});
    i = s.drain->integrity();
    EXPECT_EQ(i.nonzero_samples, 4u);
    EXPECT_EQ(i.peak, 0.75f);
    EXPECT_FALSE(i.first_drop_sample_ix.has_value());

    // Long chunks go through the vector passes: NaNs count but never make the peak,
    // an infinity is left out of it, negative zero is zero.
    struct Case {
        std::vector<std::pair<size_t, float>> set;  // index, value; the rest 0.0
        uint64_t nonzero;
        float peak;
    };
    const Case cases[] = {
        {{{3, nan}, {17, inf}, {50, -0.9f}, {99, 0.25f}}, 4, 0.9f},
        {{{0, -inf}, {8, nan}, {64, -0.0f}}, 2, 0.0f},
        {{{40, 0.5f}, {41, nan}, {42, 0.75f}}, 3, 0.75f},
    };
    for (const auto& c : cases) {
        auto fresh = PcmBridge::create().value();
        std::vector<float> v(100, 0.0f);
        for (auto [ix, val] : c.set) v[ix] = val;
        fresh.producer->offer_chunk(v);
        const auto got = fresh.drain->integrity();
        EXPECT_EQ(got.nonzero_samples, c.nonzero);
        EXPECT_EQ(got.peak, c.peak);
    }
    auto j = i;
    EXPECT_EQ(i, j);
    j.peak = -0.0f;
    i.peak = 0.0f;
    EXPECT_FALSE(i == j);  // compared by bit pattern
}

TEST(Bridge, BuffersTakeMemoryOnlyOnceChunksAreWrittenIntoThemAndTheSameFewAreReused) {
    // A recording keeps the whole set for its length, but the capture has few
    // chunks in flight at a time: neither creating the bridge nor a long run of
    // chunks may make all 256 x 4800 samples (4.9 MB) resident.
    (void)malloc_trim(0);  // freed memory of earlier work does not hide a fill
    const long before = rss_anon_kib();
    ASSERT_GT(before, 0);
    auto b = PcmBridge::create({kBufferCount, kBufferCapacity, kPendingCap, std::chrono::microseconds(100)}).value();
    EXPECT_LT(rss_anon_kib() - before, 1024) << "KiB resident after creating the bridge";

    // An encoder already finished: each message is released as soon as it is
    // sent, so only the bridge's own memory can grow.
    Encoder enc;
    auto sender = enc.sender();
    EXPECT_EQ(enc.received(), 0u);
    b.arm->set_sender(sender);
    std::move(*b.arm).fire();
    const long armed = rss_anon_kib();
    constexpr uint64_t kChunks = 300;  // more than there are buffers, each forwarded before the next
    for (uint64_t i = 1; i <= kChunks; ++i) {
        b.producer->offer_chunk(chunk(4800, 0.5f));
        while (b.drain->integrity().forwarded_samples < i * 4800) std::this_thread::yield();
    }
    EXPECT_LT(rss_anon_kib() - armed, 1024) << "KiB resident after forwarding " << kChunks << " chunks";
    const auto i = b.drain->integrity();
    EXPECT_EQ(i.dropped_messages, 0u);
    EXPECT_EQ(i.peak, 0.5f);
}

// ---------------------------------------------------------------------------
// Feed

TEST(Feed, HandshakeInstallAndLoss) {
    auto feed = CaptureFeed::create(false);
    auto b = PcmBridge::create().value();
    feed->push(chunk(10));  // no producer yet: lost, uncounted
    EXPECT_EQ(feed->handshake(), 0);
    feed->install(std::move(*b.producer));
    EXPECT_EQ(b.drain->integrity().offered_samples, 0u);
    feed->push({});  // an empty buffer makes the feed live
    EXPECT_EQ(feed->handshake(), 1);
    feed->push(chunk(4800 * 2 + 7));
    auto i = b.drain->integrity();
    EXPECT_EQ(i.offered_samples, 9607u);
    EXPECT_EQ(i.dropped_messages, 0u);

    EXPECT_TRUE(feed->mark_lost_and_drop());
    EXPECT_FALSE(feed->mark_lost_and_drop());
    EXPECT_EQ(feed->handshake(), 2);
    ASSERT_TRUE(b.drain->wait_drained(10000));  // the producer is gone: the thread ends
    EXPECT_TRUE(b.drain->integrity().producer_abandoned);
    b.forwarder.join();

    // A lost feed refuses a producer at once.
    auto c = PcmBridge::create().value();
    feed->install(std::move(*c.producer));
    c.producer.reset();
    ASSERT_TRUE(c.drain->wait_drained(10000));
    EXPECT_EQ(feed->handshake(), 2);
    c.forwarder.join();
}

TEST(Feed, MuteGenerationsAndDrain) {
    auto feed = CaptureFeed::create(true);
    EXPECT_EQ(feed->gate().state(), 1u);
    {
        auto e = feed->gate().enter();
        EXPECT_TRUE(e.muted());
        EXPECT_EQ(feed->gate().in_flight(0), 1u);
    }
    ASSERT_TRUE(feed->set_muted(true));
    ASSERT_TRUE(feed->set_muted(true));  // the same value still counts a generation
    EXPECT_EQ(feed->gate().state(), 5u);
    ASSERT_TRUE(feed->set_muted(false));
    EXPECT_EQ(feed->gate().state(), 6u);
    EXPECT_FALSE(feed->gate().enter().muted());
}

TEST(Feed, ACallbackHeldPastTheMuteWaitFailsTheChangeAndTheNextWaitsForIt) {
    auto feed = CaptureFeed::create(false);
    feed->mute_wait = std::chrono::milliseconds(50);
    std::optional<CaptureGate::Entry> slow(feed->gate().enter());  // generation 0, unmuted
    auto r = feed->set_muted(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "microphone callback did not drain for the mute change");
    EXPECT_EQ(feed->gate().state(), 3u);  // the new flag is in force anyway
    EXPECT_TRUE(feed->gate().enter().muted());

    // The next change fails on the old generation and changes nothing.
    EXPECT_FALSE(feed->set_muted(false));
    EXPECT_EQ(feed->gate().state(), 3u);

    // Once the old callback leaves, the next change waits for it and proceeds.
    std::thread leave([&] { slow.reset(); });
    feed->mute_wait = std::chrono::seconds(30);
    EXPECT_TRUE(feed->set_muted(false));
    leave.join();
    EXPECT_EQ(feed->gate().state(), 4u);
    EXPECT_EQ(feed->gate().in_flight(0) + feed->gate().in_flight(1), 0u);
}

// ---------------------------------------------------------------------------
// Level meter

TEST(LevelMeter, IntervalLevelsAndCaps) {
    using tv::pcm::maybe_send_level_at;
    tv::framework::testing::RecordingChannel ch;
    tv::pcm::LastLevelTime last{0};
    const std::vector<float> half{0.5f, -0.5f};
    EXPECT_TRUE(maybe_send_level_at(1'000'000, last, half, "mic", ch));
    EXPECT_FALSE(maybe_send_level_at(1'000'066, last, half, "mic", ch));
    EXPECT_TRUE(maybe_send_level_at(1'000'067, last, half, "mic", ch));
    EXPECT_FALSE(maybe_send_level_at(999'000, last, half, "mic", ch));  // clock set back
    ch.set_fail(true);
    EXPECT_TRUE(maybe_send_level_at(2'000'000, last, half, "mic", ch));  // a refused send still counts
    EXPECT_EQ(last.load(), 2'000'000u);
    ASSERT_EQ(ch.messages().size(), 2u);
    EXPECT_EQ(ch.messages()[0], R"x({"stream":"mic","level":0.5,"peak":0.5})x");

    struct Case {
        std::vector<float> samples;
        const char* json;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {{0.5f, -0.5f}, R"x({"stream":"system","level":0.5,"peak":0.5})x"},
        {{2.0f, 0.0f}, R"x({"stream":"system","level":1,"peak":1})x"},
        {{nan, nan}, R"x({"stream":"system","level":1,"peak":0})x"},
        {{}, R"x({"stream":"system","level":0,"peak":0})x"},
        {{0.1f}, R"x({"stream":"system","level":0.1,"peak":0.1})x"},
    };
    for (const auto& c : cases) EXPECT_EQ(tv::pcm::measure_level(c.samples, "system").to_json(), c.json);
}
