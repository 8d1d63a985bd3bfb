#pragma once
// A capture on the fake screen-capture backend, with recording channels.
#include <nlohmann/json.hpp>

#include <cmath>

#include "audio/capture_macos.hpp"
#include "framework/testing.hpp"
#include "platform/screen_capture/fake_backend.hpp"
#include "state_support.hpp"

namespace tv::audio::testing {

namespace sc = platform::screen_capture;

class CaptureTest : public StateTest {
protected:
    std::shared_ptr<sc::FakeBackend> backend = std::make_shared<sc::FakeBackend>();
    std::shared_ptr<framework::testing::RecordingChannel> levels =
        std::make_shared<framework::testing::RecordingChannel>(1);
    std::shared_ptr<framework::testing::RecordingChannel> truth =
        std::make_shared<framework::testing::RecordingChannel>(2);

    AudioStateOptions capture_options(std::chrono::milliseconds first = std::chrono::seconds(3)) const {
        AudioStateOptions o;  // the real clock: cleanup deadlines are real instants
        o.timings.first = first;
        return o;
    }

    std::expected<StartCaptureDto, std::string> start(AudioState& s, const std::string& id, const std::string& session,
                                                      const StartHooks* hooks = nullptr) {
        return start_capture(s, *backend, id, session, levels, truth, hooks);
    }

    static nlohmann::json json_of(const std::string& text) { return nlohmann::json::parse(text); }

    static std::vector<float> tone(size_t n, float amp = 0.5f) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = amp * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / 48000.0));
        return v;
    }

    // Feeds `seconds` of tone in 10 ms buffers through the fake stream.
    static void feed(sc::FakeStreamCore& stream, double seconds) {
        auto block = tone(480);
        for (int i = 0; i < static_cast<int>(seconds * 100); ++i) ASSERT_TRUE(stream.deliver(block));
    }
};

inline std::string kind_of(const StartCaptureDto& d) {
    return to_json(d)["kind"].get<std::string>();
}
inline std::string kind_of(const StopCaptureDto& d) { return to_json(d)["kind"].get<std::string>(); }

}  // namespace tv::audio::testing
