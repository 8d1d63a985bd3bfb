// The opener, settings store, updater and process plug-ins, called as the
// framework calls them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include "dev_service.hpp"
#include "framework/access.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/testing.hpp"
#include "framework_plugins/call.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"
#include "update_signing.hpp"

using namespace tv::framework;
using namespace tv::framework::plugins;
using tv::platform::json;
using tv::test::call_plugin;
using tv::test::ScopedEnv;
using tv::test::TempDir;

namespace {

// A file that is missing or cannot be opened gives an empty string and no error. The callers that
// poll a log another process has yet to create, and the runs() of an opener that was not started,
// depend on this.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Holds a plug-in together with everything its context points to. The context itself is gone when
// the constructor ends, but the plug-in was handed the addresses of rules, runtime and url_opener,
// so an object must stay where it was built. Members are destroyed in reverse order, the plug-in
// last.
struct Started {
    PluginPtr plugin;
    AccessRules rules = application_access_rules();
    tv::framework::testing::ThreadRuntime runtime;
    std::function<void(const std::string&)> url_opener;
    // Codes passed to the context's exit, in order. They are recorded here, so a plug-in that asks
    // to exit does not end the test program.
    std::vector<int> exits;

    // Settings default to JSON null and the version to empty text, which is enough for the
    // plug-ins whose tests pass neither; the updater tests give both.
    explicit Started(PluginPtr p, json settings = nullptr, std::string version = {}) : plugin(std::move(p)) {
        PluginContext ctx;
        ctx.settings = std::move(settings);
        ctx.version = std::move(version);
        ctx.access = &rules;
        ctx.runtime = &runtime;
        ctx.url_opener = &url_opener;
        // The lambda keeps `this`, a further reason not to move or copy a Started after it is
        // built.
        ctx.exit = [this](int code) { exits.push_back(code); };
        plugin->setup(ctx);
    }
    // Passes the arguments as text, which call_plugin parses again, and blocks until the answer
    // comes or its 20 second limit ends. A command the plug-in does not know comes back with taken
    // false, and an answer that never came with answered false; ok is false in both cases.
    tv::test::Answer call(const std::string& cmd, const json& args = json::object()) {
        return call_plugin(*plugin, cmd, args.dump());
    }
};

// A stand-in URL opener that records each argument it gets, NUL-terminated.
struct OpenerStandIn {
    // The order of these members matters: log and program are built from dir, and the two
    // variables from log and program. On destruction the variables go first and the folder last.
    TempDir dir{"tv-opener"};
    std::filesystem::path log = dir / "args";
    std::filesystem::path program = dir / "opener";
    ScopedEnv env{kUrlOpenerVariable, program.c_str()};
    ScopedEnv out{"TV_OPENER_LOG", log.c_str()};
    OpenerStandIn() {
        // Each run appends its arguments, each closed by a NUL, and then one newline. Two
        // arguments a and b give a, NUL, b, NUL, newline. The quoted "$@" and the %s format keep
        // blanks and percent signs inside an argument as they are.
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> \"$TV_OPENER_LOG\"\n"
                                  "printf '\\n' >> \"$TV_OPENER_LOG\"\n";
        // The stream above is a temporary, closed at the end of its statement, so the script is
        // completely written before it can be started. A new file has no execute bit, and without
        // this call the opener could not be run.
        chmod(program.c_str(), 0700);
    }
    // One line per run of the opener, each holding its arguments.
    std::vector<std::vector<std::string>> runs() const {
        // Turns the log back into argument lists. No log yet means no runs. A run without
        // arguments still gives an empty list, because the script ends every run with a newline.
        std::vector<std::vector<std::string>> out;
        std::istringstream in(read_file(log));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> args;
            size_t s = 0;
            // Each pass takes the text from s up to the next NUL and moves s just behind it. Text
            // after the last NUL would be dropped, but the script leaves none.
            for (size_t e; (e = line.find('\0', s)) != std::string::npos; s = e + 1)
                args.push_back(line.substr(s, e - s));
            out.push_back(args);
        }
        return out;
    }
};

}  // namespace

// The last address is full of shell syntax. Handed to a shell it would be split or would create a
// file in /tmp; as a single argument it arrives unchanged.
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
    // Must stop the test on a mismatch, since the loop below indexes runs by the position of the
    // address.
    ASSERT_EQ(runs.size(), urls.size());
    // Compares with a list of exactly one element, so an address split at a blank or a semicolon
    // fails even if its pieces add up to the same text.
    for (size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(runs[i], std::vector<std::string>{urls[i]});
    EXPECT_FALSE(std::filesystem::exists("/tmp/tv-pwned"));
}

// The cases cover a scheme outside the scope in either letter case, a plain path, text that starts
// like an option, a control character, a chosen program and a missing key. Each must be answered
// with an error instead of being left untaken.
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
    // The script creates the log on its first run, so an empty list here covers all the calls
    // above, the one through url_opener included.
    EXPECT_TRUE(opener.runs().empty());
    // An unknown command is not an error answer: handle() returns false and leaves it to the
    // caller.
    EXPECT_FALSE(s.call("open_path", {{"path", "/"}}).taken);
}

// The command accepts a list under `paths` or a single `path`. A relative path, a missing file and
// an empty list each have their own exact message.
TEST(Opener, RevealRefusesPathsThatAreNotThere) {
    Started s(make_opener_plugin());
    struct Case {
        json args;
        const char* error;
    } cases[] = {
        {{{"paths", {"relative/file"}}}, "cannot reveal relative/file: not the absolute path of an existing file"},
        {{{"paths", {"/nonexistent/tv-file"}}},
         "cannot reveal /nonexistent/tv-file: not the absolute path of an existing file"},
        {{{"path", "/nonexistent/tv-file"}},
         "cannot reveal /nonexistent/tv-file: not the absolute path of an existing file"},
        {{{"paths", json::array()}},
         "invalid args `paths` for command `plugin:opener|reveal_item_in_dir`: no path given"},
    };
    // Comparing the whole text also catches a call that was not taken or not answered, because its
    // error would be empty.
    for (const auto& c : cases) EXPECT_EQ(s.call("reveal_item_in_dir", c.args).error, c.error) << c.args.dump();
}

// Two ways to fail: the program cannot be started at all, or it starts and ends with a status
// other than zero.
TEST(Opener, AFailingOpenerIsAnError) {
    TempDir dir;
    ScopedEnv env(kUrlOpenerVariable, (dir / "no-such-opener").c_str());
    Started s(make_opener_plugin());
    auto a = s.call("open_url", {{"url", "https://example.com"}});
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find("Failed to open url"), std::string::npos) << a.error;

    // Replaces the first setting until the end of the test. The name has no folder, so it has to
    // be found through the search path, and the standard `false` program ends with status 1.
    ScopedEnv fails(kUrlOpenerVariable, "false");
    // A new plug-in is set up after the variable has changed, so the result does not depend on
    // whether the variable is read at setup or at each call.
    Started s2(make_opener_plugin());
    a = s2.call("open_url", {{"url", "https://example.com"}});
    EXPECT_EQ(a.error, "Failed to open url: false exited with status 1");
}

namespace {
// Sends the store's files below a temporary folder for as long as the object lives, so that tests
// do not touch the user's own settings. It must therefore be created before the plug-in.
struct StoreEnv {
    TempDir home{"tv-store"};
    ScopedEnv data{"XDG_DATA_HOME", (home / "data").c_str()};
    // An empty name gives the folder itself, with a trailing slash; some tests use that to create
    // or list it.
    std::filesystem::path file(const std::string& name) const {
        return home.path() / "data" / "com.tollivance.recorder" / name;
    }
};
// No defaults and automatic saving: what a test sets must reach the file without a call to save.
const json kOpen = {{"path", "session-defaults.json"}, {"options", {{"defaults", json::object()}, {"autoSave", true}}}};
}  // namespace

// Covers one store from opening to a second plug-in that reads the same file, with the exact shape
// of each command's answer.
TEST(Store, ValuesSurviveARestartAndEveryOperationAnswers) {
    StoreEnv env;
    {
        Started s(make_store_plugin());
        auto rid = s.call("load", kOpen);
        ASSERT_TRUE(rid.ok) << rid.error;
        // Opening the same file again gives the same store.
        EXPECT_EQ(s.call("load", kOpen).value, rid.value);
        // get_store finds stores that are already open and answers null for others; it does not
        // open them.
        EXPECT_EQ(s.call("get_store", {{"path", "session-defaults.json"}}).value, rid.value);
        EXPECT_EQ(s.call("get_store", {{"path", "other.json"}}).value, json(nullptr));
        const json r = rid.value;
        // get answers a pair, the value and whether the key exists. The flag is needed because
        // null may be stored: an absent key gives [null, false], a stored null [null, true].
        EXPECT_EQ(s.call("get", {{"rid", r}, {"key", "themeMode"}}).value, json::array({nullptr, false}));
        ASSERT_TRUE(s.call("set", {{"rid", r}, {"key", "themeMode"}, {"value", "dark"}}).ok);
        ASSERT_TRUE(s.call("set", {{"rid", r}, {"key", "ribbonY"}, {"value", 120.5}}).ok);
        ASSERT_TRUE(s.call("set", {{"rid", r}, {"key", "gone"}, {"value", nullptr}}).ok);
        EXPECT_EQ(s.call("get", {{"rid", r}, {"key", "gone"}}).value, json::array({nullptr, true}));
        EXPECT_EQ(s.call("delete", {{"rid", r}, {"key", "gone"}}).value, json(true));
        // The answer tells whether something was removed, so deleting the same key twice is no
        // error.
        EXPECT_EQ(s.call("delete", {{"rid", r}, {"key", "gone"}}).value, json(false));
        EXPECT_EQ(s.call("has", {{"rid", r}, {"key", "themeMode"}}).value, json(true));
        // Three keys were set and `gone` was deleted, which leaves two.
        EXPECT_EQ(s.call("length", {{"rid", r}}).value, json(2));
        // The keys come sorted and not in the order they were set: ribbonY was set after themeMode
        // and is listed first. values and entries follow the same order.
        EXPECT_EQ(s.call("keys", {{"rid", r}}).value, json::parse(R"(["ribbonY","themeMode"])"));
        EXPECT_EQ(s.call("values", {{"rid", r}}).value, json::parse(R"([120.5,"dark"])"));
        EXPECT_EQ(s.call("entries", {{"rid", r}}).value, json::parse(R"([["ribbonY",120.5],["themeMode","dark"]])"));
        auto bad = s.call("get", {{"rid", 999}, {"key", "x"}});
        EXPECT_EQ(bad.error, "resource id 999 is invalid");
    }
    // Read after the first plug-in has been destroyed. Nothing called save, so the content comes
    // from automatic saving.
    EXPECT_EQ(json::parse(read_file(env.file("session-defaults.json"))),
              json::parse(R"({"ribbonY":120.5,"themeMode":"dark"})"));
    Started again(make_store_plugin());
    auto rid = again.call("load", kOpen).value;
    EXPECT_EQ(again.call("get", {{"rid", rid}, {"key", "themeMode"}}).value, json::array({"dark", true}));
}

// Follows one store whose memory and file differ on purpose, which shows for each command which of
// the two it changes.
TEST(Store, DefaultsResetClearReloadAndManualSave) {
    StoreEnv env;
    Started s(make_store_plugin());
    const json r =
        s.call("load", {{"path", "manual.json"}, {"options", {{"defaults", {{"a", 1}}}, {"autoSave", false}}}}).value;
    EXPECT_EQ(s.call("get", {{"rid", r}, {"key", "a"}}).value, json::array({1, true}));
    ASSERT_TRUE(s.call("set", {{"rid", r}, {"key", "b"}, {"value", 2}}).ok);
    EXPECT_FALSE(std::filesystem::exists(env.file("manual.json")));  // no automatic saving
    ASSERT_TRUE(s.call("save", {{"rid", r}}).ok);
    // The default a=1 is written along with the value that was set, although nobody set it.
    EXPECT_EQ(json::parse(read_file(env.file("manual.json"))), json::parse(R"({"a":1,"b":2})"));
    ASSERT_TRUE(s.call("reset", {{"rid", r}}).ok);
    // reset puts the defaults back in memory: b is gone and a is 1 again. The file is untouched,
    // as automatic saving is off.
    EXPECT_EQ(s.call("entries", {{"rid", r}}).value, json::parse(R"([["a",1]])"));
    ASSERT_TRUE(s.call("reload", {{"rid", r}}).ok);
    // The file still holds a and b from the save above, so reload brings the count from one back
    // to two.
    EXPECT_EQ(s.call("length", {{"rid", r}}).value, json(2));
    ASSERT_TRUE(s.call("clear", {{"rid", r}}).ok);
    // clear removes the defaults too, unlike reset, which would leave one entry.
    EXPECT_EQ(s.call("length", {{"rid", r}}).value, json(0));
    // A file changed behind the store's back comes in on reload, over the defaults.
    std::ofstream(env.file("manual.json")) << R"({"c":3})";
    ASSERT_TRUE(s.call("reload", {{"rid", r}}).ok);
    // The result is the defaults {a:1} with the file's {c:3} laid over them. The former b is in
    // neither and disappears.
    EXPECT_EQ(s.call("keys", {{"rid", r}}).value, json::parse(R"(["a","c"])"));
    ASSERT_TRUE(s.call("reload", {{"rid", r}, {"ignoreDefaults", true}}).ok);
    EXPECT_EQ(s.call("keys", {{"rid", r}}).value, json::parse(R"(["c"])"));
}

// A store name must be a plain file name. Parent folders, absolute paths, subfolders, an empty
// name, a leading dot, a backslash and a control character are refused alike.
TEST(Store, NamesThatLeaveTheFolderAndBadFilesAreRefused) {
    StoreEnv env;
    Started s(make_store_plugin());
    for (const char* name :
         {"../escape.json", "..", ".", "/tmp/x.json", "sub/x.json", "", ".hidden", "a\\b.json", "x.json\n"}) {
        auto a = s.call("load", {{"path", name}});
        ASSERT_TRUE(a.answered);
        EXPECT_FALSE(a.ok) << name;
        EXPECT_NE(a.error.find("is not allowed"), std::string::npos) << a.error;
    }
    // The first name would have led here: one level up from the store's folder is the data folder.
    EXPECT_FALSE(std::filesystem::exists(env.home.path() / "data" / "escape.json"));
    // Every load so far was refused and saved nothing, so the test creates the folder itself; the
    // stream below cannot write into one that does not exist.
    std::filesystem::create_directories(env.file(""));
    std::ofstream(env.file("broken.json")) << "{ not json";
    auto a = s.call("load", {{"path", "broken.json"}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find("does not hold a JSON object"), std::string::npos) << a.error;
    // A file that cannot be parsed may still be of use to its owner, so a failed load must not
    // replace it with an empty store.
    EXPECT_EQ(read_file(env.file("broken.json")), "{ not json");  // left as it was
}

// A child process writes without pause and is killed while its temporary file exists. The real
// file must then hold one complete version, be it the first value or a later one.
TEST(Store, ACrashDuringAWriteLeavesTheOldFileWhole) {
    StoreEnv env;
    {
        // The first store is opened and closed before the fork. A fork copies just the calling
        // thread, so the child builds a plug-in and a runtime of its own and does not use
        // inherited ones.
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
        // The loop has no end, so the child does not return into the test framework; SIGKILL stops
        // it. Each value is 8 << 20 = 8388608 bytes, large enough for a write to last until the
        // parent notices it.
        for (int i = 0;; ++i)
            s.call("set", {{"rid", r}, {"key", "v"}, {"value", std::string(8 << 20, char('a' + i % 26))}});
    }
    // Kill the writer while a temporary file exists: in the middle of a write.
    const auto dir = env.file("");
    // Polls at most 200000 times with 200 microseconds between looks, at least 40 seconds in all,
    // before giving up on the writer.
    bool seen = false;
    for (int i = 0; i < 200000 && !seen; ++i) {
        // With the error code a folder that cannot be opened counts as nothing seen instead of
        // throwing.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().filename().string().starts_with(".session-defaults.json.tmp-")) seen = true;
        // Sleeps only if nothing was found, so that the kill follows at once while the write is
        // still going on.
        if (!seen) usleep(200);
    }
    kill(child, SIGKILL);
    int st = 0;
    // Waits until the child is really gone; before that it could still be changing the files read
    // below.
    waitpid(child, &st, 0);
    // Checked after the kill and the wait, so a failed test leaves no writer running.
    ASSERT_TRUE(seen) << "the writer never started a write";
    // A file cut off in the middle is not valid JSON, and the parse would throw and fail the test.
    const json j = json::parse(read_file(env.file("session-defaults.json")));
    ASSERT_TRUE(j.contains("v"));
    const std::string v = j["v"].get<std::string>();
    // Later versions repeat one letter, so a full length with a second letter in it would mean
    // that two writes were mixed.
    EXPECT_TRUE(v == "old" || (v.size() == (8u << 20) && v.find_first_not_of(v[0]) == std::string::npos));
    // The next load clears the interrupted write's leftovers and reads the file.
    Started s(make_store_plugin());
    EXPECT_TRUE(s.call("load", kOpen).ok);
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".session-defaults.json.tmp-"));
}

// An update signed with a key made here, offered by the local service.
struct UpdateHost {
    // The service publishes what the tests offer, and the key signs it. The same key goes into
    // settings(), so a plug-in built from these settings accepts what publish() signs by itself.
    tv::dev_service::DevService service;
    tv::dev_service::UpdateSigningKey key = tv::dev_service::make_update_signing_key();
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // start is noted and the test goes on.
    UpdateHost() { EXPECT_TRUE(service.start()); }
    std::string endpoint() const { return service.base_url() + "/latest.json"; }
    json settings() const {
        return {{"endpoints", {endpoint()}}, {"pubkey", tv::dev_service::update_pubkey_setting(key)}};
    }
    // Without a signature the bytes are signed for exactly this version and platform. A given
    // signature is published as it is, which lets a test offer bytes, version and signature that
    // do not belong together.
    void publish(const std::string& version, const std::string& bytes, std::string signature = {}) {
        if (signature.empty()) signature = tv::dev_service::sign_update(key, bytes, version, kUpdatePlatformKey);
        service.publish_update({version, kUpdatePlatformKey, bytes, signature, "notes"});
    }
};

// Checks both signature forms, prehashed and direct, in memory and through a file, and then
// changes one ingredient at a time: bytes, key, trusted comment, encoding and public key.
TEST(UpdateSignature, OnlyTheKeysSignatureOfTheSameBytesVerifies) {
    using namespace tv::dev_service;
    const auto key = make_update_signing_key(), other = make_update_signing_key();
    const std::string pub = update_pubkey_setting(key), bytes = "the new program";
    auto signed_as = [&](const UpdateSigningKey& k, bool prehashed = true) {
        return sign_update(k, bytes, "2.4.11", kUpdatePlatformKey, prehashed);
    };
    for (bool prehashed : {true, false}) {
        // Success yields the trusted comment and not just a yes. Verification alone does not say
        // which version was signed; check_trusted_comment must be called on the result.
        auto comment = verify_update_signature(pub, signed_as(key, prehashed), bytes);
        ASSERT_TRUE(comment) << comment.error();
        EXPECT_TRUE(check_trusted_comment(*comment, "2.4.11", kUpdatePlatformKey)) << *comment;
        // The same through a file, read in pieces or mapped.
        TempDir dir;
        // One byte too many: the file has 16 bytes, the signed text 15. Shortened further down,
        // the same file must pass.
        std::ofstream(dir / "update", std::ios::binary) << bytes << "!";
        const int fd = open((dir / "update").c_str(), O_RDONLY | O_CLOEXEC);
        auto longer = verify_update_file(pub, signed_as(key, prehashed), fd);
        ASSERT_FALSE(longer);
        EXPECT_EQ(longer.error(), "signature verification failed: the file does not match its signature");
        // Cuts the file in place, so the descriptor opened above now sees the 15 signed bytes.
        std::filesystem::resize_file(dir / "update", bytes.size());
        EXPECT_EQ(verify_update_file(pub, signed_as(key, prehashed), fd), comment);
        close(fd);
    }
    // The trusted comment is covered by the global signature.
    auto decoded = [](const std::string& b64) {
        // Decoded data is shorter than its base64 text, so a buffer of the input's size is enough;
        // n then tells how much of it to keep.
        std::string out(b64.size(), 0);
        size_t n = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr, &n,
                          nullptr, sodium_base64_VARIANT_ORIGINAL);
        return out.substr(0, n);
    };
    auto encoded = [](const std::string& raw) {
        std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), 0);
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        // The length macro counts the closing NUL. Three bytes, for example, give 4 characters and
        // a length of 5, and the last one is cut off here.
        return out.substr(0, out.size() - 1);
    };
    std::string comment_changed = decoded(signed_as(key));
    // Both texts are 11 characters long, so just the comment's content changes. The signature over
    // the file still holds, and the global signature has to catch the change.
    comment_changed.replace(comment_changed.find("file:update"), 11, "file:other!");
    const struct {
        const char* what;
        std::string pubkey, signature, bytes;
    } refused[] = {
        {"one byte changed", pub, signed_as(key), "the new progran"},
        {"signed by another key", pub, signed_as(other), bytes},
        {"trusted comment changed", pub, encoded(comment_changed), bytes},
        {"not base64", pub, "%%%", bytes},
        {"no key in the build", "", signed_as(key), bytes},
        {"a key that is not a key file", encoded("just one line"), signed_as(key), bytes},
    };
    for (const auto& c : refused) {
        auto r = verify_update_signature(c.pubkey, c.signature, c.bytes);
        ASSERT_FALSE(r) << c.what;
        // The page recognises a failed signature check by such words in the message, so each of
        // these refusals must contain "signature".
        EXPECT_NE(r.error().find("signature"), std::string::npos) << c.what << ": " << r.error();
    }
}

// A downloaded file that cannot be read was never checked against its
// signature: it fails as a download does, in words the page does not take for
// a bad signature (which would stop every later check until a restart).
TEST(UpdateSignature, AFileThatCannotBeReadFailsAsADownloadAndNotAsABadSignature) {
    using namespace tv::dev_service;
    const auto key = make_update_signing_key();
    const std::string pub = update_pubkey_setting(key), bytes = "the new program";
    TempDir dir;
    std::ofstream(dir / "update", std::ios::binary) << bytes;
    std::filesystem::create_directory(dir / "folder");
    std::ofstream(dir / "folder" / "inside") << "x";
    // The first two descriptors are opened while the table is built and used in both passes, hence
    // the close calls at the end of the test. Opening a folder for reading succeeds, and it is the
    // read that fails.
    const struct {
        const char* what;
        int fd;
    } unreadable[] = {
        {"a folder in the file's place", open((dir / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)},
        {"a descriptor open for writing only", open((dir / "update").c_str(), O_WRONLY | O_CLOEXEC)},
        {"a descriptor that is not open", -1},
    };
    for (const auto& c : unreadable) {
        for (bool prehashed : {true, false}) {
            // The signature is valid for the file's real bytes, which leaves the failed read as
            // the cause of the error.
            auto r = verify_update_file(pub, sign_update(key, bytes, "2.4.11", kUpdatePlatformKey, prehashed), c.fd);
            ASSERT_FALSE(r) << c.what;
            EXPECT_TRUE(r.error().starts_with("the update could not be downloaded: the file cannot be read: "))
                << c.what << (prehashed ? " (prehashed): " : ": ") << r.error();
            // The page's rule for a bad signature.
            std::string lower = r.error();
            // The words are searched in lower case, so a capital letter cannot hide one. The
            // unsigned char matters: tolower is undefined for negative values.
            std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
            for (const char* word : {"signature", "verify", "invalid sig"})
                EXPECT_EQ(lower.find(word), std::string::npos) << c.what << ": " << r.error();
        }
    }
    close(unreadable[0].fd);
    close(unreadable[1].fd);
}

// The key vouches for the trusted comment only, so the comment must say which
// version for which platform the file is; anything else is refused as a
// signature failure.
TEST(UpdateSignature, TheSignedCommentMustNameTheManifestsVersionAndThisPlatform) {
    const std::string here = kUpdatePlatformKey;
    // Fields may be separated by tabs or blanks, and the version may carry a leading v. Values
    // must match in full (2.4.111 is not 2.4.11), a second version field spoils the comment, and
    // in file:version:2.4.11 the field is file, so no version is named.
    const struct {
        std::string comment;
        bool taken;
    } cases[] = {
        {"timestamp:1767225600\tfile:update\tversion:2.4.11\tplatform:" + here, true},
        {"version:v2.4.11 platform:" + here, true},
        {"timestamp:1767225600\tfile:update", false},  // names nothing: an old build's signature
        {"version:2.4.9\tplatform:" + here, false},    // an older build
        {"version:2.4.111\tplatform:" + here, false},
        {"version:2.4.11\tplatform:windows-x86_64", false},
        {"version:2.4.11\tplatform:" + here + "-other", false},
        {"version:2.4.11 version:2.4.9 platform:" + here, false},
        {"file:version:2.4.11 platform:" + here, false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = check_trusted_comment(c.comment, "2.4.11", kUpdatePlatformKey);
        EXPECT_EQ(bool(r), c.taken) << c.comment;
        if (!r) {
            EXPECT_NE(r.error().find("signature"), std::string::npos) << r.error();
        }
    }
}

// A manifest nested deeper than the limit is refused by measuring alone,
// whatever its size under the manifest's cap.
TEST(UpdateManifest, NestingBeyondTheLimitIsRefusedWithAClearError) {
    // The outer object is the first level, so depth - 1 arrays go inside it: a depth of 64 is the
    // object and 63 arrays.
    auto nested = [](size_t depth) {
        return R"({"version":"2.4.11","notes":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    // Exactly at the limit is still accepted. The document names no platforms, which does not make
    // the parse fail.
    EXPECT_TRUE(parse_update_manifest(nested(kMaxManifestDepth), kUpdatePlatformKey));
    // One level past the limit tests the boundary; 300000 levels test that the refusal comes
    // without recursing through the document.
    for (size_t depth : {size_t(kMaxManifestDepth) + 1, size_t(300000)}) {
        auto m = parse_update_manifest(nested(depth), kUpdatePlatformKey);
        ASSERT_FALSE(m) << depth;
        EXPECT_EQ(m.error(), "the update manifest is nested deeper than 64 levels");
    }
    // An unclosed deep document is refused for its depth before its end is seen.
    EXPECT_FALSE(parse_update_manifest(std::string(100, '['), kUpdatePlatformKey));
}

// The answer has three states: newer, not newer, and no value when a text is not a full version.
// Equal versions are not newer, so an installed update is not offered again.
TEST(UpdateVersion, NewerFollowsSemanticVersionPrecedence) {
    const struct {
        const char *candidate, *current;
        std::optional<bool> newer;
    } cases[] = {
        {"2.4.11", "2.4.10", true},          {"2.4.10", "2.4.10", false},          {"2.4.9", "2.4.10", false},
        {"2.10.0", "2.9.9", true},           {"3.0.0-beta.1", "2.9.9", true},      {"3.0.0-beta.1", "3.0.0", false},
        {"3.0.0", "3.0.0-rc.1", true},       {"3.0.0-rc.2", "3.0.0-rc.10", false}, {"2.4.10+build.7", "2.4.10", false},
        {"2.4", "2.4.10", std::nullopt},     {"2.4.x", "2.4.10", std::nullopt},    {"2.4.10-", "2.4.10", std::nullopt},
        {"02.4.10", "2.4.10", std::nullopt},
    };
    // Numeric parts compare as numbers: 2.10.0 is above 2.9.9, and rc.2 is below rc.10. A
    // pre-release ranks below its release, build data after a plus sign does not count, and a
    // leading zero makes the text invalid.
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate;
}

// A temporary folder takes the place of dpkg's own, so the result does not depend on the packages
// of the machine that runs the test.
TEST(UpdatePackageManager, AFileInADpkgFileListIsTheManagersAndNotReplaced) {
    TempDir info, prog;
    std::ofstream(info / "tollivance-recorder.list") << "/.\n/usr\n/usr/bin\n/usr/bin/tollivance-recorder\n";
    std::ofstream(info / "tollivance-recorder.md5sums") << "0 " << (prog / "app").string() << "\n";
    std::ofstream(prog / "app") << "program";
    EXPECT_TRUE(listed_by_package_manager("/usr/bin/tollivance-recorder", info.path()));
    // This path is the beginning of a listed one; lines must match as a whole.
    EXPECT_FALSE(listed_by_package_manager("/usr/bin/tollivance", info.path()));
    EXPECT_FALSE(self_update_blocker(prog / "app", info.path()));  // only .list files count
    std::ofstream(info / "other.list") << (prog / "app").string() << "\n";
    auto why = self_update_blocker(prog / "app", info.path());
    // A value here is the reason why the program must not replace itself, and an empty result
    // means that nothing stands in the way.
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("package manager"), std::string::npos);
}

// A manifest that offers this platform an update, with `extra` members.
std::string manifest_offering(const std::string& url, const std::string& extra = "") {
    // The extra text goes in right behind the opening brace, so it must be complete members ending
    // with a comma. Splicing it as text spares the test from building and writing out a deeply
    // nested JSON value itself.
    return json({{"version", "2.4.11"}, {"platforms", {{kUpdatePlatformKey, {{"url", url}, {"signature", "c2ln"}}}}}})
        .dump()
        .insert(1, extra);
}

// Parsed, copied or written out, a manifest 300,000 arrays deep would take the
// program down at every start; it is refused and the program goes on.
TEST(Updater, ADeeplyNestedManifestIsRefusedAndTheUpdaterGoesOn) {
    UpdateHost host;
    const std::string deep = R"("notes":)" + std::string(300000, '[') + std::string(300000, ']') + ",";
    host.service.script(
        tv::dev_service::Route::update_manifest,
        {{.status = 200, .body = manifest_offering(host.service.base_url() + "/updates/2.4.11", deep)}});
    Started s(make_updater_plugin(), host.settings(), "2.4.10");
    auto a = s.call("check");
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "the update manifest is nested deeper than 64 levels");
    // The one scripted answer was used up by the check above. The same plug-in now gets the
    // published manifest, which shows that the refusal left it working.
    host.publish("2.4.11", "next");
    auto next = s.call("check");
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.value["rawJson"]["version"], "2.4.11");
}

// An older build, or another platform's, signed with the same key and offered
// as a newer version for this platform: the file's signature holds, the signed
// comment does not name what the manifest says, and the download is refused as
// a signature failure.
TEST(Updater, AnOlderOrForeignBuildSignedWithTheKeyIsRefused) {
    using namespace tv::dev_service;
    const std::string old_build = "the program, version 2.4.9";
    UpdateHost host;
    // All three signatures are made with the right key over the very bytes that are offered, so
    // the signed comment is the one thing wrong.
    const struct {
        const char* what;
        std::string signature;
    } cases[] = {
        {"a comment that names nothing",
         sign_update_with_comment(host.key, old_build, "timestamp:1767225600\tfile:update")},
        {"the older version it is", sign_update(host.key, old_build, "2.4.9", kUpdatePlatformKey)},
        {"another platform", sign_update(host.key, old_build, "9.9.9", "windows-x86_64")},
    };
    Started s(make_updater_plugin(), host.settings(), "2.4.10");
    for (const auto& c : cases) {
        host.publish("9.9.9", old_build, c.signature);
        // The check succeeds although the update will be refused: it looks at the manifest, and
        // the signature is judged at the download.
        auto update = s.call("check");
        ASSERT_TRUE(update.ok) << update.error;
        auto a = s.call("download", {{"rid", update.value["rid"]}});
        ASSERT_TRUE(a.answered) << c.what;
        EXPECT_FALSE(a.ok) << c.what;
        EXPECT_TRUE(a.error.starts_with("signature verification failed: the trusted comment does not name"))
            << c.what << ": " << a.error;
    }
    // The counter-test: the same bytes with a comment that matches the manifest are accepted, so
    // the refusals above were due to the comment.
    host.publish("9.9.9", old_build, sign_update(host.key, old_build, "9.9.9", kUpdatePlatformKey));
    auto update = s.call("check");
    ASSERT_TRUE(update.ok) << update.error;
    auto taken = s.call("download", {{"rid", update.value["rid"]}});
    EXPECT_TRUE(taken.ok) << taken.error;
}

// A failed request names the host of its address and nothing after it: a
// presigned address holds its signature in the query, and the page takes any
// error that says "signature" or "verify" for a failed signature check, which
// stops updates until the next start.
TEST(Updater, RequestErrorsNameTheHostAndNeverThePathOrQuery) {
    using tv::dev_service::Route;
    UpdateHost host;
    const std::string query = "?X-Amz-Signature=abc123def&X-Amz-Credential=AKIDEXAMPLE";
    const std::string here = host.service.base_url() + "/updates/2.4.11" + query;
    // An empty `file` means that the service gets no request for the file: nothing listens at the
    // address, or plain http to that host is refused first.
    const struct {
        const char* what;
        std::string url;
        std::vector<tv::dev_service::ScriptedAnswer> file;
        const char* host;
    } cases[] = {
        {"connection dropped mid-body",
         here,
         {{.status = 200, .body = std::string(4096, 'x'), .drop = true}},
         "127.0.0.1"},
        {"storage refuses",
         here,
         {{.status = 403, .body = "<Error><Code>SignatureDoesNotMatch</Code></Error>", .content_type = "text/xml"}},
         "127.0.0.1"},
        {"nothing listens", "http://127.0.0.1:1/updates/2.4.11" + query, {}, "127.0.0.1"},
        {"plain http off the loopback host",
         "http://updates.example.test/updates/2.4.11" + query,
         {},
         "updates.example.test"},
    };
    // The host must appear in the message and none of the words may. The words are written in
    // lower case because they are searched in the lowered copy, where "akid" also finds the
    // credential in the query.
    auto expect_clean = [](const std::string& what, const std::string& error, const std::string& host_name) {
        std::string lower = error;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_NE(error.find(host_name), std::string::npos) << what << ": " << error;
        for (const char* word : {"signature", "verify", "invalid sig", "x-amz", "abc123", "akid", "?", "/updates"})
            EXPECT_EQ(lower.find(word), std::string::npos) << what << ": " << error;
    };
    Started s(make_updater_plugin(), host.settings(), "2.4.10");
    for (const auto& c : cases) {
        host.service.script(Route::update_manifest, {{.status = 200, .body = manifest_offering(c.url)}});
        host.service.script(Route::update_file, c.file);
        // An address that cannot be used still passes the check; it matters when the download
        // starts.
        auto update = s.call("check");
        ASSERT_TRUE(update.ok) << update.error;
        auto a = s.call("download", {{"rid", update.value["rid"]}});
        ASSERT_TRUE(a.answered) << c.what;
        EXPECT_FALSE(a.ok) << c.what;
        expect_clean(c.what, a.error, c.host);
    }
    // The manifest's own address follows the same rule.
    Started unreachable(
        make_updater_plugin(),
        {{"endpoints", {"http://127.0.0.1:1/latest.json" + query}}, {"pubkey", host.settings()["pubkey"]}}, "2.4.10");
    auto a = unreachable.call("check");
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.ok);
    expect_clean("manifest", a.error, "127.0.0.1");
}

// The open descriptors of this process whose files lie in `dir` (named or
// deleted).
std::vector<std::string> open_files_in(const std::filesystem::path& dir) {
    // Reads the links below /proc/self/fd. A deleted file that is still open keeps its old path at
    // the start of the link, so it is found where a listing of the folder would miss it.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        auto target = std::filesystem::read_symlink(e.path(), ec);
        // The added slash keeps a folder whose name merely begins the same way from counting as
        // this one.
        if (!ec && target.string().starts_with(dir.string() + "/")) out.push_back(target.string());
    }
    return out;
}

std::set<std::string> entries_of(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A host that trickles a byte at a time keeps a request alive past any
// low-speed limit; the overall deadline ends it. The download goes to a file
// in the private temporary folder as it arrives, not into memory, and the
// failed download leaves nothing there.
TEST(Updater, TricklingHostsMeetTheDeadlineAndTheDownloadStreamsToThePrivateFolder) {
    using tv::dev_service::Route;
    using namespace std::chrono_literals;
    UpdateHost host;
    // Two seconds for each request keep the test short and lie far below the 20 seconds that
    // call_plugin waits, so the plug-in's own deadline must be what ends the request.
    Started s(make_updater_plugin(UpdaterDeadlines{.manifest = 2s, .download = 2s}), host.settings(), "2.4.10");
    const std::string manifest = manifest_offering(host.service.base_url() + "/updates/2.4.11");
    // Blanks after the JSON leave the manifest valid, so its content cannot be the reason for the
    // failure. At 50 ms a byte, the 4000 blanks alone would take 200 seconds.
    host.service.script(Route::update_manifest,
                        {{.status = 200, .body = manifest + std::string(4000, ' '), .drip = 50ms}});
    auto slow = s.call("check");
    ASSERT_TRUE(slow.answered);
    EXPECT_FALSE(slow.ok);
    EXPECT_NE(slow.error.find("timed out"), std::string::npos) << slow.error;

    const auto private_dir = tv::platform::private_temp_dir();
    host.service.script(Route::update_manifest, {{.status = 200, .body = manifest}});
    host.service.script(Route::update_file, {{.status = 200, .body = std::string(100000, 'u'), .drip = 20ms}});
    auto update = s.call("check");
    ASSERT_TRUE(update.ok) << update.error;
    std::vector<std::string> seen;
    // Calls the plug-in directly to pass a function that runs between the 5 ms waits. It keeps the
    // first non-empty look at the folder, taken while the download is still going on.
    auto a = call_plugin(*s.plugin, "download", json{{"rid", update.value["rid"]}}.dump(), nullptr, [&] {
        if (seen.empty()) seen = open_files_in(private_dir);
    });
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find("timed out"), std::string::npos) << a.error;
    EXPECT_NE(a.error.find("127.0.0.1"), std::string::npos) << a.error;
    EXPECT_EQ(seen.size(), 1u) << "the download was not written to " << private_dir;
    EXPECT_TRUE(open_files_in(private_dir).empty());
    // The folder may hold files of other origin, so the check is limited to the names a download
    // would leave.
    for (const auto& name : entries_of(private_dir)) EXPECT_FALSE(name.starts_with("update-")) << name;
}

// Each manifest the service may answer, and what check makes of it.
TEST(Updater, CheckAnswersTheNewerUpdateOrNoneAndRefusesWhatItCannotTrust) {
    UpdateHost host;
    {
        Started s(make_updater_plugin(), host.settings(), "2.4.10");
        auto none = s.call("check");  // nothing published: 204
        ASSERT_TRUE(none.ok) << none.error;
        EXPECT_TRUE(none.value.is_null());
        host.publish("2.4.10", "same");
        // The offered version equals the running one, which is answered with null like no offer at
        // all.
        EXPECT_TRUE(s.call("check").value.is_null());
        host.publish("2.4.11", "newer");
        auto a = s.call("check");
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.value["currentVersion"], "2.4.10");
        EXPECT_EQ(a.value["version"], "2.4.11");
        EXPECT_EQ(a.value["body"], "notes");
        EXPECT_TRUE(a.value["rid"].is_number_unsigned());
        EXPECT_EQ(a.value["rawJson"]["platforms"].begin().key(), kUpdatePlatformKey);
    }
    // Refused: an endpoint that is neither https nor loopback http, a build
    // without a key, a manifest that is not one or offers nothing for here.
    const struct {
        const char* what;
        json settings;
        std::string manifest;  // scripted answer of /latest.json (empty: none)
        const char* error;
    } refused[] = {
        {"plain http off the loopback host",
         {{"endpoints", {"http://updates.example.test/latest.json"}}, {"pubkey", host.settings()["pubkey"]}},
         "",
         "https"},
        {"no key", {{"endpoints", {host.endpoint()}}, {"pubkey", ""}}, "", "no update signing key"},
        {"not JSON", host.settings(), "<html>", "not a JSON object"},
        {"no version", host.settings(), R"({"platforms":{}})", "not a version"},
        {"other platforms only", host.settings(),
         R"({"version":"9.0.0","platforms":{"windows-x86_64":{"url":"https://x.test/u","signature":"s"}}})",
         "offers nothing for"},
    };
    for (const auto& c : refused) {
        // The cases without a manifest must fail on their settings. The service still offers
        // 2.4.11 from above, so a lack of updates cannot be what stops them.
        if (!c.manifest.empty())
            host.service.script(tv::dev_service::Route::update_manifest, {{.status = 200, .body = c.manifest}});
        // Settings enter at setup, so each case needs a plug-in of its own.
        Started s(make_updater_plugin(), c.settings, "2.4.10");
        auto a = s.call("check");
        ASSERT_TRUE(a.answered) << c.what;
        EXPECT_FALSE(a.ok) << c.what;
        EXPECT_NE(a.error.find(c.error), std::string::npos) << c.what << ": " << a.error;
    }
    EXPECT_FALSE(Started(make_updater_plugin()).call("check_for_everything").taken);
}

// A download whose bytes do not match the signature fails with a message that
// names the signature; good bytes come back as a resource that install takes
// only together with its own update.
TEST(Updater, DownloadKeepsOnlyBytesWhoseSignatureVerifies) {
    UpdateHost host;
    Started s(make_updater_plugin(), host.settings(), "2.4.10");
    // The signature's comment names the right version and platform, but it was made over other
    // bytes, so the check of the bytes has to refuse it.
    host.publish("2.4.11", "good bytes",
                 tv::dev_service::sign_update(host.key, "other bytes", "2.4.11", kUpdatePlatformKey));
    auto bad = s.call("check");
    ASSERT_TRUE(bad.ok) << bad.error;
    auto refused = s.call("download", {{"rid", bad.value["rid"]}});
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("signature"), std::string::npos) << refused.error;

    host.publish("2.4.12", std::string(200000, 'u'));
    auto good = s.call("check");
    ASSERT_TRUE(good.ok) << good.error;
    auto bytes = s.call("download", {{"rid", good.value["rid"]}});
    ASSERT_TRUE(bytes.ok) << bytes.error;
    // Install refuses resource ids that do not belong together, before any write.
    for (const json& args : {json{{"updateRid", bad.value["rid"]}, {"bytesRid", bytes.value}},
                             json{{"updateRid", good.value["rid"]}, {"bytesRid", good.value["rid"]}},
                             json{{"updateRid", good.value["rid"]}}}) {
        // In turn: the bytes of one update with the id of another, an update's id in place of
        // bytes, and no bytes at all.
        auto a = s.call("install", args);
        EXPECT_FALSE(a.ok) << args.dump();
    }
    EXPECT_FALSE(s.call("download_and_install", {{"rid", good.value["rid"]}}).ok);
}

// The download reports on the page's channel: "Started", the pieces as they
// arrive (adding up to the file's size), then "Finished".
TEST(Updater, DownloadReportsProgressOnTheChannel) {
    // Messages may arrive on a runtime thread while the test waits, so the list is guarded by the
    // mutex. send() is noexcept, and text that is not JSON would therefore end the test program.
    struct Recorder final : Channel {
        std::mutex mu;
        std::vector<json> seen;
        bool send(std::string text) noexcept override {
            std::lock_guard lk(mu);
            seen.push_back(json::parse(text));
            return true;
        }
        uint32_t id() const noexcept override { return 5; }
    };
    UpdateHost host;
    const std::string file(300000, 'p');
    host.publish("2.4.11", file);
    Started s(make_updater_plugin(), host.settings(), "2.4.10");
    auto update = s.call("check");
    ASSERT_TRUE(update.ok) << update.error;
    auto recorder = std::make_shared<Recorder>();
    std::promise<bool> answered;
    // Built by hand because call_plugin sets no make_channel. The id 5 has to agree in three
    // places: the argument text, the factory and Recorder::id().
    Invocation inv;
    inv.name = "plugin:updater|download";
    inv.args = {{"rid", update.value["rid"]}, {"onEvent", "__CHANNEL__:5"}};
    inv.args_text = inv.args.dump();
    inv.make_channel = [&](uint32_t id) -> ChannelPtr { return id == 5 ? recorder : nullptr; };
    // The handler refers to the local promise, so the test must wait for the answer before it
    // returns.
    inv.resolver = Resolver(inv.name, [&](bool ok, std::string) { answered.set_value(ok); });
    ASSERT_TRUE(s.plugin->handle("download", inv));
    ASSERT_TRUE(answered.get_future().get());
    std::lock_guard lk(recorder->mu);
    // At least one piece must lie between the first and the last message; this also makes front()
    // and back() valid below.
    ASSERT_GE(recorder->seen.size(), 3u);
    EXPECT_EQ(recorder->seen.front()["event"], "Started");
    // Looked at right after the answer, so "Finished" has to be sent before the command is
    // answered.
    EXPECT_EQ(recorder->seen.back(), json({{"event", "Finished"}}));
    size_t total = 0;
    // Leaves out the first and the last message. Writing i + 1 < size avoids subtracting from an
    // unsigned number.
    for (size_t i = 1; i + 1 < recorder->seen.size(); ++i) {
        EXPECT_EQ(recorder->seen[i]["event"], "Progress");
        total += recorder->seen[i]["data"]["chunkLength"].get<size_t>();
    }
    EXPECT_EQ(total, file.size());
}

// The real round trip: a copy of the probe (version 2.4.10) in a folder of its
// own checks the local service, downloads the next probe (2.4.11) signed with a
// key made here, installs it over itself and restarts; the program that starts
// is the new one.
struct ProbeRun {
    // Every object works on its own copy of the probe, since an install overwrites the program it
    // runs from.
    TempDir dir{"tv-update"};
    std::filesystem::path app = dir / "app", log = dir / "log";
    ProbeRun() {
        std::filesystem::copy_file(TV_UPDATE_PROBE, app);
        chmod(app.c_str(), 0755);
    }
    // Runs the probe until the log holds `last`, or a while has passed.
    std::string run(const UpdateHost& host, const std::string& last) {
        // Set in this process before the fork; the child inherits both variables through execl.
        ScopedEnv endpoint("TV_PROBE_ENDPOINT", host.endpoint().c_str());
        // Kept in a named string so that the pointer passed on the next line stays valid.
        const std::string key = host.settings()["pubkey"];
        ScopedEnv pub("TV_PROBE_PUBKEY", key.c_str());
        const pid_t child = fork();
        if (child == 0) {
            execl(app.c_str(), app.c_str(), log.c_str(), static_cast<char*>(nullptr));
            // Reached only if the exec failed. Leaving through _exit keeps the child from running
            // the rest of the tests as a second copy of this program.
            _exit(127);
        }
        int st = 0;
        // Covers just the process started here. What a relaunched program writes may come later,
        // so the log is polled up to 3000 times at 10 ms, about 30 seconds.
        waitpid(child, &st, 0);
        std::string text;
        for (int i = 0; i < 3000; ++i) {
            text = read_file(log);
            if (text.find(last) != std::string::npos) break;
            usleep(10000);
        }
        // After a timeout the text read so far is returned, and the caller's comparison shows how
        // far the probe got.
        return text;
    }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path() != app && e.path() != log) out.push_back(e.path().filename().string());
        return out;
    }
};

// Follows one complete update in the log, then checks the bytes, the permissions and the folder
// for anything left behind.
TEST(Updater, AVerifiedUpdateReplacesTheProgramAndTheRelaunchedProgramIsTheNewVersion) {
    UpdateHost host;
    const std::string next = read_file(TV_UPDATE_PROBE_NEXT);
    host.publish("2.4.11", next);
    ProbeRun probe;
    // The second half comes from the new program: it reports 2.4.11, checks once more and finds
    // the same version on offer, so the chain ends there.
    EXPECT_EQ(probe.run(host, "no update"), "2.4.10\ninstalled\n2.4.11\nno update\n");
    // Compared inside EXPECT_TRUE so that a failure does not print two whole programs.
    EXPECT_TRUE(read_file(probe.app) == next);
    struct stat st {};
    ASSERT_EQ(stat(probe.app.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(probe.leftovers().empty());
}

// The new program keeps the old one's permissions but never set-user-id,
// set-group-id or write access for the group and others; what a killed
// install left beside the program is removed at the next start, and only that.
TEST(Updater, InstallDropsSetIdAndSharedWriteBitsAndClearsAKilledInstallsLeftovers) {
    UpdateHost host;
    host.publish("2.4.11", read_file(TV_UPDATE_PROBE_NEXT));
    // The bits 06000 and 022 are taken away: 06777 becomes 0755 and 0775 becomes 0755, while 0700
    // has none of them and stays.
    const struct { mode_t before, after; } cases[] = {{06777, 0755}, {0700, 0700}, {0775, 0755}};
    for (const auto& c : cases) {
        ProbeRun probe;
        ASSERT_EQ(chmod(probe.app.c_str(), c.before), 0);
        // The first name ends in 16 hexadecimal digits and must be removed. The second is not
        // hexadecimal and the third has 17 digits, so both must stay.
        for (const char* name : {".app.tmp-0123456789abcdef", ".app.tmp-notours", ".app.tmp-0123456789abcdef0"})
            std::ofstream(probe.dir / name) << "half a program";
        EXPECT_EQ(probe.run(host, "no update"), "2.4.10\ninstalled\n2.4.11\nno update\n");
        struct stat st {};
        ASSERT_EQ(stat(probe.app.c_str(), &st), 0);
        // The mask includes the set-id bits; with 0777 a bit that survived would go unnoticed.
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
        auto left = probe.leftovers();
        // A folder is listed in no fixed order, so the names are sorted before the comparison.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{".app.tmp-0123456789abcdef0", ".app.tmp-notours"}));
    }
}

// Runs the probe against a damaged file. The refusal must come before the program beside it is
// touched.
TEST(Updater, AnUpdateWithABrokenSignatureIsRefusedAndNothingIsReplaced) {
    UpdateHost host;
    std::string next = read_file(TV_UPDATE_PROBE_NEXT);
    // Signed before the damage below, so the signature fits the good bytes. One flipped bit in the
    // middle leaves the size unchanged.
    const std::string signature = tv::dev_service::sign_update(host.key, next, "2.4.11", kUpdatePlatformKey);
    next[next.size() / 2] ^= 1;  // damaged on the way
    host.publish("2.4.11", next, signature);
    ProbeRun probe;
    const std::string before = read_file(probe.app);
    const std::string log = probe.run(host, "failed");
    EXPECT_TRUE(log.starts_with("2.4.10\ndownload failed: signature verification failed")) << log;
    // Two lines, the version and the failure: nothing was installed and no second program started.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    EXPECT_TRUE(read_file(probe.app) == before);
    EXPECT_TRUE(probe.leftovers().empty());
}

// Without a code the exit is 0. A fraction, a text and 1e12, which does not fit an int, are
// refused.
TEST(Process, ExitEndsWithTheCodeAndRefusesBadCodes) {
    Started s(make_process_plugin());
    EXPECT_TRUE(s.call("exit", {{"code", 3}}).ok);
    EXPECT_TRUE(s.call("exit").ok);
    EXPECT_EQ(s.exits, (std::vector<int>{3, 0}));
    for (const json& bad : {json(1.5), json("3"), json(1e12)}) {
        auto a = s.call("exit", {{"code", bad}});
        EXPECT_FALSE(a.ok) << bad.dump();
    }
    // The refused codes did not reach the exit function: the two valid ones are still all there
    // is.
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
    // The first process has to end by itself with status 0; being stopped by a signal would not
    // count as a restart.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::string text;
    for (int i = 0; i < 3000; ++i) {  // the relaunched probe writes "<pid> <first pid> gone" and ends
        text = read_file(log);
        // "alive" ends the wait too, so a first process that lingers is reported at once and not
        // after the full 30 seconds.
        if (text.find("gone") != std::string::npos || text.find("alive") != std::string::npos) break;
        usleep(10000);
    }
    // The log is read word by word: the first run's id, then the second run's id, the id it was
    // told of, and its verdict. A missing word leaves a zero or an empty text, and the comparisons
    // fail.
    std::istringstream in(text);
    long first = 0, second = 0, seen_first = 0;
    std::string verdict;
    in >> first >> second >> seen_first >> verdict;
    // Exec keeps the process id, so the id the first run wrote must be the one fork returned.
    EXPECT_EQ(first, long(child));
    EXPECT_NE(second, first);
    EXPECT_EQ(seen_first, first);
    EXPECT_EQ(verdict, "gone");
}
