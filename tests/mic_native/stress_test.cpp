// A producer thread at audio rate through the capture feed and its gate, mute
// changes from another thread, the forwarding thread and a real encoder: after the
// drain every offered sample is either forwarded (and reached the encoder) or
// counted as dropped. Meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <thread>

#include "encoder/pipeline.hpp"
#include "mic/native.hpp"
#include "support/temp_dir.hpp"

using namespace tv::mic::native;
using namespace tv::pcm;
using namespace std::chrono_literals;

TEST(BridgeStress, EverySampleIsForwardedOrCountedAsDropped) {
    tv::test::TempDir dir("micstress");
    const auto path = (dir / "s.webm").string();
    auto enc = tv::encoder::EncoderPipeline::new_with_file(
                   {960, 48000, 64000, 1}, ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600), path)
                   .value();
    auto bridge = PcmBridge::create().value();
    auto feed = CaptureFeed::create(false);
    feed->install(std::move(*bridge.producer));

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> pushed{0};
    // The audio callback: a 5 s burst before the recording is armed (more than the
    // buffers hold), then 10 ms buffers at audio rate.
    std::thread producer([&] {
        std::vector<float> buf(480);
        uint64_t n = 0;
        auto fill = [&] {
            for (auto& v : buf) v = static_cast<float>((n++ % 97) + 1) / 100.0f;
        };
        for (int i = 0; i < 500; ++i) {
            fill();
            auto gate = feed->gate().enter();
            feed->push(buf);
            pushed += buf.size();
        }
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
            fill();
            {
                auto gate = feed->gate().enter();
                if (gate.muted()) std::fill(buf.begin(), buf.end(), 0.0f);
                feed->push(buf);
            }
            pushed += buf.size();
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });
    std::thread muter([&] {
        for (int i = 0; i < 20 && !stop; ++i) {
            EXPECT_TRUE(feed->set_muted(i % 2 == 0));
            std::this_thread::sleep_for(37ms);
        }
    });

    std::this_thread::sleep_for(100ms);
    bridge.arm->set_sender(*enc.clone_sender());
    std::move(*bridge.arm).fire();
    std::this_thread::sleep_for(2s);
    stop = true;
    producer.join();
    muter.join();

    bridge.drain->shared()->set_close_expected();
    bridge.drain->seal();
    ASSERT_TRUE(bridge.drain->wait_drained(30000));
    const auto i = bridge.drain->integrity();
    EXPECT_EQ(i.offered_samples, pushed.load());
    EXPECT_EQ(i.offered_samples, i.forwarded_samples + i.dropped_samples);
    // The burst fills every buffer (256 of 480 samples) before the arm fires.
    EXPECT_GT(i.ring_full_drops, 0u);
    EXPECT_EQ(i.first_drop_sample_ix, std::optional<uint64_t>(kBufferCount * 480));
    EXPECT_FALSE(i.producer_abandoned);
    feed.reset();
    bridge.forwarder.join();
    auto report = std::move(enc).finish();
    EXPECT_EQ(report.stats.value().samples, i.forwarded_samples);
}
