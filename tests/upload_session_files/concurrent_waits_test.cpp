// Many session-file removals waiting for their discarded microphone recordings'
// verdicts at once, through the program's dispatcher on the production-sized
// runtime: the waits hold no runtime thread, so other commands still answer.
#include <gtest/gtest.h>

#include <thread>

#include "app/dispatcher.hpp"
#include "audio/capture_state.hpp"
#include "framework/runtime.hpp"
#include "mic/capture.hpp"
#include "mic/controller.hpp"
#include "mic/session_fakes.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tv::mic::lifecycle;
using namespace tv::mic::testing;
using tv::test::CommandAnswer;

TEST(ConcurrentRemovals, SixtyFourVerdictWaitsLeaveTheRuntimeFree) {
    tv::test::TempDir tmp{"tvwaits"};
    tv::test::ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
    tv::test::ScopedEnv config{"XDG_CONFIG_HOME", (tmp.path() / "config").c_str()};

    // A microphone lifecycle whose terminal work (deletion and its verification)
    // runs only when the test says so: every discarded recording stays unresolved.
    auto spawner = std::make_shared<ManualSpawner>();
    auto hw = std::make_shared<FakeHardware>();
    CtxOptions o = fake_ctx_options(spawner);
    o.timings.first_observation_ms = 0;
    spawner->auto_run("mic-stream-disposal");
    spawner->auto_run("mic-construct-disposal");
    auto controller = std::make_shared<tv::mic::controller::CaptureController>(Ctx::create(std::move(o)));

    tv::framework::AsioRuntime runtime;  // the program's pools: 4 task threads
    tv::test::CommandHost host;
    host.states.adopt(controller);
    tv::app::register_audio_state(host.states);
    tv::app::Dispatcher d;
    tv::app::bind_upload_commands(d);
    tv::app::bind_auth_commands(d);
    auto call = [&](const std::string& name, const std::string& args) {
        std::shared_ptr<CommandAnswer> a;
        tv::framework::Invocation inv;
        inv.name = name;
        inv.args_text = args;
        inv.args = nlohmann::json::parse(args);
        inv.runtime = &runtime;
        inv.states = &host.states;
        inv.app = &host.app;
        a = std::make_shared<CommandAnswer>();
        inv.resolver = tv::framework::Resolver(name, [a](bool ok, std::string t) { a->set(ok, std::move(t)); });
        EXPECT_TRUE(d.dispatch(inv));
        return a;
    };

    // One recording, stopped and discarded but not yet resolved: every removal of
    // its session is handed the same discard authority and waits for its verdict.
    auto started = controller->start_capture("S", hw, tv::mic::capture::kMicEncoderConfig,
                                             tv::mic::native::CaptureFeed::create(false));
    ASSERT_EQ(started.kind, tv::mic::dto::StartCaptureDto::Kind::Recording) << started.to_json().dump();
    spawner->run_next("mic-attach-worker");
    constexpr int kRemovals = 64;
    std::vector<std::shared_ptr<CommandAnswer>> removals;
    // The first removal stops the recording and hands its terminal work the
    // deletion; the others then find that deletion pending.
    removals.push_back(call("delete_session_files", R"({"sessionId":"S"})"));
    while (runtime.pending_timers() < 1) std::this_thread::sleep_for(1ms);
    for (int i = 1; i < kRemovals; ++i) removals.push_back(call("delete_session_files", R"({"sessionId":"S"})"));
    // Every removal has reached its verdict wait (a pause on the runtime's timer).
    while (runtime.pending_timers() < kRemovals) std::this_thread::sleep_for(1ms);

    auto status = call("check_auth_status", "{}");
    status->wait();
    int answered_before_status = 0;
    for (auto& r : removals) answered_before_status += r->answered();
    EXPECT_TRUE(status->ok()) << status->text();
    EXPECT_EQ(status->text(), R"({"authenticated":false,"user":null})");
    EXPECT_EQ(answered_before_status, 0);

    // The capture finishes its deletions: each removal answers at its next read.
    while (spawner->run_next("mic-terminal-worker") || spawner->run_next("mic-stream-disposal") ||
           spawner->run_next("mic-construct-disposal")) {
    }
    for (auto& r : removals) {
        r->wait();
        EXPECT_TRUE(r->ok()) << r->text();
    }
}

}  // namespace
