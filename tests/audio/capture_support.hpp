#pragma once
// A capture on the fake screen-capture backend, with recording channels.
#include <nlohmann/json.hpp>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/system_capture.hpp"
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

    // What every bridge of the fixture's captures runs inside a send; empty: nothing.
    std::shared_ptr<std::function<void()>> inside_send = std::make_shared<std::function<void()>>();

    AudioStateOptions capture_options(std::chrono::milliseconds first = std::chrono::seconds(3)) const {
        AudioStateOptions o;  // the real clock: cleanup deadlines are real instants
        o.timings.first = first;
        o.bridge_ports.inside_send = [hook = inside_send] {
            if (*hook) (*hook)();
        };
        return o;
    }

    std::expected<StartCaptureDto, std::string> start(AudioState& s, const std::string& id, const std::string& session,
                                                      const StartPorts* ports = nullptr) {
        return start_capture(s, *backend, id, session, levels, truth, ports);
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

    // An audio callback stuck inside its send, which keeps the capture's cleanup
    // from draining: a thread delivers one buffer and stays inside the bridge's
    // send (through the fixture's `inside_send`) until release() (or the end of
    // the scope).
    class StuckSend {
    public:
        StuckSend(std::shared_ptr<EncoderGate> bridge, std::shared_ptr<std::function<void()>> hook,
                  sc::FakeStreamCore& stream)
            : bridge_(std::move(bridge)), hook_(std::move(hook)) {
            *hook_ = [this] {
                std::unique_lock lk(mu_);
                inside_ = true;
                cv_.notify_all();
                cv_.wait(lk, [this] { return release_; });
            };
            callback_ = std::thread([&stream] { stream.deliver(tone(480)); });
            std::unique_lock lk(mu_);
            cv_.wait(lk, [this] { return inside_; });
        }
        ~StuckSend() {
            release();
            *hook_ = nullptr;
        }
        StuckSend(const StuckSend&) = delete;
        StuckSend& operator=(const StuckSend&) = delete;

        // Lets the send return and waits for the callback to end.
        void release() {
            {
                std::lock_guard lk(mu_);
                release_ = true;
            }
            cv_.notify_all();
            if (callback_.joinable()) callback_.join();
        }

    private:
        std::shared_ptr<EncoderGate> bridge_;  // held while the callback may be inside it
        std::shared_ptr<std::function<void()>> hook_;
        std::mutex mu_;
        std::condition_variable cv_;
        bool release_ = false, inside_ = false;
        std::thread callback_;
    };
};

inline std::string kind_of(const StartCaptureDto& d) { return to_json(d)["kind"].get<std::string>(); }
inline std::string kind_of(const StopCaptureDto& d) { return to_json(d)["kind"].get<std::string>(); }

}  // namespace tv::audio::testing
