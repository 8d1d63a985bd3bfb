/*
 * Drives a SessionLimitSupervisor through arming, disarming and state queries, and checks the
 * answers, the events its thread emits and how it shuts down. Tests about answers use deadlines
 * hours away, so the thread has nothing to emit; tests about events use deadlines of milliseconds
 * and wait on a recording app. Each successful arming of a new session takes the next generation,
 * and disarming or querying needs both the id and that generation. The last test checks separately
 * how launch_options turns a text setting into the two durations.
 */
#include "session_limit/supervisor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "framework/testing.hpp"
#include "support/report_endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using tv::framework::testing::RecordingApp;
using tv::session_limit::SessionLimitPhase;
using tv::session_limit::SessionLimitSnapshot;
using tv::session_limit::SessionLimitSupervisor;

// Far longer than any test runs, so neither the warning nor the limit can fall due while answers
// are being checked.
constexpr auto kLong = std::chrono::hours(3);

// Sets only the two deadlines. The generation counter and the thread starter keep their defaults
// unless a test overrides them afterwards.
SessionLimitSupervisor::Options durations(std::chrono::steady_clock::duration warn,
                                          std::chrono::steady_clock::duration limit) {
    SessionLimitSupervisor::Options o;
    o.warning_after = warn;
    o.limit_after = limit;
    return o;
}

// One step of a scripted conversation with the supervisor.
struct Step {
    // Arm takes no generation, so its steps carry a 0 there that play() never reads.
    enum Op { Arm, Disarm, State } op;
    std::string id;
    uint64_t generation;  // argument of Disarm/State
    // Expected answer: an error text (Arm), a boolean (Disarm) or a snapshot / none.
    std::string error{};
    bool removed = false;
    // An Arm step with an empty error must set this, since play() dereferences it. For a State
    // step, an empty value means that no state is expected for that id and generation.
    std::optional<SessionLimitSnapshot> snapshot{};
};

// Runs the steps in order against one supervisor, so each expectation depends on what the earlier
// steps left behind. A failed ASSERT leaves only this function; the calling test goes on with its
// next line.
void play(SessionLimitSupervisor& sup, RecordingApp& app, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " id '" + s.id + "'");
        switch (s.op) {
            case Step::Arm: {
                auto r = tv::session_limit::arm_session_limit(app, sup, s.id);
                // An empty error text stands for an arming that must succeed.
                if (!s.error.empty()) {
                    ASSERT_FALSE(r.has_value());
                    EXPECT_EQ(r.error(), s.error);
                } else {
                    ASSERT_TRUE(r.has_value()) << r.error();
                    EXPECT_EQ(*r, *s.snapshot);
                }
                break;
            }
            case Step::Disarm:
                EXPECT_EQ(tv::session_limit::disarm_session_limit(sup, s.id, s.generation), s.removed);
                break;
            case Step::State:
                EXPECT_EQ(tv::session_limit::get_session_limit_state(sup, s.id, s.generation), s.snapshot);
                break;
        }
    }
}

SessionLimitSnapshot armed(std::string id, uint64_t g) { return {std::move(id), g, SessionLimitPhase::Armed}; }

// Generations count successful armings of a new session. A takes 1 and keeps it when armed again,
// B takes 2, and B armed after its disarm takes 3. The refused empty id uses up none, so the blank
// id gets 4.
TEST(SessionLimitSupervisor, GenerationsAndSnapshots) {
    RecordingApp app;
    SessionLimitSupervisor sup(durations(kLong, kLong));
    play(sup, app,
         {
             {Step::Arm, "A", 0, "", false, armed("A", 1)},
             {Step::Arm, "A", 0, "", false, armed("A", 1)},  // same session: unchanged
             {Step::Arm, "B", 0, "", false, armed("B", 2)},  // replaces A silently
             {Step::State, "A", 1, "", false, std::nullopt},
             {Step::Disarm, "A", 1, "", false},
             {Step::State, "B", 2, "", false, armed("B", 2)},
             {Step::State, "B", 1, "", false, std::nullopt},
             {Step::Disarm, "B", 1, "", false},  // stale generation leaves B armed
             {Step::State, "B", 2, "", false, armed("B", 2)},
             {Step::Disarm, "B", 2, "", true},
             {Step::Disarm, "B", 2, "", false},
             {Step::State, "B", 2, "", false, std::nullopt},
             {Step::Arm, "B", 0, "", false, armed("B", 3)},  // re-armed after disarm: new generation
             {Step::Arm, "", 0, "session-limit session id is required"},
             {Step::Arm, " ", 0, "", false, armed(" ", 4)},  // a blank is an identifier here
         });
    EXPECT_TRUE(app.events().empty());
}

TEST(SessionLimitSupervisor, ExhaustedGeneration) {
    RecordingApp app;
    auto o = durations(kLong, kLong);
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // Leaves exactly one generation to hand out. A takes max; after that a new session is refused
    // rather than the counter wrapping round to 0, and disarming A does not give its generation
    // back.
    o.last_generation = max - 1;
    SessionLimitSupervisor sup(o);
    play(sup, app,
         {
             {Step::Arm, "A", 0, "", false, armed("A", max)},
             {Step::Arm, "B", 0, "session-limit generation exhausted"},
             {Step::Arm, "A", 0, "", false, armed("A", max)},  // no new generation needed
             {Step::Disarm, "A", max, "", true},
             {Step::Arm, "A", 0, "session-limit generation exhausted"},
         });
}

TEST(SessionLimitSupervisor, UnavailableWithoutThread) {
    RecordingApp app;
    auto o = durations(kLong, kLong);
    // Takes the place of the real thread start and fails as the system does when it cannot create
    // another thread. Arming must turn the exception into an error answer.
    o.start_thread = [](tv::platform::ThreadBody) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "Resource temporarily unavailable");
    };
    SessionLimitSupervisor sup(o);
    auto r = tv::session_limit::arm_session_limit(app, sup, "A");
    ASSERT_FALSE(r.has_value());
    // Only the beginning is compared, because the standard library may add its own description of
    // the error code to the text of a system_error.
    EXPECT_TRUE(r.error().starts_with("session-limit supervisor unavailable: Resource temporarily unavailable"))
        << r.error();
    // The failed arming must leave no session behind: there is nothing to disarm or query under
    // the generation it would have had.
    EXPECT_FALSE(tv::session_limit::disarm_session_limit(sup, "A", 1));
    EXPECT_EQ(tv::session_limit::get_session_limit_state(sup, "A", 1), std::nullopt);
    // The empty identifier is refused before the unavailable message.
    EXPECT_EQ(tv::session_limit::arm_session_limit(app, sup, "").error(), "session-limit session id is required");
}

TEST(SessionLimitSupervisor, WarningThenLimitEachOnce) {
    RecordingApp app;
    SessionLimitSupervisor sup(durations(20ms, 40ms));
    ASSERT_TRUE(tv::session_limit::arm_session_limit(app, sup, "S").has_value());
    ASSERT_TRUE(app.wait_for_count(2, 10s));
    // Re-arming the same session after the limit answers its state and emits nothing.
    auto again = tv::session_limit::arm_session_limit(app, sup, "S");
    ASSERT_TRUE(again.has_value());
    // The answer still carries generation 1 and the phase reached, so arming a session whose limit
    // has passed does not start its time again.
    EXPECT_EQ(*again, (SessionLimitSnapshot{"S", 1, SessionLimitPhase::LimitReached}));
    EXPECT_EQ(tv::session_limit::get_session_limit_state(sup, "S", 1), *again);

    // A second session proves the first one's thread pass is over: its events come after.
    ASSERT_TRUE(tv::session_limit::disarm_session_limit(sup, "S", 1));
    ASSERT_TRUE(tv::session_limit::arm_session_limit(app, sup, "T").has_value());
    ASSERT_TRUE(app.wait_for_count(4, 10s));
    auto ev = app.events();
    // Waiting for four events is not enough by itself: a repeated event from S would be among the
    // first four and push out one of T's, which the ordered comparison below would show.
    ASSERT_EQ(ev.size(), 4u);
    // Payloads are compared as text, so the order of the keys, the spelling of the phases and the
    // unquoted generation are all fixed here.
    const std::pair<const char*, const char*> want[] = {
        {"session-limit-warning", R"({"sessionId":"S","generation":1,"phase":"warned"})"},
        {"session-limit-reached", R"({"sessionId":"S","generation":1,"phase":"limitReached"})"},
        {"session-limit-warning", R"({"sessionId":"T","generation":2,"phase":"warned"})"},
        {"session-limit-reached", R"({"sessionId":"T","generation":2,"phase":"limitReached"})"},
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ev[i].name, want[i].first);
        EXPECT_EQ(ev[i].payload, want[i].second);
    }
}

TEST(SessionLimitSupervisor, DisarmedOrReplacedSessionSendsNothing) {
    RecordingApp app;
    // Long enough that A and B are surely gone before their deadlines.
    SessionLimitSupervisor sup(durations(500ms, 550ms));
    // A is disarmed and B replaced: their deadlines would fall before C's.
    ASSERT_TRUE(tv::session_limit::arm_session_limit(app, sup, "A").has_value());
    ASSERT_TRUE(tv::session_limit::disarm_session_limit(sup, "A", 1));
    ASSERT_TRUE(tv::session_limit::arm_session_limit(app, sup, "B").has_value());
    ASSERT_TRUE(tv::session_limit::arm_session_limit(app, sup, "C").has_value());
    ASSERT_TRUE(app.wait_for_count(2, 10s));
    auto ev = app.events();
    ASSERT_EQ(ev.size(), 2u);
    // Generation 3, because A took 1 and B took 2 even though neither lived to its deadline.
    EXPECT_EQ(ev[0].payload, R"({"sessionId":"C","generation":3,"phase":"warned"})");
    EXPECT_EQ(ev[1].payload, R"({"sessionId":"C","generation":3,"phase":"limitReached"})");
}

// An event that cannot be sent is reported on standard error; the phase still advances.
TEST(SessionLimitSupervisor, FailedEmissionIsReportedOnce) {
    // Refuses every event, so both the warning and the limit take the failure path.
    struct RefusingApp final : tv::framework::AppHandle {
        bool emit(std::string_view, std::string) noexcept override { return false; }
    } app;
    // Capturing starts before the supervisor exists, so nothing its thread writes can be missed.
    testing::internal::CaptureStderr();
    {
        SessionLimitSupervisor sup(durations(1ms, 2ms));
        ASSERT_TRUE(tv::session_limit::arm_session_limit(app, sup, "S").has_value());
        // The whole snapshot is compared. Until the limit is reached the query answers an earlier
        // phase, which differs from this one, and the loop keeps yielding.
        const SessionLimitSnapshot done{"S", 1, SessionLimitPhase::LimitReached};
        while (tv::session_limit::get_session_limit_state(sup, "S", 1) != done) std::this_thread::yield();
    }  // joins the thread: its last emission has returned
    const std::string err = testing::internal::GetCapturedStderr();
    // An exact match of the whole output shows that each failed event is reported once, in order,
    // and that nothing else is written.
    EXPECT_EQ(err,
              "[session-limit] session-limit-warning emit failed: the event could not be queued for the page\n"
              "[session-limit] session-limit-reached emit failed: the event could not be queued for the page\n");
}

// A failure that ends the supervisor's thread reaches error reporting once, scrubbed.
TEST(SessionLimitSupervisor, FailedThreadReachesErrorReporting) {
    testing::internal::CaptureStderr();
    SessionLimitSupervisor sup(durations(1ms, 2ms));
    auto reports = tv::test::reports_of([&] {
        // Arms through the member function with its own callback instead of an app. The emit() of
        // an app such as the one above is noexcept, so an exception thrown there would end the
        // process before the supervisor's thread could handle it.
        auto armed =
            sup.arm("S", [](std::string_view, const SessionLimitSnapshot&) -> std::expected<void, std::string> {
                throw std::runtime_error(tv::test::kSecretText);
            });
        ASSERT_TRUE(armed.has_value()) << armed.error();
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[session-limit] supervisor thread failed"), std::string::npos) << err;
    // Exactly one report: the thread ends at the first emission, the warning, so the limit never
    // gets to throw a second time.
    ASSERT_EQ(reports.size(), 1u);
    tv::test::expect_caught_failure_report(reports[0], "session-limit-supervisor", tv::test::kSecretPart);
}

TEST(SessionLimitSupervisor, DestructionJoinsAnArmedSupervisor) {
    RecordingApp app;
    std::thread::id worker_id;
    auto o = durations(kLong, kLong);
    // Starts a real thread but notes its id, so the test can tell that there is one to join.
    o.start_thread = [&](tv::platform::ThreadBody body) {
        std::thread t(std::move(body));
        worker_id = t.get_id();
        return t;
    };
    {
        SessionLimitSupervisor sup(o);
        ASSERT_TRUE(tv::session_limit::arm_session_limit(app, sup, "A").has_value());
        // A default-constructed id belongs to no thread. If the two were equal, no thread would
        // have been started and the destruction below would prove nothing.
        EXPECT_NE(worker_id, std::thread::id());
    }  // would hang for three hours if the thread were not woken and joined
    // Destroying an armed supervisor must not send its pending warning or limit early.
    EXPECT_TRUE(app.events().empty());
}

}  // namespace

namespace {

// The shortened test limit is honoured only under automation and only in its
// exact form; every refusal keeps the three-hour limit and says why.
TEST(SessionLimitLaunchOptions, ShortLimitOnlyUnderAutomation) {
    struct Case {
        bool automation;
        const char* value;
        // Expected durations in seconds: 10'800 is the three-hour limit and 10'500 the warning
        // five minutes before it.
        long warn_s, limit_s;
        bool refused;
    };
    // The form is "warning,limit" in whole seconds, so "4,8" warns after 4 s and stops at 8 s. The
    // warning must be above zero and strictly before the limit, which rules out "0,8", "4,4" and
    // "8,4". A missing part, trailing text, a minus sign or a huge number is refused as well.
    const Case cases[] = {
        {true, nullptr, 10'500, 10'800, false}, {true, "4,8", 4, 8, false},
        {false, "4,8", 10'500, 10'800, true},   {true, "8,4", 10'500, 10'800, true},
        {true, "0,8", 10'500, 10'800, true},    {true, "4,4", 10'500, 10'800, true},
        {true, "4", 10'500, 10'800, true},      {true, "4,8x", 10'500, 10'800, true},
        {true, "-4,8", 10'500, 10'800, true},   {true, "4,99999999999", 10'500, 10'800, true},
    };
    for (const auto& c : cases) {
        std::string refusal;
        auto o = tv::session_limit::launch_options(c.automation, c.value, &refusal);
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(o.warning_after, std::chrono::seconds(c.warn_s));
        EXPECT_EQ(o.limit_after, std::chrono::seconds(c.limit_s));
        // An unset value is not a refusal: it gives the normal durations and leaves the text
        // empty. A refused one gives the same durations, so only this text tells the two apart.
        EXPECT_EQ(!refusal.empty(), c.refused) << refusal;
        if (c.refused) {
            EXPECT_TRUE(refusal.starts_with("TV_SESSION_LIMIT_TEST_SECONDS ignored: ")) << refusal;
        }
    }
}

}  // namespace
