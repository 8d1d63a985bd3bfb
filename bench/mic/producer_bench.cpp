// The capture callback's cost of handing one chunk to the PCM bridge, against a
// plain copy of the same samples into a preallocated buffer. The forwarding thread
// runs (sending into an encoder channel whose receiver is gone), and is let catch
// up outside the timed part so the ring never fills.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "encoder/pipeline.hpp"
#include "mic/native.hpp"
#include "pcm/bridge.hpp"

using namespace tv::pcm;

namespace {

std::vector<float> signal(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.5 * std::sin(i * 0.0654));
    return v;
}

// A sender whose encoder has already ended: sends fail at once.
tv::encoder::PcmSender dead_sender() {
    auto path = std::filesystem::temp_directory_path() / ("tv-bench-" + std::to_string(::getpid()) + ".webm");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto p = tv::encoder::EncoderPipeline::new_with_file({960, 48000, 64000, 1}, fd, path.string()).value();
    auto s = *p.clone_sender();
    (void)std::move(p).abort();
    std::filesystem::remove(path);
    return s;
}

void BM_PlainCopy(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    auto in = signal(n);
    std::vector<float> out(n);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), n * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The same copy into the bridge's set of buffers in turn (256 of 4800 samples),
// so the destination is as cold as the producer's.
void BM_CopyRotating(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    auto in = signal(n);
    std::vector<std::unique_ptr<float[]>> bufs;
    for (size_t i = 0; i < kBufferCount; ++i) bufs.push_back(std::make_unique<float[]>(kBufferCapacity));
    size_t k = 0;
    for (auto _ : state) {
        std::memcpy(bufs[k++ % kBufferCount].get(), in.data(), n * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The producer's own work without the hand-over: a bridge with a single buffer,
// so every chunk after the first is scanned and counted as a drop.
void BM_OfferChunkNoHandover(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    auto in = signal(n);
    auto bridge = PcmBridge::create({1, kBufferCapacity, ~uint64_t{0}, kParkInterval}).value();
    bridge.producer->offer_chunk(in);
    for (auto _ : state) bridge.producer->offer_chunk(in);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    bridge.drain->seal();
    bridge.producer.reset();
    bridge.forwarder.join();
}

template <bool ThroughFeed>
void BM_Producer(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    auto in = signal(n);
    // A short park so the forwarding thread catches up quickly between batches
    // (the producer's cost does not depend on it).
    auto bridge =
        PcmBridge::create({kBufferCount, kBufferCapacity, kPendingCap, std::chrono::microseconds(20)}).value();
    const uint64_t batch = std::min<uint64_t>(kBufferCount - 16, kPendingCap / n - 8);
    bridge.arm->set_sender(dead_sender());
    std::move(*bridge.arm).fire();
    auto shared = bridge.drain->shared();
    auto feed = tv::mic::native::CaptureFeed::create(false);
    std::optional<PcmProducer> producer;
    if (ThroughFeed) feed->install(std::move(*bridge.producer));
    else producer.emplace(std::move(*bridge.producer));
    uint64_t k = 0;
    for (auto _ : state) {
        if (ThroughFeed) feed->push(in);
        else producer->offer_chunk(in);
        if (++k % batch == 0) {
            state.PauseTiming();
            while (shared->pending_samples.load() != 0) std::this_thread::yield();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    if (shared->dropped_messages.load() != 0) state.SkipWithError("chunks were dropped");
    shared->set_close_expected();
    bridge.drain->seal();
    producer.reset();
    feed.reset();
    bridge.forwarder.join();
}

}  // namespace

BENCHMARK(BM_PlainCopy)->Arg(480)->Arg(4800);
BENCHMARK(BM_CopyRotating)->Arg(480)->Arg(4800);
BENCHMARK(BM_OfferChunkNoHandover)->Arg(480)->Arg(4800);
BENCHMARK(BM_Producer<false>)->Name("BM_OfferChunk")->Arg(480)->Arg(4800);
BENCHMARK(BM_Producer<true>)->Name("BM_FeedPush")->Arg(480)->Arg(4800);

BENCHMARK_MAIN();
