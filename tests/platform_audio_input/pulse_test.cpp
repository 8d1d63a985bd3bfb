// The audio input layer on the test sound server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "mic_native/pactl.hpp"
#include "platform/audio_input/audio_input.hpp"
#include "support/pulse_tools.hpp"
#include "support/tone.hpp"

namespace ai = tv::platform::audio_input;
using namespace std::chrono_literals;

namespace {

// Looks a source up by uid in a freshly read list. A missing one is recorded as a failure and
// returned as null, so callers assert on the result before using it.
ai::DevicePtr find(const std::string& uid) {
    auto all = ai::pulse_host()->devices().value();
    for (auto& d : all)
        if (d->uid().value() == uid) return d;
    ADD_FAILURE() << "no device " << uid;
    return nullptr;
}

// Collects what a stream delivers and notes any callback after release.
struct Sink {
    // Guards the fields below: the stream's callbacks write them on another thread while the test
    // waits on them.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<float> samples;
    std::string error;
    bool released = false;
    // Callbacks that came while `released` was set; the tests expect this to stay 0.
    int late = 0;
    void add(std::span<const float> s) {
        std::lock_guard lk(mu);
        if (released) ++late;
        samples.insert(samples.end(), s.begin(), s.end());
        cv.notify_all();
    }
    void fail(std::string_view e) {
        std::lock_guard lk(mu);
        error = e;
        cv.notify_all();
    }
    // Waits for a total since the sink was made, not for n new samples, so a caller that wants
    // more must add the count it already has. Gives false after 20 seconds.
    bool wait_samples(size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 20s, [&] { return samples.size() >= n; });
    }
    bool wait_error() {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 20s, [&] { return !error.empty(); });
    }
};

// Threads of this process named `name`.
int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string comm;
        std::getline(f, comm);
        // A thread that ends between the listing and the read leaves `comm` empty and so is not
        // counted.
        n += comm == name;
    }
    return n;
}

// The server's indices of the clients that this process opened.
std::vector<std::string> our_clients() {
    // Relies on each "Client #" heading coming before that client's properties: the last index
    // seen is kept and then stored when the line with our process id turns up.
    std::vector<std::string> out;
    std::istringstream text(tv::test::pactl({"list", "clients"}));
    // The closing quote is part of the pattern, so process 12 does not match a client of process
    // 123.
    const std::string pid = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    std::string line, index;
    while (std::getline(text, line)) {
        // The heading's prefix is 8 characters long, so "Client #42" leaves "42".
        if (line.rfind("Client #", 0) == 0) index = line.substr(8);
        else if (line.find(pid) != std::string::npos) out.push_back(index);
    }
    return out;
}

}  // namespace

// The device list is read every two seconds while recording: the queries keep
// one connection and its loop thread, and one that the server ended is
// replaced without the query that finds it so failing.
TEST(PulseInput, DeviceQueriesKeepOneConnectionAndReplaceOneTheServerEnded) {
    ASSERT_TRUE(tv::test::pulse_server_reachable());
    auto host = ai::pulse_host();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host->devices());
    ASSERT_TRUE(host->default_input_device());
    EXPECT_EQ(threads_named("tv-audio-query"), 1);
    auto clients = our_clients();
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_TRUE(tv::test::kill_client(static_cast<uint32_t>(std::stoul(clients[0]))));
    // This is the query that finds the connection gone, and it must itself succeed, not merely the
    // one after it.
    auto again = host->devices();
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->empty());
    EXPECT_TRUE(host->default_input_device());
    auto now = our_clients();
    ASSERT_EQ(now.size(), 1u);
    // A different index shows that a new client took over, and the thread count below shows that
    // the old loop thread did not linger beside the new one.
    EXPECT_NE(now[0], clients[0]);
    EXPECT_EQ(threads_named("tv-audio-query"), 1);
}

TEST(PulseInput, DevicesAreTheSourcesWithMonitorsAsOutputOnly) {
    ASSERT_TRUE(tv::test::pulse_server_reachable());
    auto host = ai::pulse_host();
    EXPECT_TRUE(host->server_reachable());
    auto mic = find("tv_mic");
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->name().value(), "TestMic");
    auto ranges = mic->supported_input_configs().value();
    ASSERT_EQ(ranges.size(), 2u);
    // The buffer size of 480 frames is 10 ms at 48000 Hz.
    EXPECT_EQ(ranges[0], (ai::ConfigRange{1, 48000, 48000, ai::SampleFormat::F32, 480, 480}));
    EXPECT_EQ(ranges[1].format, ai::SampleFormat::I16);
    EXPECT_EQ(mic->default_input_config().value(), (ai::StreamConfig{1, 48000, ai::SampleFormat::F32}));
    auto monitor = find("tv_out.monitor");
    ASSERT_TRUE(monitor);
    // A monitor is still listed as a device but offers no input format, and building an input
    // stream on it is refused as well.
    EXPECT_TRUE(monitor->supported_input_configs().value().empty());
    EXPECT_FALSE(monitor->build_input_stream_f32(
        {2, 48000, ai::SampleFormat::F32}, [](auto) {}, [](auto) {}));
    EXPECT_EQ(host->default_input_device().value()->uid().value(), "tv_mic");
}

TEST(PulseInput, StreamsDeliverStopStartAndEndWithRelease) {
    tv::test::TonePlayer tone(tv::test::kMicFeedSink, 1000, 0.5);
    ASSERT_TRUE(tone.wait_started()) << tone.error();
    ASSERT_TRUE(tv::test::wait_source_ready(tv::test::kMicSource));
    auto mic = find("tv_mic");
    ASSERT_TRUE(mic);
    Sink f32, i16;
    auto a = mic->build_input_stream_f32(
        {1, 48000, ai::SampleFormat::F32}, [&](auto s) { f32.add(s); }, [&](auto e) { f32.fail(e); });
    auto b = mic->build_input_stream_i16(
        {1, 48000, ai::SampleFormat::I16},
        [&](std::span<const int16_t> s) {
            std::vector<float> v(s.begin(), s.end());
            // Brings 16-bit samples into the range from -1 to just under 1, so one peak limit
            // serves both formats.
            for (auto& x : v) x /= 32768.0f;
            i16.add(v);
        },
        [&](auto e) { i16.fail(e); });
    ASSERT_TRUE(a && b);
    // The builder's sample type and the format in the config must agree; an F32 config is refused
    // here.
    EXPECT_FALSE(mic->build_input_stream_i16(
        {1, 48000, ai::SampleFormat::F32}, [](auto) {}, [](auto) {}));
    ASSERT_TRUE((*a)->start() && (*b)->start());
    ASSERT_TRUE(f32.wait_samples(48000) && i16.wait_samples(48000));
    for (Sink* s : {&f32, &i16}) {
        std::lock_guard lk(s->mu);
        // The last half second of mono sound at 48000 Hz, which leaves out the stream's beginning.
        // The wait for 48000 samples above keeps the subtraction from going below zero.
        auto tail = std::span(s->samples).subspan(s->samples.size() - 24000);
        EXPECT_NEAR(tv::test::dominant_frequency(tail), 1000, 3);
        EXPECT_GT(tv::test::peak(tail), 0.3f);
    }
    ASSERT_TRUE((*a)->stop());
    ASSERT_TRUE((*a)->start());
    size_t before = f32.samples.size();
    ASSERT_TRUE(f32.wait_samples(before + 4800));

    for (auto* p : {&*a, &*b}) (*p)->release();
    for (Sink* s : {&f32, &i16}) {  // set after release returned: no callback may follow
        std::lock_guard lk(s->mu);
        s->released = true;
    }
    (*a)->release();  // twice is harmless
    // A released stream cannot be started again, unlike one that was merely stopped.
    EXPECT_FALSE((*a)->start());
    // Time for about ten more 10 ms buffers, enough for a callback that outlived the release to be
    // counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f32.late + i16.late, 0);
    EXPECT_TRUE(f32.error.empty() && i16.error.empty());
}

TEST(PulseInput, ASourceThatDisappearsEndsTheStreamThroughTheErrorCallback) {
    // The sink has to be loaded first, since the source below names its monitor as master. Having
    // a source of its own lets the test remove it without disturbing tv_mic.
    tv::test::LoadedModule sink({"module-null-sink", "sink_name=tv_gone_out", "rate=48000", "channels=1"});
    tv::test::LoadedModule src({"module-remap-source", "master=tv_gone_out.monitor", "source_name=tv_gone",
                                "channels=1", "source_properties=device.description=Gone"});
    auto dev = find("tv_gone");
    ASSERT_TRUE(dev);
    Sink s;
    auto st = dev->build_input_stream_f32(
        {1, 48000, ai::SampleFormat::F32}, [&](auto x) { s.add(x); }, [&](auto e) { s.fail(e); });
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->start());
    // Unloaded while the stream runs, so the loss can reach the sink only through the error
    // callback.
    src.unload();
    ASSERT_TRUE(s.wait_error());
    EXPECT_FALSE(s.error.empty());
    (*st)->release();
}

// Streams hand on whole 10 ms buffers at the device's rate, whatever pieces the
// server sends; a stop hands on the last short buffer before it returns, so
// nothing waits in the stream across a pause and nothing comes after it.
TEST(PulseInput, StreamsDeliverWhole10msBuffersAndStopHandsOnTheRest) {
    tv::test::LoadedModule sink({"module-null-sink", "sink_name=tv_blk441", "rate=44100", "channels=2"});
    tv::test::LoadedModule src({"module-remap-source", "master=tv_blk441.monitor", "source_name=tv_blk441src",
                                "rate=44100", "channels=2", "format=float32le",
                                "source_properties=device.description=Blocks441"});
    tv::test::TonePlayer mic_tone(tv::test::kMicFeedSink, 1000, 0.5);
    tv::test::TonePlayer tone441("tv_blk441", 1000, 0.5, 2);
    ASSERT_TRUE(mic_tone.wait_started() && tone441.wait_started());
    struct Case {
        std::string source;
        ai::StreamConfig config;
    };
    const Case cases[] = {{"tv_mic", {1, 48000, ai::SampleFormat::F32}},
                          {"tv_blk441src", {2, 44100, ai::SampleFormat::F32}}};
    for (const auto& c : cases) {
        ASSERT_TRUE(tv::test::wait_source_ready(c.source)) << c.source;
        auto dev = find(c.source);
        ASSERT_TRUE(dev);
        // 480 samples for the mono source, and 441 frames times two channels, 882 samples, for the
        // stereo one.
        const size_t block = c.config.rate / 100 * c.config.channels;  // samples in 10 ms
        Sink s;
        std::vector<size_t> sizes;  // in samples, in order
        std::vector<bool> from_stop;
        // Full buffers are expected from another thread, and the short rest from inside stop() on
        // this one, so the thread id tells the two apart.
        const auto stopper = std::this_thread::get_id();
        auto st = dev->build_input_stream_f32(
            c.config,
            [&](std::span<const float> x) {
                {
                    // The inner scope gives the lock back before s.add() takes the same mutex,
                    // which is not recursive and would otherwise deadlock.
                    std::lock_guard lk(s.mu);
                    sizes.push_back(x.size());
                    from_stop.push_back(std::this_thread::get_id() == stopper);
                }
                s.add(x);
            },
            [&](auto e) { s.fail(e); });
        ASSERT_TRUE(st) << st.error();
        for (int round = 0; round < 2; ++round) {  // a pause and a resume: the same rule each time
            size_t had = 0;
            {
                std::lock_guard lk(s.mu);
                // Cleared before the start, so that `late` counts just the callbacks between a
                // stop and the next start.
                s.released = false;
                had = s.samples.size();
            }
            ASSERT_TRUE((*st)->start());
            ASSERT_TRUE(s.wait_samples(had + c.config.rate / 2 * c.config.channels));
            ASSERT_TRUE((*st)->stop());
            std::unique_lock lk(s.mu);
            size_t total = 0;
            for (size_t i = 0; i < sizes.size(); ++i) {
                total += sizes[i];
                if (from_stop[i]) {
                    // A buffer handed on by stop() must be the last of its round, shorter than 10
                    // ms and made of whole frames.
                    EXPECT_EQ(i + 1, sizes.size()) << c.source << " round " << round;
                    EXPECT_LT(sizes[i], block) << c.source;
                    EXPECT_EQ(sizes[i] % c.config.channels, 0u) << c.source;
                } else {
                    EXPECT_EQ(sizes[i], block) << c.source << " buffer " << i;
                }
            }
            // What was collected reached the callback by the time stop() returned.
            ASSERT_FALSE(from_stop.empty());
            // A short buffer appears exactly when there is a remainder. With blocks of 882, a
            // total of 44400 samples is 50 blocks and 300 over, so the last buffer must come from
            // stop(); a total of 44100 must end with an ordinary one.
            EXPECT_EQ(total % block != 0, from_stop.back()) << c.source;
            // Each round is judged by itself, as the stream starts collecting from an empty buffer
            // after a stop.
            sizes.clear();
            from_stop.clear();
            s.released = true;  // paused: no callback until the next start
            // Released before the sleep so that a late callback can get in and be counted instead
            // of blocking on the mutex.
            lk.unlock();
            std::this_thread::sleep_for(100ms);
        }
        (*st)->release();
        EXPECT_EQ(s.late, 0) << c.source;
        EXPECT_TRUE(s.error.empty()) << c.source << ": " << s.error;
        // The tone continues without a seam within each buffer run (no sample lost
        // or repeated while collecting), checked on the first channel.
        const double k = 4 * std::pow(std::sin(M_PI * 1000 / c.config.rate), 2);
        size_t seams = 0;
        const size_t ch = c.config.channels;
        // Stepping by the channel count stays on the first channel, and the bounds leave a
        // neighbour on both sides.
        for (size_t i = ch; i + ch < s.samples.size(); i += ch) {
            const float a = s.samples[i - ch], b = s.samples[i], d = s.samples[i + ch];
            // Places where either neighbour is near zero are passed over, so silence before the
            // tone begins does not count as a seam.
            if (std::fabs(a) > 0.05f && std::fabs(d) > 0.05f && std::fabs(d - 2 * b + a + k * b) > 0.01) ++seams;
        }
        EXPECT_LE(seams, 4u) << c.source;  // the pause itself may make a seam or two
    }
}
