// Cost of the system-audio callback path per 10 ms buffer, against a reference
// that only copies the buffer into a block (what any hand-off must do). Compare
// the two times of one run: the callback should stay a small multiple of the copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "audio/system_capture.hpp"
#include "framework/testing.hpp"

namespace {

using namespace tv;
namespace sc = platform::screen_capture;

class OneBuffer final : public sc::SampleBuffer {
public:
    explicit OneBuffer(const std::vector<float>& v) : b_{v.data(), static_cast<uint32_t>(v.size() * 4), 1} {}
    std::optional<std::span<const sc::AudioBuffer>> audio_buffer_list() const override { return std::span(&b_, 1); }

private:
    sc::AudioBuffer b_;
};

std::vector<float> tone() {
    std::vector<float> v(480);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * static_cast<float>(std::sin(i * 0.13));
    return v;
}

void BM_CopyReference(benchmark::State& st) {
    auto src = tone();
    for (auto _ : st) {
        std::vector<float> block(src.size());
        std::memcpy(block.data(), src.data(), src.size() * 4);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_CopyReference);

// The handler on a sealed bridge: conversion, silence test, level meter and the
// bridge's gate, without growing the encoder's queue.
void BM_CallbackSealed(benchmark::State& st) {
    auto path = std::filesystem::temp_directory_path() / "tv-bench-callback.webm";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto pipeline = encoder::EncoderPipeline::new_with_file(encoder::EncoderConfig{960, 48000, 64000, 1}, fd, path);
    if (!pipeline) {
        st.SkipWithError(pipeline.error().c_str());
        return;
    }
    auto bridge = audio::EncoderGate::create(1, *pipeline->clone_sender());
    (void)bridge->seal();
    auto levels = std::make_shared<framework::testing::RecordingChannel>(1);
    audio::AudioHandler handler("bench", bridge, levels, nullptr, 1);
    auto src = tone();
    OneBuffer buf(src);
    for (auto _ : st) handler.did_output_sample_buffer(buf, sc::OutputType::Audio);
    bridge.reset();
    (void)std::move(*pipeline).abort();
    std::filesystem::remove(path);
}
BENCHMARK(BM_CallbackSealed);

}  // namespace

BENCHMARK_MAIN();
