#pragma once
// Shared set-up of the system-audio state tests: a private temporary folder and a
// manual clock.
#include <gtest/gtest.h>

#include <functional>
#include <system_error>
#include <thread>

#include "audio/capture_state.hpp"
#include "audio/system_capture.hpp"
#include "platform/clock.hpp"
#include "platform/thread_starter.hpp"
#include "support/temp_dir.hpp"

namespace tv::audio::testing {

class StateTest : public ::testing::Test {
protected:
    test::TempDir dir{"tvaudio"};
    test::ScopedEnv tmpdir{"TMPDIR", dir.path().c_str()};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();

    AudioStateOptions options() const {
        AudioStateOptions o;
        o.clock = clock;
        return o;
    }

    // Admits `id` and stops it at once; answers the marker that commits.
    static CaptureContext admit_and_stop(AudioState& s, const std::string& id, const std::string& session = "s1") {
        auto e = s.admit_start(id, session, CapturePlatform::Desktop);
        EXPECT_TRUE(e.has_value());
        auto action = s.begin_stop(StopRequest{id, std::nullopt});
        auto* initiated = std::get_if<stop_action::Initiated>(&action);
        EXPECT_NE(initiated, nullptr);
        return initiated ? initiated->context.marker() : CaptureContext{};
    }

    // Admits, stops and commits a stopped-before-start terminal; answers it.
    static SystemAudioStopResult commit_one(AudioState& s, const std::string& id, const std::string& session = "s1") {
        auto marker = admit_and_stop(s, id, session);
        auto result = stop_before_start(marker);
        EXPECT_TRUE(s.commit_terminal_with_cleanup(marker.marker(), result, nullptr));
        return result;
    }
};

// Reaches the mutexes that only the refusal paths' tests break.
struct Peer {
    static auto& gate(EncoderGate& b) { return b.gate_; }
    static auto& pending(CleanupTransfer& t) { return t.pending_; }
};

// A thread starter that refuses every start, as a system with no threads to give.
inline platform::ThreadStarter refusing_thread_starter() {
    return [](platform::ThreadBody) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
}

}  // namespace tv::audio::testing
