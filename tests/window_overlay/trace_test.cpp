// The ribbon trace file: line format, order numbers across replace and append,
// the folder rules, escaping, and concurrent writers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "app/routes_window_overlay.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_dir.hpp"
#include "window_overlay/trace.hpp"

namespace {

namespace fs = std::filesystem;
namespace wo = tv::window_overlay;

// The line ends are dropped. A file that can't be opened gives an empty list, the same as an empty
// file, so tests that care about the difference ask `fs::exists`.
std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Gives 0 when the line has no order field; the tests expect real numbers from 1 up, so 0 can't
// pass for one. The search takes the leftmost match, which is the writer's own field, ahead of the
// operation text.
uint64_t order_of(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"( order=(\d+) )"))) return 0;
    return std::stoull(m[1]);
}

// Uses `lstat`, so a link is judged by itself and not by its target. The mask drops the file type
// bits; 0 means that nothing is there.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class RibbonTrace : public ::testing::Test {
protected:
    // `dir` has to stay ahead of the members below, which are built from its path and destroyed
    // before it.
    tv::test::TempDir dir{"tvtrace"};
    // The state folder's parent does not exist yet.
    tv::test::ScopedEnv state{"XDG_STATE_HOME", (dir.path() / "xdg" / "state").c_str()};
    fs::path folder = dir.path() / "xdg" / "state" / "com.tollivance.recorder";
    fs::path file = folder / "ribbon-restore-trace.log";
};

TEST_F(RibbonTrace, OrderAcrossReplaceAndAppendAndTheFolderRule) {
    // An assertion that stops the test, because the checks below read `file` and would mean
    // nothing if the trace went elsewhere.
    ASSERT_EQ(wo::restore_trace_path(), file);
    wo::trace_entry_marker(7, "pill.enter", "before", false);
    EXPECT_FALSE(fs::exists(dir.path() / "xdg")) << "append created the folder";

    wo::trace_entry_marker(7, "pill.enter", "begin", true);
    wo::trace_restore_marker(7, "hover", "before_remove_tracking_area", 1, false);
    // Without a sequence the call writes no line, which is why two lines and not three are
    // expected below.
    wo::trace_restore_marker(std::nullopt, "hover", "ignored", std::nullopt, false);
    auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 2u);
    // Matched against the whole line, so an extra or missing field fails. Only `state_bits` is
    // optional: the entry line has none, the restore line ends with it.
    const std::regex format(
        R"(timestamp_ms=\d+ order=(\d+) pid=)" + std::to_string(::getpid()) +
        R"( thread_id=ThreadId\(\d+\) sequence=7 direction=(entry|restore) operation=\S+ phase=\S+( state_bits=\d+)?)");
    for (auto& l : lines) EXPECT_TRUE(std::regex_match(l, format)) << l;
    // The replace took number 1 although an append came before it: that append wrote nothing and
    // used up no number.
    EXPECT_EQ(order_of(lines[0]), 1u);
    EXPECT_EQ(order_of(lines[1]), 2u);
    EXPECT_NE(lines[0].find("direction=entry operation=pill.enter phase=begin"), std::string::npos);
    EXPECT_TRUE(lines[1].ends_with("direction=restore operation=hover phase=before_remove_tracking_area state_bits=1"));

    // An append while the folder is gone loses its line and takes no number.
    fs::rename(folder, dir.path() / "away");
    // The folder is moved away for this call alone. If the lost line had taken number 3, "kept"
    // would carry 4.
    wo::trace_entry_marker(7, "lost", "x", false);
    fs::rename(dir.path() / "away", folder);
    wo::trace_entry_marker(7, "kept", "x", false);
    lines = lines_of(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(order_of(lines[2]), 3u);

    // Folders 0700 all the way down from the first one created, the file 0600.
    EXPECT_EQ(mode_of(dir.path() / "xdg"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "xdg" / "state"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(RibbonTrace, TheCommandTruncatesOnReplaceAndNeverFails) {
    tv::test::CommandHost host;
    tv::app::Dispatcher d;
    tv::app::bind_window_overlay_commands(d, [](const tv::app::CommandCall&) { return nullptr; });
    // Sends one command, waits for its answer and joins outcome and text, so that a single
    // comparison covers both. A failed dispatch is reported, but it doesn't stop the lambda.
    auto run = [&](const std::string& args) {
        std::shared_ptr<tv::test::CommandAnswer> a;
        EXPECT_TRUE(host.dispatch(d, "write_ribbon_entry_trace", args, a));
        a->wait();
        return (a->ok() ? "ok " : "error ") + a->text();
    };
    // Append before the folder exists: nothing, and still null.
    EXPECT_EQ(run(R"({"sequence":1,"operation":"a","phase":"b","replace":false})"), "ok null");
    EXPECT_FALSE(fs::exists(file));
    // Three replaces leave one line, since each starts the file anew; the append after them makes
    // two.
    for (int i = 0; i < 3; ++i) run(R"({"sequence":1,"operation":"a","phase":"b","replace":true})");
    run(R"({"sequence":1,"operation":"a","phase":"b","replace":false})");
    EXPECT_EQ(lines_of(file).size(), 2u);
    EXPECT_EQ(run(R"({"sequence":2,"operation":"entry.start","phase":"begin","replace":true})"), "ok null");
    auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 1u);
    // The numbering restarts with the file: the two lines written before this replace don't push
    // it to 3.
    EXPECT_EQ(order_of(lines[0]), 1u);
    EXPECT_NE(lines[0].find("sequence=2 "), std::string::npos);
    // A malformed call is still an error. It is a trace that can't be written, as in the first
    // call, that is answered with null.
    EXPECT_EQ(run(R"({"sequence":2,"operation":"a","phase":"b"})"),
              "error invalid args `replace` for command `write_ribbon_entry_trace`: command "
              "write_ribbon_entry_trace missing required key replace");
}

TEST_F(RibbonTrace, ControlCharactersCannotForgeALine) {
    // The phase holds a typed backslash followed by x0a, then a real carriage return, escape and
    // delete. The typed backslash must come out doubled, or it would read the same as an escaped
    // newline.
    wo::trace_entry_marker(3, "op with spaces\ntimestamp_ms=0 order=99", "ph\\x0a\r\x1b\x7f", true);
    auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(R"(operation=op with spaces\x0atimestamp_ms=0 order=99 phase=ph\\x0a\x0d\x1b\x7f)"))
        << lines[0];
}

TEST_F(RibbonTrace, LinksAreNotFollowedAndNoHomeWritesNothing) {
    // Creates the folder first, so that the file in it can then be swapped for a link.
    wo::trace_entry_marker(1, "a", "b", true);
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "precious\n";
    fs::remove(file);
    fs::create_symlink(victim, file);
    wo::trace_entry_marker(1, "a", "b", true);
    // Both ways of opening are tried: a replace that followed the link would empty the victim, an
    // append would add to it.
    wo::trace_entry_marker(1, "a", "b", false);
    EXPECT_EQ(lines_of(victim), std::vector<std::string>{"precious"});

    // The state folder itself a link: refused too.
    fs::remove(file);
    // The link to the victim was removed first, so a trace file showing up in "real" can only come
    // from the two calls below.
    fs::rename(folder, dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", folder);
    wo::trace_entry_marker(1, "a", "b", true);
    wo::trace_entry_marker(1, "a", "b", false);
    EXPECT_FALSE(fs::exists(dir.path() / "real" / "ribbon-restore-trace.log"));

    // No home folder: no path, nothing written anywhere (not below TMPDIR).
    tv::test::ScopedEnv no_state{"XDG_STATE_HOME", nullptr};
    tv::test::ScopedEnv no_home{"HOME", nullptr};
    // TMPDIR points into the counted tree, so a fallback to the temporary folder would raise the
    // number of entries.
    tv::test::ScopedEnv tmp{"TMPDIR", dir.path().c_str()};
    EXPECT_EQ(wo::restore_trace_path(), std::nullopt);
    const auto before = std::distance(fs::recursive_directory_iterator(dir.path()), {});
    wo::trace_entry_marker(1, "a", "b", true);
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir.path()), {}), before);
}

TEST_F(RibbonTrace, ConcurrentWritersNeverShareOrRepeatANumber) {
    // Writer 0 replaces at i = 49, 99, 149 and 199. The last of these is its final line, so what
    // follows in the file comes from the other writers.
    constexpr int kThreads = 8, kLines = 200;
    wo::trace_entry_marker(1, "start", "begin", true);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // One writer starts the file afresh now and then, as an entry does.
                const bool replace = t == 0 && i % 50 == 49;
                // The writer's index serves as the sequence, which ties each line to its thread in
                // the checks below.
                wo::trace_restore_marker(uint64_t(t), "w", replace ? "replace" : "append", std::nullopt, replace);
            }
        });
    for (auto& w : writers) w.join();
    auto lines = lines_of(file);
    ASSERT_FALSE(lines.empty());
    // Since the last replace: numbers 1, 2, 3, ... in file order, the first line the replace's.
    EXPECT_NE(lines[0].find("phase=replace"), std::string::npos);
    std::set<std::string> threads;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Numbers without a gap in file order show that taking a number and writing the line
        // happen as one step, also across a replace.
        ASSERT_EQ(order_of(lines[i]), i + 1) << lines[i];
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i], m, std::regex(R"(thread_id=(ThreadId\(\d+\)) sequence=(\d+))")));
        threads.insert(m[1].str() + "/" + m[2].str());
    }
    // One id per thread: a sequence (the writer's number) never shows two ids.
    std::map<std::string, std::string> id_of_writer;
    // `emplace` refuses a second entry for the same sequence, so `fresh` is false once a writer
    // shows up with another id. Writers that finished before the last replace may be absent.
    for (auto& t : threads) {
        auto slash = t.find('/');
        auto [it, fresh] = id_of_writer.emplace(t.substr(slash + 1), t.substr(0, slash));
        EXPECT_TRUE(fresh) << "writer " << t.substr(slash + 1) << " wrote under two thread ids";
    }
}

}  // namespace
