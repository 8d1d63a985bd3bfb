// The system-audio commands through the dispatcher: argument errors as the page
// sees them, and the answers of the synchronous commands.
#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.hpp"
#include "framework/invocation.hpp"
#include "framework/testing.hpp"
#include "support/temp_dir.hpp"

namespace {

using tv::framework::Invocation;
using tv::framework::Resolver;

// Sends commands through the dispatcher's handler and compares the text that reaches the resolver.
// SetUp registers the audio state and binds the commands before a test makes its first call. The
// helper call() then builds an Invocation from JSON text, passes it to the handler and blocks on a
// future until the resolver has answered. No test here starts a capture, so the expected answers
// are those of a state that holds neither a capture nor a terminal.
class AudioRoutes : public ::testing::Test {
protected:
    tv::test::TempDir dir{"tvroutes"};
    // Declared after dir because its initializer reads dir's path; destruction runs in reverse, so
    // the variable is dealt with before the folder object goes.
    tv::test::ScopedEnv tmpdir{"TMPDIR", dir.path().c_str()};
    tv::framework::testing::ThreadRuntime runtime;
    tv::framework::testing::RecordingApp app;
    tv::framework::StateRegistry states;
    tv::app::Dispatcher dispatcher;

    void SetUp() override {
        tv::app::register_audio_state(states);
        tv::app::bind_audio_commands(dispatcher);
    }

    // "ok <json>" or "error <text>", as the page receives them.
    std::string call(const std::string& name, const std::string& args_text) {
        // Held by shared pointer so that the resolver's lambda keeps the promise alive for as long
        // as it exists itself.
        auto done = std::make_shared<std::promise<std::string>>();
        auto answer = done->get_future();
        Invocation inv;
        inv.name = name;
        inv.args_text = args_text;
        // The raw text travels beside the parsed value because parsing loses detail: of two equal
        // keys, nlohmann::json keeps one, so a duplicate `epoch` can only be seen in args_text.
        inv.args = nlohmann::json::parse(args_text);
        inv.window_label = "main";
        inv.resolver =
            Resolver(name, [done](bool ok, std::string text) { done->set_value((ok ? "ok " : "error ") + text); });
        inv.app = &app;
        inv.runtime = &runtime;
        inv.states = &states;
        inv.make_channel = [](uint32_t id) { return std::make_shared<tv::framework::testing::RecordingChannel>(id); };
        EXPECT_TRUE(dispatcher.handler()(inv)) << name;
        return answer.get();
    }
};

TEST_F(AudioRoutes, ArgumentErrorsAndAnswers) {
    // The first three cases fail while the arguments are decoded. The last leaves out epoch, which
    // is allowed, so it gets as far as the state; with nothing captured it answers stale, with
    // epoch null.
    const std::pair<const char*, const char*> stop_cases[] = {
        {R"({"args":{"captureRequestId":"c","epoch":1,"epoch":2}})",
         "error invalid args `args` for command `stop_capture`: duplicate field `epoch`"},
        {R"({"args":["c"]})",
         "error invalid args `args` for command `stop_capture`: invalid length 1, expected struct StopCaptureArgs with "
         "2 elements"},
        {R"({"args":"c"})",
         "error invalid args `args` for command `stop_capture`: invalid type: string \"c\", expected struct "
         "StopCaptureArgs"},
        {R"({"args":{"captureRequestId":"c"}})",
         R"(ok {"kind":"stale","captureRequestId":"c","epoch":null,"reason":"noMatch"})"},
    };
    for (const auto& [args, want] : stop_cases) EXPECT_EQ(call("stop_capture", args), want) << args;

    EXPECT_EQ(call("reconcile_successor_cleanup", R"({"args":["c","s"]})"),
              "error invalid args `args` for command `reconcile_successor_cleanup`: invalid length 2, expected "
              "struct SuccessorCleanupArgs with 3 elements");
    // No capture or terminal exists for these values, and the answer is still "retired", echoing
    // the three values it was given.
    EXPECT_EQ(call("reconcile_successor_cleanup", R"({"args":{"captureRequestId":"c","sessionId":"s","epoch":3}})"),
              R"(ok {"kind":"retired","captureRequestId":"c","sessionId":"s","epoch":3})");
    // The outer `event` is the command's argument and the inner one a field of it, so the error
    // names both.
    EXPECT_EQ(call("log_system_audio_diagnostic", R"({"event":{"status":"none"}})"),
              "error invalid args `event` for command `log_system_audio_diagnostic`: missing field `event`");
    EXPECT_EQ(call("log_system_audio_diagnostic", R"({"event":{"event":"start_invoke_error","captureRequestId":"c"}})"),
              "ok null");
    // All four fields are well formed, so the two errors below come from finding no such terminal
    // and not from decoding.
    const char* four = R"({"captureRequestId":"c","epoch":1,"terminalId":"terminal:c:1","sessionId":"s"})";
    EXPECT_EQ(call("ack_terminal", four), "error terminal acknowledgement did not match");
    EXPECT_EQ(call("retire_terminal", four), "error terminal retirement did not match");
    EXPECT_EQ(call("retire_invalid_terminal_delivery", R"({"captureRequestId":"c","sessionId":"s"})"), "ok null");
}

}  // namespace
