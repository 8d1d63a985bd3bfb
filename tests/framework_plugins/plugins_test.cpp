// The opener, settings store, updater and process plug-ins, called as the
// framework calls them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "framework/access.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/testing.hpp"
#include "support/temp_dir.hpp"
#include "framework_plugins/call.hpp"

using namespace tv::framework;
using namespace tv::framework::plugins;
using tv::platform::json;
using tv::test::call_plugin;
using tv::test::ScopedEnv;
using tv::test::TempDir;

namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Started {
    PluginPtr plugin;
    AccessRules rules = application_access_rules();
    tv::framework::testing::ThreadRuntime runtime;
    std::function<void(const std::string&)> url_opener;
    std::vector<int> exits;

    explicit Started(PluginPtr p) : plugin(std::move(p)) {
        PluginContext ctx;
        ctx.access = &rules;
        ctx.runtime = &runtime;
        ctx.url_opener = &url_opener;
        ctx.exit = [this](int code) { exits.push_back(code); };
        plugin->setup(ctx);
    }
    tv::test::Answer call(const std::string& cmd, const json& args = json::object()) {
        return call_plugin(*plugin, cmd, args.dump());
    }
};

// A stand-in URL opener that records each argument it gets, NUL-terminated.
struct OpenerStandIn {
    TempDir dir{"tv-opener"};
    std::filesystem::path log = dir / "args";
    std::filesystem::path program = dir / "opener";
    ScopedEnv env{kUrlOpenerVariable, program.c_str()};
    ScopedEnv out{"TV_OPENER_LOG", log.c_str()};
    OpenerStandIn() {
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> \"$TV_OPENER_LOG\"\n"
                                  "printf '\\n' >> \"$TV_OPENER_LOG\"\n";
        chmod(program.c_str(), 0700);
    }
    // One line per run of the opener, each holding its arguments.
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> out;
        std::istringstream in(read_file(log));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> args;
            size_t s = 0;
            for (size_t e; (e = line.find('\0', s)) != std::string::npos; s = e + 1) args.push_back(line.substr(s, e - s));
            out.push_back(args);
        }
        return out;
    }
};

}  // namespace

TEST(Opener, AllowedUrlsReachTheOpenerAsOneArgument) {
    OpenerStandIn opener;
    Started s(make_opener_plugin());
    const std::vector<std::string> urls = {
        "https://example.com/path?a=1&b=2#frag",
        "mailto:tutor@example.com?subject=Hello%20there",
        "tel:+15551234567",
        "http://127.0.0.1:8080/x",
        "https://example.com/;echo pwned;$(touch /tmp/tv-pwned)`id` 'q' \"d\" |x",
    };
    for (const auto& u : urls) {
        auto a = s.call("open_url", {{"url", u}});
        ASSERT_TRUE(a.answered) << u;
        EXPECT_TRUE(a.ok) << u << ": " << a.error;
    }
    auto runs = opener.runs();
    ASSERT_EQ(runs.size(), urls.size());
    for (size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(runs[i], std::vector<std::string>{urls[i]});
    EXPECT_FALSE(std::filesystem::exists("/tmp/tv-pwned"));
}

TEST(Opener, RefusedUrlsNeverReachTheOpener) {
    OpenerStandIn opener;
    Started s(make_opener_plugin());
    struct Case {
        json args;
        const char* error_part;
    } cases[] = {
        {{{"url", "file:///etc/passwd"}}, "not allowed to open url"},
        {{{"url", "javascript:alert(1)"}}, "not allowed to open url"},
        {{{"url", "FILE:///etc/passwd"}}, "not allowed to open url"},
        {{{"url", "/etc/passwd"}}, "not allowed to open url"},
        {{{"url", "-a https://x"}}, "not allowed to open url"},
        {{{"url", "https://x/\nsecond line"}}, "control characters"},
        {{{"url", "https://example.com"}, {"with", "firefox"}}, "chosen program"},
        {json::object(), "missing required key url"},
    };
    for (const auto& c : cases) {
        auto a = s.call("open_url", c.args);
        ASSERT_TRUE(a.answered);
        EXPECT_FALSE(a.ok) << c.args.dump();
        EXPECT_NE(a.error.find(c.error_part), std::string::npos) << a.error;
    }
    // The page's requests for new windows take the same road and scope.
    s.url_opener("file:///etc/passwd");
    EXPECT_TRUE(opener.runs().empty());
    EXPECT_FALSE(s.call("open_path", {{"path", "/"}}).taken);
}

TEST(Opener, RevealRefusesPathsThatAreNotThere) {
    Started s(make_opener_plugin());
    struct Case {
        json args;
        const char* error;
    } cases[] = {
        {{{"paths", {"relative/file"}}}, "cannot reveal relative/file: not the absolute path of an existing file"},
        {{{"paths", {"/nonexistent/tv-file"}}}, "cannot reveal /nonexistent/tv-file: not the absolute path of an existing file"},
        {{{"path", "/nonexistent/tv-file"}}, "cannot reveal /nonexistent/tv-file: not the absolute path of an existing file"},
        {{{"paths", json::array()}}, "invalid args `paths` for command `plugin:opener|reveal_item_in_dir`: no path given"},
    };
    for (const auto& c : cases) EXPECT_EQ(s.call("reveal_item_in_dir", c.args).error, c.error) << c.args.dump();
}

TEST(Opener, AFailingOpenerIsAnError) {
    TempDir dir;
    ScopedEnv env(kUrlOpenerVariable, (dir / "no-such-opener").c_str());
    Started s(make_opener_plugin());
    auto a = s.call("open_url", {{"url", "https://example.com"}});
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find("Failed to open url"), std::string::npos) << a.error;

    ScopedEnv fails(kUrlOpenerVariable, "false");
    Started s2(make_opener_plugin());
    a = s2.call("open_url", {{"url", "https://example.com"}});
    EXPECT_EQ(a.error, "Failed to open url: false exited with status 1");
}

namespace {
struct StoreEnv {
    TempDir home{"tv-store"};
    ScopedEnv data{"XDG_DATA_HOME", (home / "data").c_str()};
    std::filesystem::path file(const std::string& name) const {
        return home.path() / "data" / "com.tollivance.recorder" / name;
    }
};
const json kOpen = {{"path", "session-defaults.json"},
                    {"options", {{"defaults", json::object()}, {"autoSave", true}}}};
}  // namespace

TEST(Store, ValuesSurviveARestartAndEveryOperationAnswers) {
    StoreEnv env;
    {
        Started s(make_store_plugin());
        auto rid = s.call("load", kOpen);
        ASSERT_TRUE(rid.ok) << rid.error;
        // Opening the same file again gives the same store.
        EXPECT_EQ(s.call("load", kOpen).value, rid.value);
        EXPECT_EQ(s.call("get_store", {{"path", "session-defaults.json"}}).value, rid.value);
        EXPECT_EQ(s.call("get_store", {{"path", "other.json"}}).value, json(nullptr));
        const json r = rid.value;
        EXPECT_EQ(s.call("get", {{"rid", r}, {"key", "themeMode"}}).value, json::array({nullptr, false}));
        ASSERT_TRUE(s.call("set", {{"rid", r}, {"key", "themeMode"}, {"value", "dark"}}).ok);
        ASSERT_TRUE(s.call("set", {{"rid", r}, {"key", "ribbonY"}, {"value", 120.5}}).ok);
        ASSERT_TRUE(s.call("set", {{"rid", r}, {"key", "gone"}, {"value", nullptr}}).ok);
        EXPECT_EQ(s.call("get", {{"rid", r}, {"key", "gone"}}).value, json::array({nullptr, true}));
        EXPECT_EQ(s.call("delete", {{"rid", r}, {"key", "gone"}}).value, json(true));
        EXPECT_EQ(s.call("delete", {{"rid", r}, {"key", "gone"}}).value, json(false));
        EXPECT_EQ(s.call("has", {{"rid", r}, {"key", "themeMode"}}).value, json(true));
        EXPECT_EQ(s.call("length", {{"rid", r}}).value, json(2));
        EXPECT_EQ(s.call("keys", {{"rid", r}}).value, json::parse(R"(["ribbonY","themeMode"])"));
        EXPECT_EQ(s.call("values", {{"rid", r}}).value, json::parse(R"([120.5,"dark"])"));
        EXPECT_EQ(s.call("entries", {{"rid", r}}).value, json::parse(R"([["ribbonY",120.5],["themeMode","dark"]])"));
        auto bad = s.call("get", {{"rid", 999}, {"key", "x"}});
        EXPECT_EQ(bad.error, "resource id 999 is invalid");
    }
    EXPECT_EQ(json::parse(read_file(env.file("session-defaults.json"))),
              json::parse(R"({"ribbonY":120.5,"themeMode":"dark"})"));
    Started again(make_store_plugin());
    auto rid = again.call("load", kOpen).value;
    EXPECT_EQ(again.call("get", {{"rid", rid}, {"key", "themeMode"}}).value, json::array({"dark", true}));
}

TEST(Store, DefaultsResetClearReloadAndManualSave) {
    StoreEnv env;
    Started s(make_store_plugin());
    const json r = s.call("load", {{"path", "manual.json"},
                                    {"options", {{"defaults", {{"a", 1}}}, {"autoSave", false}}}})
                       .value;
    EXPECT_EQ(s.call("get", {{"rid", r}, {"key", "a"}}).value, json::array({1, true}));
    ASSERT_TRUE(s.call("set", {{"rid", r}, {"key", "b"}, {"value", 2}}).ok);
    EXPECT_FALSE(std::filesystem::exists(env.file("manual.json")));  // no automatic saving
    ASSERT_TRUE(s.call("save", {{"rid", r}}).ok);
    EXPECT_EQ(json::parse(read_file(env.file("manual.json"))), json::parse(R"({"a":1,"b":2})"));
    ASSERT_TRUE(s.call("reset", {{"rid", r}}).ok);
    EXPECT_EQ(s.call("entries", {{"rid", r}}).value, json::parse(R"([["a",1]])"));
    ASSERT_TRUE(s.call("reload", {{"rid", r}}).ok);
    EXPECT_EQ(s.call("length", {{"rid", r}}).value, json(2));
    ASSERT_TRUE(s.call("clear", {{"rid", r}}).ok);
    EXPECT_EQ(s.call("length", {{"rid", r}}).value, json(0));
    // A file changed behind the store's back comes in on reload, over the defaults.
    std::ofstream(env.file("manual.json")) << R"({"c":3})";
    ASSERT_TRUE(s.call("reload", {{"rid", r}}).ok);
    EXPECT_EQ(s.call("keys", {{"rid", r}}).value, json::parse(R"(["a","c"])"));
    ASSERT_TRUE(s.call("reload", {{"rid", r}, {"ignoreDefaults", true}}).ok);
    EXPECT_EQ(s.call("keys", {{"rid", r}}).value, json::parse(R"(["c"])"));
}

TEST(Store, NamesThatLeaveTheFolderAndBadFilesAreRefused) {
    StoreEnv env;
    Started s(make_store_plugin());
    for (const char* name : {"../escape.json", "..", ".", "/tmp/x.json", "sub/x.json", "", ".hidden",
                             "a\\b.json", "x.json\n"}) {
        auto a = s.call("load", {{"path", name}});
        ASSERT_TRUE(a.answered);
        EXPECT_FALSE(a.ok) << name;
        EXPECT_NE(a.error.find("is not allowed"), std::string::npos) << a.error;
    }
    EXPECT_FALSE(std::filesystem::exists(env.home.path() / "data" / "escape.json"));
    std::filesystem::create_directories(env.file(""));
    std::ofstream(env.file("broken.json")) << "{ not json";
    auto a = s.call("load", {{"path", "broken.json"}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find("does not hold a JSON object"), std::string::npos) << a.error;
    EXPECT_EQ(read_file(env.file("broken.json")), "{ not json");  // left as it was
}

TEST(Store, ACrashDuringAWriteLeavesTheOldFileWhole) {
    StoreEnv env;
    {
        Started s(make_store_plugin());
        auto r = s.call("load", kOpen).value;
        ASSERT_TRUE(s.call("set", {{"rid", r}, {"key", "v"}, {"value", "old"}}).ok);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writes large versions for ever, each one a single value of one letter.
        Started s(make_store_plugin());
        auto r = s.call("load", kOpen).value;
        for (int i = 0;; ++i) s.call("set", {{"rid", r}, {"key", "v"}, {"value", std::string(8 << 20, char('a' + i % 26))}});
    }
    // Kill the writer while a temporary file exists: in the middle of a write.
    const auto dir = env.file("");
    bool seen = false;
    for (int i = 0; i < 200000 && !seen; ++i) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().filename().string().starts_with(".session-defaults.json.tmp-")) seen = true;
        if (!seen) usleep(200);
    }
    kill(child, SIGKILL);
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_TRUE(seen) << "the writer never started a write";
    const json j = json::parse(read_file(env.file("session-defaults.json")));
    ASSERT_TRUE(j.contains("v"));
    const std::string v = j["v"].get<std::string>();
    EXPECT_TRUE(v == "old" || (v.size() == (8u << 20) && v.find_first_not_of(v[0]) == std::string::npos));
    // The next load clears the interrupted write's leftovers and reads the file.
    Started s(make_store_plugin());
    EXPECT_TRUE(s.call("load", kOpen).ok);
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".session-defaults.json.tmp-"));
}

TEST(Updater, EveryCommandSaysUpdatesAreNotAvailable) {
    Started s(make_updater_plugin());
    for (const char* c : {"check", "download", "install", "download_and_install"}) {
        auto a = s.call(c);
        ASSERT_TRUE(a.answered) << c;
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, kUpdatesUnavailable);
    }
    EXPECT_FALSE(s.call("check_for_everything").taken);
}

TEST(Process, ExitEndsWithTheCodeAndRefusesBadCodes) {
    Started s(make_process_plugin());
    EXPECT_TRUE(s.call("exit", {{"code", 3}}).ok);
    EXPECT_TRUE(s.call("exit").ok);
    EXPECT_EQ(s.exits, (std::vector<int>{3, 0}));
    for (const json& bad : {json(1.5), json("3"), json(1e12)}) {
        auto a = s.call("exit", {{"code", bad}});
        EXPECT_FALSE(a.ok) << bad.dump();
    }
    EXPECT_EQ(s.exits.size(), 2u);
}

// The probe restarts itself through the process plug-in once; each run appends
// its process id to the log, and the second run also notes whether the first is
// still alive.
TEST(Process, RestartStartsANewProcessAndTheOldOneEnds) {
    TempDir dir;
    const auto log = dir / "runs";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(TV_RESTART_PROBE, TV_RESTART_PROBE, log.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::string text;
    for (int i = 0; i < 3000; ++i) {  // the relaunched probe writes "<pid> <first pid> gone" and ends
        text = read_file(log);
        if (text.find("gone") != std::string::npos || text.find("alive") != std::string::npos) break;
        usleep(10000);
    }
    std::istringstream in(text);
    long first = 0, second = 0, seen_first = 0;
    std::string verdict;
    in >> first >> second >> seen_first >> verdict;
    EXPECT_EQ(first, long(child));
    EXPECT_NE(second, first);
    EXPECT_EQ(seen_first, first);
    EXPECT_EQ(verdict, "gone");
}
