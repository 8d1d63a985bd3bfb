/*
 * Runs the coordinator that gives the microphone hardware to one holder at a time through its
 * whole state machine. A test takes a lease, then moves it on by commit and disposal or ends it
 * early by disposing or wedging, naming the generation it was given. The answers and the state
 * left behind show whether a call took effect or was ignored. The fixture's coordinator shares a
 * manual clock with the test, so timed waits are measured in clock reads and not in real time.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "fakes.hpp"
#include "mic/lifecycle_lease.hpp"

using namespace tv::mic::lifecycle;
using tv::mic::testing::ManualClock;

namespace {

struct LeaseFixture : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    HardwareCoordinator hw{clock};
    // Asks with a limit of 0, so a busy lease is refused and not waited for. A refusal records a
    // failure and yields 0, which no test expects as a generation.
    std::uint64_t acquire() {
        auto l = hw.acquire_construct(0);
        EXPECT_TRUE(l.has_value());
        return l ? l->generation : 0;
    }
};

TEST_F(LeaseFixture, GenerationsCountUpAcrossEveryWayALeaseEnds) {
    // 1: clean construction end; 2: commit and disposal; 3: refused attempts in
    // between consume nothing; 4 follows.
    EXPECT_EQ(acquire(), 1u);
    EXPECT_EQ(hw.dispose_construct(1, std::nullopt), std::nullopt);
    EXPECT_EQ(acquire(), 2u);
    EXPECT_TRUE(hw.commit(2));
    EXPECT_EQ(hw.acquire_construct(0).error(), LeaseError::Timeout);
    EXPECT_TRUE(hw.begin_disposal(2));
    EXPECT_EQ(hw.finish_disposal(2), std::nullopt);
    EXPECT_EQ(acquire(), 3u);
    EXPECT_EQ(hw.dispose_construct(3, std::nullopt), std::nullopt);
    EXPECT_EQ(acquire(), 4u);
}

TEST_F(LeaseFixture, WaitForABusyLeaseEndsAtItsLimit) {
    acquire();
    ASSERT_TRUE(hw.commit(1));
    // At 500 a read, four reads cover the limit of 2000. A clock that stood still would never
    // bring the wait to its end.
    clock->set_step(500);  // every clock read moves time on
    const auto start = clock->peek();
    auto r = hw.acquire_construct(2000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), LeaseError::Timeout);
    EXPECT_GE(clock->peek() - start, 2000u);
    // The waiter that gave up must not have disturbed the holder.
    EXPECT_EQ(hw.state(), CoordState(coord::Committed{1}));
}

TEST_F(LeaseFixture, AWaiterGetsTheLeaseWhenTheHolderEnds) {
    acquire();
    std::uint64_t got = 0;
    std::thread waiter([&] {
        // With the largest limit, only the holder's end can finish this wait. The order of the
        // threads does not matter: if the disposal comes first, the waiter finds an idle lease and
        // still gets generation 2.
        auto r = hw.acquire_construct(std::numeric_limits<std::uint64_t>::max());
        got = r ? r->generation : 0;
    });
    EXPECT_EQ(hw.dispose_construct(1, std::nullopt), std::nullopt);
    // The join also makes the waiter's write to got visible to the check below.
    waiter.join();
    EXPECT_EQ(got, 2u);
}

TEST_F(LeaseFixture, WedgedLeaseAnswersAtOnceAndKeepsItsFirstReason) {
    acquire();
    EXPECT_EQ(hw.wedge(1, "Build watchdog fired"), "Build watchdog fired");
    EXPECT_EQ(hw.wedge(1, "other"), "Build watchdog fired");
    EXPECT_EQ(hw.dispose_construct(1, std::nullopt), "Build watchdog fired");
    EXPECT_EQ(hw.dispose_construct(1, std::string("later")), "Build watchdog fired");
    EXPECT_EQ(hw.finish_disposal(1), "Build watchdog fired");
    const auto before = clock->peek();
    // If a wedge counted as merely busy, this limit would keep the caller waiting for ever.
    EXPECT_EQ(hw.acquire_construct(std::numeric_limits<std::uint64_t>::max()).error(), LeaseError::Wedged);
    EXPECT_EQ(clock->peek(), before);  // no wait at all
    EXPECT_EQ(hw.state(), CoordState(coord::Wedged{"Build watchdog fired", 1}));
}

TEST_F(LeaseFixture, TransitionsForOtherGenerationsOrStatesChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(HardwareCoordinator&)> setup;  // from Idle
        std::function<std::optional<std::string>(HardwareCoordinator&)> call;
        CoordState after;
    };
    const std::vector<Case> cases = {
        {"wedge of a committed generation",
         [](auto& h) {
             (void)h.acquire_construct(0);
             h.commit(1);
         },
         [](auto& h) { return h.wedge(1, "x"); }, coord::Committed{1}},
        {"finish disposal of 3 while 4 disposes",
         [](auto& h) {
             // Starts the count at 4, so that 3 is a generation other than the one now disposing.
             h.set_next_generation_for_test(4);
             (void)h.acquire_construct(0);
             h.commit(4);
             h.begin_disposal(4);
         },
         [](auto& h) { return h.finish_disposal(3); }, coord::Disposing{4}},
        {"dispose construct of another generation", [](auto& h) { (void)h.acquire_construct(0); },
         [](auto& h) { return h.dispose_construct(9, std::string("e")); }, coord::Constructing{1}},
        {"dispose construct of a committed generation",
         [](auto& h) {
             (void)h.acquire_construct(0);
             h.commit(1);
         },
         [](auto& h) { return h.dispose_construct(1, std::string("e")); }, coord::Committed{1}},
        {"wedge while idle", [](auto&) {}, [](auto& h) { return h.wedge(1, "x"); }, coord::Idle{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own coordinator, because the cases count on starting from Idle with
        // generation 1.
        HardwareCoordinator h(std::make_shared<ManualClock>());
        c.setup(h);
        EXPECT_EQ(c.call(h), std::nullopt);
        EXPECT_EQ(h.state(), c.after);
    }
}

TEST_F(LeaseFixture, ConstructionErrorWedgesAndDisposalWedgeWorks) {
    acquire();
    EXPECT_EQ(hw.dispose_construct(1, std::string("build panicked")), "build panicked");
    EXPECT_EQ(hw.acquire_construct(0).error(), LeaseError::Wedged);

    HardwareCoordinator h2(clock);
    (void)h2.acquire_construct(0);
    h2.commit(1);
    // A transition succeeds once: after it the lease has left the state that the call starts from.
    EXPECT_FALSE(h2.commit(1));
    EXPECT_TRUE(h2.begin_disposal(1));
    EXPECT_FALSE(h2.begin_disposal(1));
    // A disposing lease can be wedged, unlike a committed one, which ignores the call.
    EXPECT_EQ(h2.wedge(1, "drain unverified"), "drain unverified");
}

TEST_F(LeaseFixture, ExhaustedGenerationsAnswerExhaustedForEver) {
    // The last generation handed out is the maximum less one. When that lease ends, the
    // coordinator answers exhausted and does not wrap round to numbers already used.
    hw.set_next_generation_for_test(std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(acquire(), std::numeric_limits<std::uint64_t>::max() - 1);
    hw.dispose_construct(std::numeric_limits<std::uint64_t>::max() - 1, std::nullopt);
    EXPECT_EQ(hw.acquire_construct(0).error(), LeaseError::GenerationExhausted);
    // Setting the counter back does not revive the coordinator, so exhaustion is remembered and
    // not worked out anew from the counter.
    hw.set_next_generation_for_test(5);
    EXPECT_EQ(hw.acquire_construct(0).error(), LeaseError::GenerationExhausted);
}

TEST(ProcessCoordinator, IsOneObject) { EXPECT_EQ(hardware_coordinator(), hardware_coordinator()); }

}  // namespace
