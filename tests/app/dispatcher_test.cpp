/*
 * Checks the command table and the dispatcher built on it: names and kinds, routing, argument
 * errors, optional keys, outcomes and binding rules. A Fixture joins a Dispatcher to a held
 * runtime, whose tasks wait for run_pending, so a test can look at the state between the dispatch
 * and the task. The resolver of each invocation writes into an Answer, while the handlers of
 * bind_all record their calls in Seen. Both lock, because async handlers run on another thread
 * than the test.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "framework/testing.hpp"
#include "support/dispatch_call.hpp"
#include "support/report_endpoint.hpp"

namespace {

using tv::app::ArgKind;
using tv::app::CommandCall;
using tv::app::CommandKind;
using tv::app::CommandResult;
using tv::app::Dispatcher;
using tv::framework::Invocation;
using tv::framework::Resolver;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The answer of one invocation.
struct Answer {
    // Guards the three fields below. Tests read ok and text without it, but after answered() has
    // returned true: taking the lock there orders those reads after the writes in set().
    std::mutex mu;
    bool done = false;
    bool ok = false;
    std::string text;

    void set(bool o, std::string t) {
        std::lock_guard lk(mu);
        done = true;
        ok = o;
        text = std::move(t);
    }
    bool answered() {
        std::lock_guard lk(mu);
        return done;
    }
};

// What a handler saw.
struct Seen {
    // The three lists grow together under this lock, so index i is the same call in each of them.
    std::mutex mu;
    std::vector<std::string> names;
    std::vector<std::thread::id> threads;
    // Copies, so a test can read the arguments after the handler has returned.
    std::vector<CommandCall> calls;
    void add(const CommandCall& c) {
        std::lock_guard lk(mu);
        names.push_back(c.name);
        threads.push_back(std::this_thread::get_id());
        calls.push_back(c);
    }
    size_t count() {
        std::lock_guard lk(mu);
        return names.size();
    }
};

// Everything one dispatch needs. The invocation points into these members and the handlers of
// bind_all hold `this`, so a Fixture must stay in place and outlive its tasks. The dispatcher is
// declared last and is therefore destroyed first, before the Seen that its handlers write to.
struct Fixture {
    tv::test::HeldRuntime runtime;
    tv::framework::testing::RecordingApp app;
    tv::framework::StateRegistry states;
    Seen seen;
    Dispatcher dispatcher;

    // Binds every command of the table to a handler that records the call and answers its name.
    void bind_all() {
        // Works once per fixture, and not beside a handler bound by hand for a table command: a
        // second bind of the same name throws, as CommandOutcomes checks.
        for (const auto& entry : tv::app::command_table()) {
            dispatcher.bind(entry.name, [this](CommandCall& c) -> CommandResult {
                seen.add(c);
                // The name goes back as a JSON string, so the answer's text has quotes around it.
                return ordered_json(c.name);
            });
        }
    }

    // Dispatches and answers whether the dispatcher took the command.
    bool call(const std::string& name, json args, const std::shared_ptr<Answer>& answer) {
        Invocation inv;
        inv.name = name;
        // As the page sends it: JSON text, parsed.
        inv.args_text = args.dump();
        // The round trip changes number types: the 7 of valid_value starts as a signed integer,
        // and parsing its text makes it an unsigned one. Passing `args` straight on would test a
        // value that the page cannot send.
        inv.args = json::parse(inv.args_text);
        inv.window_label = "main";
        // The callback shares ownership of the answer, so it stays valid for an async task that
        // finishes after this function has returned.
        inv.resolver = Resolver(name, [answer](bool ok, std::string text) { answer->set(ok, std::move(text)); });
        inv.app = &app;
        inv.runtime = &runtime;
        inv.states = &states;
        inv.make_channel = [](uint32_t id) { return std::make_shared<tv::framework::testing::RecordingChannel>(id); };
        bool took = dispatcher.handler()(inv);
        // A command that is not taken is left for the framework to answer, so an answer given here
        // as well would be a second one.
        if (!took) {
            EXPECT_FALSE(answer->answered()) << "the dispatcher answered a command it did not take";
        }
        return took;
    }

    // Dispatches, runs the task of an async command, and answers what the page got.
    std::shared_ptr<Answer> answer_of(const std::string& name, json args) {
        auto a = std::make_shared<Answer>();
        EXPECT_TRUE(call(name, std::move(args), a)) << name;
        // A sync command has answered by now and left nothing pending; for an async one this runs
        // the task that answers.
        runtime.run_pending();
        EXPECT_TRUE(a->answered()) << name;
        return a;
    }
};

// One value that the dispatcher accepts for each kind. A choice argument needs at least one entry
// in its list, because the first one is used. The null at the end is for a kind without a case.
json valid_value(const tv::app::ArgEntry& a) {
    switch (a.kind) {
        case ArgKind::Text: return "s";
        case ArgKind::Number: return 1.5;
        case ArgKind::Unsigned: return 7;
        case ArgKind::Boolean: return true;
        case ArgKind::Texts: return json::array({"mic", "tab"});
        case ArgKind::Json: return json{{"k", 1}};
        // One record serves every command that takes one: the dispatcher hands a record over
        // whole, and the recording handlers do not look at its fields.
        case ArgKind::Record: return json{{"captureRequestId", "c"}};
        // Channels travel as text, a fixed prefix followed by the channel's number.
        case ArgKind::Channel: return "__CHANNEL__:5";
        case ArgKind::Choice: return a.choices.front();
    }
    return nullptr;
}

// Fills in the optional keys too, so a routing test passes every argument that the table lists.
json valid_args(const tv::app::CommandEntry& entry) {
    json args = json::object();
    for (const auto& a : entry.args) args[std::string(a.key)] = valid_value(a);
    return args;
}

// An empty `desc` leaves the text ending in ": ", as in "invalid args `epoch` for command
// `stop_mic_capture`: ". ArgumentErrors takes that ending as a sign to compare the start alone.
std::string arg_error(const std::string& key, const std::string& cmd, const std::string& desc) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + desc;
}

TEST(CommandTable, NamesAndKinds) {
    // The sync commands; a table entry whose name is not here has to be async. A new sync command
    // must be added to this set, and any new command changes the two counts below.
    const std::set<std::string> sync = {"write_ribbon_entry_trace",
                                        "open_mic_settings",
                                        "select_mic_device",
                                        "list_mic_devices",
                                        "disarm_session_limit",
                                        "get_session_limit_state",
                                        "arm_session_limit",
                                        "restart_app",
                                        "open_screen_recording_settings",
                                        "log_system_audio_diagnostic",
                                        "reconcile_successor_cleanup",
                                        "retire_invalid_terminal_delivery",
                                        "retire_terminal",
                                        "ack_terminal"};
    auto table = tv::app::command_table();
    ASSERT_EQ(table.size(), 43u);
    std::set<std::string> names;
    for (const auto& entry : table) {
        names.insert(std::string(entry.name));
        // Compares two truths, so it fails both for a listed command that is async and for an
        // unlisted one that is sync.
        EXPECT_EQ(entry.kind == CommandKind::Sync, sync.contains(std::string(entry.name))) << entry.name;
    }
    // Set entries are unique, so a name that stands twice in the table would leave fewer than 43
    // here.
    EXPECT_EQ(names.size(), 43u);
}

// Every command reaches its handler: a sync one before dispatch returns, on the
// calling thread; an async one from a runtime task.
TEST(Dispatcher, RoutesEveryCommandWithItsKind) {
    Fixture f;
    f.bind_all();
    for (const auto& entry : tv::app::command_table()) {
        SCOPED_TRACE(std::string(entry.name));
        // The fixture is shared by the whole loop, so the calls of earlier commands are still in
        // the lists; the check below expects exactly one more.
        const size_t before = f.seen.count();
        auto a = std::make_shared<Answer>();
        ASSERT_TRUE(f.call(std::string(entry.name), valid_args(entry), a));
        // Sync: answered before dispatch returned. Async: only its task answers.
        const bool sync = entry.kind == CommandKind::Sync;
        EXPECT_EQ(a->answered(), sync);
        // The held task is what separates the kinds: an async command leaves one waiting, a sync
        // one leaves none.
        EXPECT_EQ(f.runtime.pending(), sync ? 0u : 1u);
        f.runtime.run_pending();
        ASSERT_TRUE(a->answered());
        EXPECT_TRUE(a->ok) << a->text;
        EXPECT_EQ(a->text, "\"" + std::string(entry.name) + "\"");
        // Held to the end of this round because the lists are read directly. Calling
        // f.seen.count() below this point would lock the same mutex twice on one thread.
        std::lock_guard lk(f.seen.mu);
        ASSERT_EQ(f.seen.names.size(), before + 1);
        EXPECT_EQ(f.seen.names.back(), entry.name);
        // For an async command the two sides are both false, which means that the handler ran on a
        // thread other than the test's.
        EXPECT_EQ(f.seen.threads.back() == std::this_thread::get_id(), entry.kind == CommandKind::Sync);
        const CommandCall& c = f.seen.calls.back();
        EXPECT_EQ(c.app, &f.app);
        EXPECT_EQ(c.window_label, "main");
        for (const auto& arg : entry.args) {
            // The argument was sent as text; the handler must be able to get a channel object for
            // it under the same key.
            if (arg.kind == ArgKind::Channel) {
                EXPECT_NE(c.channel(arg.key), nullptr) << arg.key;
            }
        }
    }
}

// Names are matched exactly: a change of letter case, a trailing space, an empty name or a
// plugin's own command is refused. All commands are bound here, so a refusal cannot come from a
// missing handler.
TEST(Dispatcher, UnknownNamesAreLeftToTheFramework) {
    Fixture f;
    f.bind_all();
    for (const char* name :
         {"no_such_command", "Stop_Mic_Capture", "ARM_SESSION_LIMIT", "start_auth ", "", "plugin:event|listen"}) {
        auto a = std::make_shared<Answer>();
        EXPECT_FALSE(f.call(name, json::object(), a)) << name;
    }
    EXPECT_EQ(f.seen.count(), 0u);
}

// Argument errors are answered (from the task for async commands) and the handler never runs.
TEST(Dispatcher, ArgumentErrors) {
    Fixture f;
    f.bind_all();
    struct Case {
        const char* command;
        json args;
        std::string error;  // exact text, or a prefix when it ends with ": "
    } cases[] = {
        {"start_mic_capture",
         {{"onLevel", "__CHANNEL__:1"}},
         arg_error("sessionId", "start_mic_capture", "command start_mic_capture missing required key sessionId")},
        {"stop_mic_capture", {{"sessionId", "s"}, {"epoch", -1}}, arg_error("epoch", "stop_mic_capture", "")},
        {"stop_mic_capture", {{"sessionId", "s"}, {"epoch", "7"}}, arg_error("epoch", "stop_mic_capture", "")},
        {"stop_mic_capture", {{"sessionId", "s"}, {"epoch", 1.5}}, arg_error("epoch", "stop_mic_capture", "")},
        {"arm_session_limit", {{"sessionId", 5}}, arg_error("sessionId", "arm_session_limit", "")},
        {"disarm_session_limit",
         {{"sessionId", "s"}, {"generation", nullptr}},
         arg_error("generation", "disarm_session_limit", "")},
        // The first failing key in table order is the one answered.
        {"set_mic_capture_muted",
         {{"epoch", "x"}, {"muted", "y"}},
         arg_error("sessionId", "set_mic_capture_muted",
                   "command set_mic_capture_muted missing required key sessionId")},
        {"set_mic_capture_muted",
         {{"sessionId", "s"}, {"epoch", "x"}, {"muted", "y"}},
         arg_error("epoch", "set_mic_capture_muted", "")},
        // Records are read from under "args", never from the top level.
        {"stop_capture",
         {{"captureRequestId", "c"}, {"epoch", 1}},
         arg_error("args", "stop_capture", "command stop_capture missing required key args")},
        {"reconcile_successor_cleanup",
         {{"captureRequestId", "c"}, {"sessionId", "s"}, {"epoch", 1}},
         arg_error("args", "reconcile_successor_cleanup",
                   "command reconcile_successor_cleanup missing required key args")},
        {"start_capture",
         {{"captureRequestId", "c"}, {"sessionId", "s"}, {"onLevel", "__CHANNEL__:1"}, {"onTruth", 3}},
         arg_error("onTruth", "start_capture", "")},
        {"set_pill_backplate",
         {{"enabled", true}, {"edge", "top"}},
         arg_error("edge", "set_pill_backplate", "unknown variant `top`, expected `left` or `right`")},
        {"create_session",
         {{"sessionId", "s"}, {"startedAt", "t"}, {"targetLanguage", "en"}, {"participatingStreams", {"mic", 2}}},
         arg_error("participatingStreams", "create_session", "")},
    };
    // The cases share one fixture, which lets the single count after the loop show that no handler
    // ran for any of them.
    for (const auto& c : cases) {
        auto early = std::make_shared<Answer>();
        ASSERT_TRUE(f.call(c.command, c.args, early));
        // find_command's result is used without a check, so each case must name a command of the
        // table.
        const bool sync = tv::app::find_command(c.command)->kind == CommandKind::Sync;
        EXPECT_EQ(early->answered(), sync) << c.command << ": an async command answers from its task";
        f.runtime.run_pending();
        auto a = early;
        ASSERT_TRUE(a->answered());
        EXPECT_FALSE(a->ok) << c.command;
        // Prefix cases also ask for more text than the prefix, so an error with an empty
        // description fails. This leaves the wording of type errors open while the key and the
        // command are fixed.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(a->text.starts_with(c.error) && a->text.size() > c.error.size()) << a->text;
        } else {
            EXPECT_EQ(a->text, c.error);
        }
    }
    EXPECT_EQ(f.seen.count(), 0u);
}

// Optional keys: missing and null read alike; records arrive whole under their key.
TEST(Dispatcher, OptionalAndRecordArguments) {
    Fixture f;
    f.bind_all();
    const json cases[] = {
        {{"sessionId", "s"}},
        {{"sessionId", "s"}, {"epoch", nullptr}},
        {{"sessionId", "s"}, {"epoch", 9}},
    };
    for (const auto& args : cases) {
        auto a = f.answer_of("stop_mic_capture", args);
        EXPECT_TRUE(a->ok) << a->text;
    }
    auto r1 = f.answer_of("stop_capture", {{"args", {{"captureRequestId", "c"}, {"epoch", 3}}}});
    // A record may also come as an array; the dispatcher passes it on without turning it into an
    // object.
    auto r2 = f.answer_of("reconcile_successor_cleanup", {{"args", json::array({"c", "s", 4})}});
    EXPECT_TRUE(r1->ok && r2->ok);
    std::lock_guard lk(f.seen.mu);
    // Three calls from the loop and two with records, in the order of dispatch: indexes 0 to 2 are
    // the loop's, 3 and 4 the records'.
    ASSERT_EQ(f.seen.calls.size(), 5u);
    EXPECT_FALSE(f.seen.calls[0].has("epoch"));
    // The key was sent with null, yet the handler sees it as absent, just as in call 0 where it
    // was left out.
    EXPECT_FALSE(f.seen.calls[1].has("epoch"));
    EXPECT_EQ(f.seen.calls[2].opt_unsigned_int("epoch"), 9u);
    // The extra parentheses are needed: the commas inside the braces would otherwise split the
    // macro's arguments.
    EXPECT_EQ(f.seen.calls[3].value("args"), (json{{"captureRequestId", "c"}, {"epoch", 3}}));
    EXPECT_EQ(f.seen.calls[4].value("args"), json::array({"c", "s", 4}));
}

// A handler that throws answers its error and reaches error reporting once,
// scrubbed, whether it ran at once (sync) or as a task (async).
TEST(Dispatcher, ThrowingHandlerReachesErrorReporting) {
    // The first command is sync and the second async, so both ways of running a handler are
    // covered.
    for (const char* command : {"list_mic_devices", "get_api_base"}) {
        SCOPED_TRACE(command);
        // A new fixture for each command, with nothing bound but the throwing handler.
        Fixture f;
        f.dispatcher.bind(command,
                          [](CommandCall&) -> CommandResult { throw std::runtime_error(tv::test::kSecretText); });
        std::shared_ptr<Answer> a;
        // The whole round, including the async task, runs inside the lambda, so a report made by
        // the task is collected too. The answer goes out through `a` for the checks below.
        auto reports =
            tv::test::reports_of([&] { a = f.answer_of(command, valid_args(*tv::app::find_command(command))); });
        EXPECT_FALSE(a->ok);
        ASSERT_EQ(reports.size(), 1u);
        tv::test::expect_caught_failure_report(reports[0], std::string("command ") + command, tv::test::kSecretPart);
    }
}

// The ways a command can end. An error returned by the handler is answered as it stands, while an
// exception's text gets "Command <name> failed: " in front. A null result is a success with the
// text "null". The last two cases, one async and one sync, have no handler: the dispatcher still
// takes them and answers that they are not built.
TEST(Dispatcher, CommandOutcomes) {
    Fixture f;
    f.dispatcher.bind("list_mic_devices", [](CommandCall&) -> CommandResult { return std::unexpected("no devices"); });
    f.dispatcher.bind("get_api_base", [](CommandCall&) -> CommandResult { throw std::runtime_error("boom"); });
    f.dispatcher.bind("sign_out", [](CommandCall&) -> CommandResult { return ordered_json(nullptr); });
    struct Case {
        const char* command;
        bool ok;
        std::string text;
    } cases[] = {
        {"list_mic_devices", false, "no devices"},
        {"get_api_base", false, "Command get_api_base failed: boom"},
        {"sign_out", true, "null"},
        {"check_auth_status", false, tv::app::not_built_message("check_auth_status")},
        {"disarm_session_limit", false, tv::app::not_built_message("disarm_session_limit")},
    };
    for (const auto& c : cases) {
        json args = valid_args(*tv::app::find_command(c.command));
        auto a = f.answer_of(c.command, args);
        EXPECT_EQ(a->ok, c.ok) << c.command;
        EXPECT_EQ(a->text, c.text) << c.command;
    }
    // Binding is strict: sign_out already has a handler from above, and the other name is not in
    // the table. Both throw at the bind itself, so these handlers do not run.
    EXPECT_THROW(f.dispatcher.bind("sign_out", [](CommandCall&) -> CommandResult { return {}; }), std::logic_error);
    EXPECT_THROW(f.dispatcher.bind("not_in_table", [](CommandCall&) -> CommandResult { return {}; }), std::logic_error);
}

}  // namespace
