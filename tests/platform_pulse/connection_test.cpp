#include "platform/pulse/connection.hpp"

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/pulse_tools.hpp"
#include "support/temp_dir.hpp"

namespace tv::platform::pulse {
namespace {

constexpr ConnectTexts kTexts{"no loop", "no context", "refused: ", "no thread"};

TEST(PulseConnection, OpensReadyAnswersRequestsAndIsQuietAfterClose) {
    ASSERT_TRUE(test::pulse_server_reachable());
    Connection conn;
    std::vector<pa_context_state_t> states;  // on the loop thread, under the lock
    conn.on_context_state = [&](pa_context_state_t st) { states.push_back(st); };
    auto opened = conn.open("connection test", "tv-conn-test", kTexts);
    ASSERT_TRUE(opened) << opened.error();
    {
        Connection::Lock lk(conn);
        EXPECT_EQ(pa_context_get_state(conn.ctx()), PA_CONTEXT_READY);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), PA_CONTEXT_READY);
        struct Answer {
            Connection* conn;
            std::string server_name;
        } answer{&conn, {}};
        conn.finish(pa_context_get_server_info(
            conn.ctx(),
            [](pa_context*, const pa_server_info* i, void* p) {
                auto* a = static_cast<Answer*>(p);
                if (i && i->server_name) a->server_name = i->server_name;
                a->conn->loop()->signal();
            },
            &answer));
        EXPECT_FALSE(answer.server_name.empty());
        conn.finish(nullptr);  // a request that could not be sent: nothing to wait for
    }
    conn.close();
    EXPECT_EQ(conn.ctx(), nullptr);
    EXPECT_EQ(conn.loop(), nullptr);
    // The owner hears nothing of the disconnect it asked for.
    EXPECT_EQ(std::count(states.begin(), states.end(), PA_CONTEXT_TERMINATED), 0);
    conn.close();
}

// A request a stalled server does not answer in time is given up. When the
// server goes on, its late answer calls nothing, and the connection still
// answers what is asked next.
TEST(PulseConnection, ARequestGivenUpOnAStalledServerLeavesTheConnectionWorking) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(test::pulse_server_reachable());
    Connection conn;
    auto opened = conn.open("connection test", "tv-conn-test", kTexts);
    ASSERT_TRUE(opened) << opened.error();
    struct Answer {
        Connection* conn;
        int calls = 0;
        std::string server_name;
    };
    auto ask = [](Connection& c, Answer& a) {
        return pa_context_get_server_info(
            c.ctx(),
            [](pa_context*, const pa_server_info* i, void* p) {
                auto* a = static_cast<Answer*>(p);
                ++a->calls;
                if (i && i->server_name) a->server_name = i->server_name;
                a->conn->loop()->signal();
            },
            &a);
    };
    Answer late{&conn};
    {
        test::StoppedServer stalled;
        ASSERT_TRUE(stalled.stopped()) << stalled.error();
        Connection::Lock lk(conn);
        EXPECT_FALSE(conn.finish_within(ask(conn, late), 100ms));
    }
    Answer next{&conn};
    {
        Connection::Lock lk(conn);
        EXPECT_TRUE(conn.finish_within(ask(conn, next), 10s));
        EXPECT_EQ(pa_context_get_state(conn.ctx()), PA_CONTEXT_READY);
    }
    EXPECT_FALSE(next.server_name.empty());
    EXPECT_EQ(late.calls, 0);
    conn.close();
}

// A server that takes the connection but does not answer (stopped) fails the
// handshake after kConnectLimit, not after libpulse's own 30 s; once it goes
// on, a new connection opens.
TEST(PulseConnection, AStalledServerFailsTheHandshakeWithinTheLimit) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(test::pulse_server_reachable());
    {
        test::StoppedServer stalled;
        ASSERT_TRUE(stalled.stopped()) << stalled.error();
        auto opening = std::async(std::launch::async, [] {
            Connection conn;
            return conn.open("connection test", "tv-conn-test", kTexts);
        });
        // Waited for well past the limit, far short of libpulse's 30 s.
        ASSERT_EQ(opening.wait_for(kConnectLimit + 5s), std::future_status::ready)
            << "the handshake with a stalled server was still waited for";
        auto opened = opening.get();
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), std::string(kTexts.refused) + pa_strerror(PA_ERR_TIMEOUT));
    }
    Connection conn;
    auto opened = conn.open("connection test", "tv-conn-test", kTexts);
    EXPECT_TRUE(opened) << opened.error();
}

TEST(PulseConnection, AnUnreachableServerFailsWithTheLayersTextAndTheServersReason) {
    test::ScopedEnv gone("PULSE_SERVER", "unix:/nonexistent/tv-no-server");
    Connection conn;
    auto opened = conn.open("connection test", "tv-conn-test", kTexts);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with(kTexts.refused)) << opened.error();
    EXPECT_GT(opened.error().size(), std::string(kTexts.refused).size()) << opened.error();
}

}  // namespace
}  // namespace tv::platform::pulse
