// Commands that answer later: the one-shot responder, its cancelled texts, answers
// given twice, the main-thread frame, and a runtime shut down under pending waits.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/dispatcher.hpp"
#include "framework/main_queue.hpp"
#include "framework/runtime.hpp"
#include "framework/waits.hpp"
#include "support/dispatch_call.hpp"

namespace {

using namespace std::chrono_literals;
using tv::app::CommandCall;
using tv::app::Responder;
using tv::test::CommandAnswer;

struct Host {
    tv::test::CommandHost host;
    tv::app::Dispatcher dispatcher;
    std::shared_ptr<CommandAnswer> call(const std::string& name, const std::string& args = "{}") {
        std::shared_ptr<CommandAnswer> a;
        EXPECT_TRUE(host.dispatch(dispatcher, name, args, a)) << name;
        return a;
    }
};

TEST(Responder, AnswersLaterFromAnyThreadOrCancelsWithTheCommandsText) {
    Host h;
    std::promise<Responder> parked;
    // Parks its responder for the test to answer.
    h.dispatcher.bind_deferred("check_auth_status",
                               [&](CommandCall&, Responder&& r) { parked.set_value(std::move(r)); });
    // Drops it: on a sync command and on two async ones, one with its own cancelled text.
    for (auto name : {"write_ribbon_entry_trace", "delete_session_files", "set_window_alpha"})
        h.dispatcher.bind_deferred(name, [](CommandCall&, Responder&&) {});

    auto later = h.call("check_auth_status");
    Responder r = parked.get_future().get();
    EXPECT_FALSE(later->answered());
    EXPECT_TRUE(static_cast<bool>(r));
    std::thread([r = std::move(r)]() mutable {
        std::move(r).ok(tv::platform::ordered_json{{"authenticated", false}});
    }).join();
    later->wait();
    EXPECT_TRUE(later->ok());
    EXPECT_EQ(later->text(), R"({"authenticated":false})");

    struct Case {
        const char* name;
        const char* args;
        const char* text;
    } cases[] = {
        {"write_ribbon_entry_trace", R"({"sequence":1,"operation":"o","phase":"p","replace":true})",
         "write_ribbon_entry_trace was cancelled"},
        {"delete_session_files", R"({"sessionId":"S"})", "delete_session_files was cancelled"},
        {"set_window_alpha", R"({"target":1})", "alpha operation was cancelled"},
    };
    for (const auto& c : cases) {
        auto a = h.call(c.name, c.args);
        a->wait();
        EXPECT_FALSE(a->ok()) << c.name;
        EXPECT_EQ(a->text(), c.text) << c.name;
    }
}

TEST(Responder, ASecondAnswerIsIgnoredAndSaidOnce) {
    Host h;
    h.dispatcher.bind_deferred("get_api_base", [](CommandCall&, Responder&& r) {
        auto shared = std::move(r).share();
        auto copy = shared;
        shared.ok("first");
        copy.fail("second");
        copy.ok("third");
    });
    h.dispatcher.bind_deferred("sign_out", [](CommandCall&, Responder&& r) {
        Responder mine = std::move(r);
        std::move(r).fail("through the moved-from one");  // what the type is there to prevent: ignored, said
        std::move(mine).ok(nullptr);
    });
    testing::internal::CaptureStderr();
    auto a = h.call("get_api_base");
    a->wait();
    auto b = h.call("sign_out");
    b->wait();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a->text(), R"("first")");
    EXPECT_EQ(b->text(), "null");
    const std::string twice = "get_api_base was answered twice; the later answer is ignored";
    ASSERT_NE(err.find(twice), std::string::npos) << err;
    EXPECT_EQ(err.find(twice), err.rfind(twice)) << "said more than once: " << err;
    EXPECT_NE(err.find("no longer holds its call"), std::string::npos) << err;
}

TEST(Responder, AHandlerThatThrowsBeforeHandingOnIsAnsweredWithItsFailure) {
    Host h;
    h.dispatcher.bind_deferred("sign_out", [](CommandCall&, Responder&&) { throw std::runtime_error("no store"); });
    auto a = h.call("sign_out");
    a->wait();
    EXPECT_EQ(a->text(), "Command sign_out failed: no store");
}

// A command that waits on the runtime's timer answers its cancelled text when
// the runtime shuts down first, and its handler's later step never runs.
TEST(Responder, ShutdownAnswersEveryPendingCallCancelled) {
    Host h;
    tv::framework::AsioRuntime rt(2, 2);
    std::atomic<int> steps{0};
    h.dispatcher.bind_deferred("delete_session_files", [&](CommandCall&, Responder&& r) {
        rt.after(1h, [&steps, r = std::move(r)]() mutable {
            ++steps;
            std::move(r).ok(nullptr);
        });
    });
    std::vector<std::shared_ptr<CommandAnswer>> answers;
    for (int i = 0; i < 8; ++i) answers.push_back(h.call("delete_session_files", R"({"sessionId":"S"})"));
    for (auto& a : answers) EXPECT_FALSE(a->answered());
    // Every call has reached its timer (the test runtime runs each task on a thread of its own).
    while (rt.pending_timers() < answers.size()) std::this_thread::sleep_for(1ms);
    rt.shutdown();
    for (auto& a : answers) {
        ASSERT_TRUE(a->answered());
        EXPECT_EQ(a->text(), "delete_session_files was cancelled");
    }
    EXPECT_EQ(steps, 0);
}

TEST(Responder, MainThreadFrame) {
    auto answer_of = [](tv::framework::MainThread& main, std::move_only_function<void(Responder &&)> job) {
        auto a = std::make_shared<CommandAnswer>();
        Responder r(
            tv::framework::Resolver("set_window_alpha", [a](bool ok, std::string t) { a->set(ok, std::move(t)); }),
            "set_window_alpha", "alpha operation was cancelled");
        tv::app::post_to_main(main, std::move(r), std::move(job));
        return a;
    };
    tv::framework::MainQueue q;
    auto done = answer_of(q, [](Responder&& r) { std::move(r).ok(nullptr); });
    auto dropped = answer_of(q, [](Responder&&) {});
    auto never_run = answer_of(q, [](Responder&& r) { std::move(r).ok(nullptr); });
    tv::framework::QueueItem it;
    ASSERT_TRUE(q.pop(it));
    it.job();
    ASSERT_TRUE(q.pop(it));
    it.job();
    q.close();  // the third job goes unrun
    auto gone = answer_of(q, [](Responder&& r) { std::move(r).ok(nullptr); });
    EXPECT_EQ(done->text(), "null");
    EXPECT_EQ(dropped->text(), "alpha operation was cancelled");
    EXPECT_EQ(never_run->text(), "alpha operation was cancelled");
    EXPECT_EQ(gone->text(), tv::framework::kMainThreadGone);
}

}  // namespace
