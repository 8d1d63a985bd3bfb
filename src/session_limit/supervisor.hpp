#pragma once
// The session time limit. Once a session is armed, a thread of its own announces
// a warning 10,500 s later and the limit 10,800 s after arming, each as an
// application event carrying the session's snapshot. Time runs on the monotonic
// clock: wall-clock changes have no effect and time asleep does not count.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "framework/api.hpp"
#include "platform/json_util.hpp"

namespace tv::session_limit {

enum class SessionLimitPhase { Armed, Warned, LimitReached };

// "armed", "warned", "limitReached".
std::string_view phase_json(SessionLimitPhase p);

struct SessionLimitSnapshot {
    std::string session_id;
    uint64_t generation = 0;
    SessionLimitPhase phase = SessionLimitPhase::Armed;

    bool operator==(const SessionLimitSnapshot&) const = default;
    // {"sessionId", "generation", "phase"} in this order.
    platform::ordered_json to_json() const;
};

inline constexpr std::string_view kWarningEvent = "session-limit-warning";
inline constexpr std::string_view kReachedEvent = "session-limit-reached";

// Emits an event with a snapshot to the whole application; answers the error text
// when the event could not be sent.
using Emitter = std::function<std::expected<void, std::string>(std::string_view event, const SessionLimitSnapshot&)>;

// The emitter of one arming, over the application handle that the command received.
// The handle lives as long as the application.
Emitter make_emitter(framework::AppHandle& app);

class SessionLimitSupervisor {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        Clock::duration warning_after = std::chrono::seconds(10'500);
        Clock::duration limit_after = std::chrono::seconds(10'800);
        // The generation handed out last before this supervisor; 0 normally.
        uint64_t last_generation = 0;
        // Starts the supervisor thread; throws std::system_error when it cannot.
        std::function<std::thread(std::function<void()>)> start_thread;
    };

    // Starts the thread "session-limit-supervisor". Never fails: without a thread
    // every arming answers "session-limit supervisor unavailable: {}".
    SessionLimitSupervisor();
    explicit SessionLimitSupervisor(const Options& options);
    // Stops and joins the thread; the armed session ends without an event.
    ~SessionLimitSupervisor();

    SessionLimitSupervisor(const SessionLimitSupervisor&) = delete;
    SessionLimitSupervisor& operator=(const SessionLimitSupervisor&) = delete;

    std::expected<SessionLimitSnapshot, std::string> arm(std::string_view session_id, Emitter emitter);
    // True when that session with that generation was armed and is now removed.
    bool disarm(std::string_view session_id, uint64_t generation);
    std::optional<SessionLimitSnapshot> state(std::string_view session_id, uint64_t generation) const;

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
    std::mutex worker_mu_;
    std::optional<std::thread> worker_;
};

// The environment variable that shortens the limit for automated end-to-end
// runs: "<warning seconds>,<limit seconds>", the warning before the limit.
inline constexpr const char* kTestLimitVariable = "TV_SESSION_LIMIT_TEST_SECONDS";

// The supervisor's options for this launch. The shortened limit is honoured
// only under automation (`--automation`); outside it, or when the value does
// not read as two whole numbers with 0 < warning < limit, the three-hour limit
// stands and `refusal` says why the value was not used.
SessionLimitSupervisor::Options launch_options(bool automation, const char* test_limit, std::string* refusal = nullptr);

// The three commands.
std::expected<SessionLimitSnapshot, std::string> arm_session_limit(framework::AppHandle& app,
                                                                   SessionLimitSupervisor& supervisor,
                                                                   std::string_view session_id);
bool disarm_session_limit(SessionLimitSupervisor& supervisor, std::string_view session_id, uint64_t generation);
std::optional<SessionLimitSnapshot> get_session_limit_state(SessionLimitSupervisor& supervisor,
                                                            std::string_view session_id, uint64_t generation);

}  // namespace tv::session_limit
