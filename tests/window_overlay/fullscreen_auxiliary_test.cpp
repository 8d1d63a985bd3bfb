// The full-screen auxiliary command on the fake desktop: the behaviour it
// writes or the refusal it answers, and its restore markers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/window/fake_desktop.hpp"
#include "support/temp_dir.hpp"
#include "window_overlay/fullscreen_auxiliary.hpp"
#include "window_overlay/named_window.hpp"
#include "window_overlay/trace.hpp"

namespace {

namespace pw = tv::platform::window;
namespace wo = tv::window_overlay;

// Each case sets the starting bits itself, so unlike a sequence of toggles the cases do not depend
// on one another.
TEST(FullscreenAuxiliary, BehaviourAnswerAndRestoreMarkers) {
    tv::test::TempDir dir{"tvfsaux"};
    tv::test::ScopedEnv state{"XDG_STATE_HOME", dir.path().c_str()};
    const auto folder = dir.path() / "com.tollivance.recorder";
    std::filesystem::create_directories(folder);
    pw::FakeDesktop desktop;
    auto window = std::make_shared<tv::test::NamedWindow>();
    pw::FakeWindow& native = desktop.window_of(*window);

    // %C stands for the bits read and %N for the bits written, both filled in per case as decimal
    // numbers: 0x1100 appears as "state_bits=4352".
    const std::string kSet[] = {"closure_begin",
                                "before_collection_behavior_read",
                                "after_collection_behavior_read state_bits=%C",
                                "before_set_collection_behavior state_bits=%N",
                                "after_set_collection_behavior",
                                "closure_end"};
    struct Case {
        const char* what;
        uint64_t current;
        bool enabled;
        std::optional<uint64_t> sequence;
        const char* answer;  // "null" or the refusal
        // A refusal leaves the bits as they were, so here it equals "current". Disabling takes
        // away 0x1100 and nothing else: 0x1181 becomes 0x81.
        uint64_t after;
    } cases[] = {
        {"enable from nothing", 0, true, 5, "null", 0x1100},
        {"disable again", 0x1100, false, 5, "null", 0},
        {"enable twice writes again", 0x1100, true, 5, "null", 0x1100},
        {"primary before none", 0x280, true, 5, "cannot enable fullscreen auxiliary: FullScreenPrimary is set", 0x280},
        {"none", 0x200, true, 5, "cannot enable fullscreen auxiliary: FullScreenNone is set", 0x200},
        {"tiling allowed", 0x801, true, 5, "cannot enable fullscreen auxiliary: FullScreenAllowsTiling is set", 0x801},
        {"disabling clears only the managed flags", 0x1181, false, 5, "null", 0x81},
        {"without a sequence no markers", 0, true, std::nullopt, "null", 0x1100},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case compares the whole trace, so lines from the case before must be gone.
        std::filesystem::remove(folder / wo::kTraceFileName);
        native.set_collection_behavior(c.current);
        std::optional<wo::Outcome> got;
        wo::set_fullscreen_auxiliary(desktop, window, c.enabled, c.sequence, "cancelled",
                                     [&](wo::Outcome o) { got = std::move(o); });
        // Empties the queue, so the job has run and its markers are written before anything is
        // checked.
        while (desktop.step()) {
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(*got ? (*got)->dump() : got->error(), c.answer);
        EXPECT_EQ(native.collection_behavior(), c.after);

        std::vector<std::string> expected;
        if (c.sequence)
            for (std::string line : kSet) {
                // A refused enable still reads the bits and closes normally, but it never writes,
                // so both markers around the write are left out and four lines remain.
                const bool refused = std::string(c.answer) != "null";
                if (refused && (line.starts_with("before_set") || line.starts_with("after_set"))) continue;
                // The loop works on a copy of each line, so the placeholders in kSet are still
                // there for the next case.
                if (auto at = line.find("%C"); at != std::string::npos) line.replace(at, 2, std::to_string(c.current));
                if (auto at = line.find("%N"); at != std::string::npos) line.replace(at, 2, std::to_string(c.after));
                expected.push_back("sequence=5 direction=restore operation=fullscreen_auxiliary phase=" + line);
            }
        // Without a sequence no trace is written; the stream then yields no lines and matches the
        // empty expectation. Otherwise whatever precedes "sequence=" on a line is cut off before
        // comparing.
        std::vector<std::string> lines;
        std::ifstream in(folder / wo::kTraceFileName);
        for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find("sequence=")));
        EXPECT_EQ(lines, expected);
    }
}

}  // namespace
