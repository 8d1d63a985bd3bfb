// The backplate command on the fake desktop: its entry markers step by step,
// the one plate layer that every enable reuses, its look and place below the
// view's other layers, and the answers of a failed check, post or job.
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <fstream>

#include "platform/window/fake_desktop.hpp"
#include "support/temp_dir.hpp"
#include "window_overlay/backplate.hpp"
#include "window_overlay/named_window.hpp"
#include "window_overlay/trace.hpp"

namespace {

namespace pw = tv::platform::window;
namespace wo = tv::window_overlay;
using Tokens = std::vector<std::string>;

// "step*" is the step's before/after pair; any other token is "step phase".
std::vector<std::string> expand(const std::vector<Tokens>& pieces) {
    std::vector<std::string> out;
    for (const Tokens& piece : pieces)
        for (const std::string& t : piece) {
            // A step name and its phase become one marker line: "set_frame*" gives
            // "operation=backplate.native.set_frame phase=before" and the same with "phase=after".
            // Pieces are joined in the order given, so a case can splice shared runs of markers
            // with its own.
            const std::string op = "operation=backplate.native.";
            if (t.ends_with('*')) {
                const std::string step = t.substr(0, t.size() - 1);
                out.push_back(op + step + " phase=before");
                out.push_back(op + step + " phase=after");
            } else {
                // Split at the first space, so "registration_lookup after_absent" becomes step
                // "registration_lookup" and phase "after_absent". A token needs either the star or
                // a space; with neither, the whole token would land in both places.
                out.push_back(op + t.substr(0, t.find(' ')) + " phase=" + t.substr(t.find(' ') + 1));
            }
        }
    return out;
}

// The command starts waiting for its result before the job runs on the main queue, so
// "async_receive before" comes ahead of "closure begin".
const Tokens kScheduled = {"command_schedule*", "async_receive before"};
// The checks in the order the job makes them. The last marker leaves "set_call" open; a case
// closes it with "after" or "error" once the work is done.
const Tokens kChecked = {"closure begin", "main_thread_marker*", "window_access*", "content_view*", "set_call before"};
// The sender hands the result to the waiting command, which answers before the
// send returns.
const Tokens kSent = {"closure end", "oneshot_send before"};
// "oneshot_send after" closes the "before" that ends kSent, so these two pieces belong together.
// The waiting command's own two markers fall between them.
const Tokens kResolved = {"async_receive after", "resolution after", "oneshot_send after"};
// Only the resolution differs from kResolved: a failed check still delivers its error through the
// send, so the receive itself ends with "after". A dropped job is the one that ends it with
// "error".
const Tokens kRejected = {"async_receive after", "resolution error", "oneshot_send after"};
// Shared by enabling and by disabling a plate that exists. Disabling before any enable opens no
// transaction.
const Tokens kTransactionOpen = {"transaction_begin*", "disable_actions*"};
// The plate is detached first on every enable, even the first one, and put back last, after its
// look is set. The final "registration_closure end" and "set end" close what the lookup and "set
// begin" opened.
const Tokens kEnabled = {"remove_superlayer*",
                         "view_bounds*",
                         "set_frame*",
                         "set_autoresizing_mask*",
                         "set_background_color*",
                         "set_corner_radius*",
                         "set_masks_to_bounds*",
                         "set_masked_corners*",
                         "insert_sublayer*",
                         "transaction_commit*",
                         "registration_closure end",
                         "retained_release*",
                         "set end"};

// Shortest text that reads back as the same double, without a trailing ".0": 400.0 gives "400".
// The expected layer calls are compared as strings, so the digits must match exactly.
std::string num(double v) {
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Members are built in the order declared, and later ones use earlier ones: the environment
// variable needs the temporary directory, and the native window needs both the desktop and the
// window. Each test gets a fresh fixture, so no plate carries over from one test to another.
class Backplate : public ::testing::Test {
protected:
    tv::test::TempDir dir{"tvbackplate"};
    tv::test::ScopedEnv state{"XDG_STATE_HOME", dir.path().c_str()};
    std::filesystem::path trace = dir.path() / "com.tollivance.recorder" / wo::kTraceFileName;
    pw::FakeDesktop desktop;
    std::shared_ptr<tv::test::NamedWindow> window = std::make_shared<tv::test::NamedWindow>();
    pw::FakeWindow& native = desktop.window_of(*window);
    // Kept so that a case which takes the content view away can put the same one back.
    void* view = native.content_view();
    // Holds the plate between runs. The command gets this same slot each time, which is what lets
    // a later enable find the plate again.
    wo::BackplateRegistration slot;

    void SetUp() override { std::filesystem::create_directories(trace.parent_path()); }

    // Runs the command to its answer ("null" or the error) and takes the
    // markers it wrote.
    std::string run(bool enabled, std::optional<wo::PillEdge> edge, std::optional<uint64_t> sequence,
                    std::vector<std::string>& markers) {
        // The trace is removed first so that the markers read below come from this run alone.
        std::filesystem::remove(trace);
        std::optional<wo::Outcome> got;
        wo::set_pill_backplate(desktop, slot, window, enabled, edge, sequence, "backplate operation was cancelled",
                               [&](wo::Outcome o) { got = std::move(o); });
        // Runs until the queue is empty, not just until the answer arrives, because "oneshot_send
        // after" is written after the command has answered. With a refused post there is nothing
        // to step.
        while (desktop.step()) {
        }
        markers.clear();
        // If the run wrote no trace, the stream fails to open and the list stays empty, which is
        // what a run without a sequence expects.
        std::ifstream in(trace);
        for (std::string l; std::getline(in, l);) {
            // The sequence is fixed here, so callers pass either 7 or none.
            EXPECT_NE(l.find(" sequence=7 direction=entry "), std::string::npos) << l;
            markers.push_back(l.substr(l.find("operation=")));
        }
        if (!got) return "unanswered";
        // A successful outcome carries JSON, and its null dumps as "null"; otherwise the error
        // text is the answer.
        return *got ? (*got)->dump() : got->error();
    }
};

// The cases run in order on one slot and one view, so each starts from what the one before it
// left. Moving or removing a case changes the expected lookups, sublayers and layer backing of
// those after it.
TEST_F(Backplate, OnePlateReusedBelowTheViewsOtherLayersWithEveryMarker) {
    // A layer the view had already: the plate goes below it.
    auto other = desktop.make_layer();
    // This layer is made first and so is number 1; the plate becomes number 2. The expected {2, 1}
    // therefore means the plate lies lowest.
    other->insert_at_bottom(view);
    const auto L = wo::PillEdge::Left, R = wo::PillEdge::Right;
    const Tokens absent = {"registration_lookup before", "registration_lookup after_absent"};
    const Tokens present = {"registration_lookup before", "registration_lookup after_present"};
    // Stops at "content_layer before" so that a case can finish the step with "after" or, when the
    // view has no layer, with "error".
    const Tokens to_layer = {"set begin", "edge_validation*", "set_wants_layer*", "content_layer before"};
    // Used by the first successful enable only; later ones find the plate in the slot and go
    // straight to the transaction.
    const Tokens created = {"layer_create*", "registration_store*"};
    const Tokens done = {"content_view_release*", "set_call after"};
    const Tokens failed = {"content_view_release*", "set_call error"};
    struct Case {
        const char* what;
        bool enabled;
        std::optional<wo::PillEdge> edge;
        std::optional<uint64_t> sequence;
        bool refuse_layer;
        const char* answer;
        std::vector<Tokens> markers;
        std::vector<int> sublayers;  // of the view, lowest first
        // Turned on by "set_wants_layer", which runs before the layer is fetched. It is therefore
        // already true in the case where the layer is refused, and disabling does not turn it off
        // again.
        bool layer_backed;
    } cases[] = {
        {"disabling before any enable changes nothing; the edge is ignored",
         false,
         R,
         7,
         false,
         "null",
         {kScheduled, kChecked, {"set begin"}, absent, {"registration_closure end", "set end"}, done, kSent, kResolved},
         {1},
         false},
        {"enabling needs the edge; the view is left alone",
         true,
         std::nullopt,
         7,
         false,
         "pill backplate edge is required when enabled",
         {kScheduled,
          kChecked,
          {"set begin", "edge_validation before", "edge_validation error"},
          failed,
          kSent,
          kRejected},
         {1},
         false},
        {"a view without a layer",
         true,
         L,
         7,
         true,
         "content view layer is unavailable",
         {kScheduled, kChecked, to_layer, {"content_layer error"}, failed, kSent, kRejected},
         {1},
         true},
        {"the first enable makes the plate",
         true,
         L,
         7,
         false,
         "null",
         {kScheduled,
          kChecked,
          to_layer,
          {"content_layer after"},
          absent,
          created,
          kTransactionOpen,
          kEnabled,
          done,
          kSent,
          kResolved},
         {2, 1},
         true},
        {"the other edge: the same plate, refreshed in place",
         true,
         R,
         7,
         false,
         "null",
         {kScheduled,
          kChecked,
          to_layer,
          {"content_layer after"},
          present,
          kTransactionOpen,
          kEnabled,
          done,
          kSent,
          kResolved},
         {2, 1},
         true},
        {"disabling detaches it",
         false,
         std::nullopt,
         7,
         false,
         "null",
         {kScheduled,
          kChecked,
          {"set begin"},
          present,
          kTransactionOpen,
          {"remove_superlayer*", "transaction_commit*", "registration_closure end", "set end"},
          done,
          kSent,
          kResolved},
         {1},
         true},
        {"enabling again reuses it; no sequence, no markers", true, L, std::nullopt, false, "null", {}, {2, 1}, true},
    };
    std::vector<std::string> markers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set for every case, so the one refusal is lifted before the next enable.
        desktop.refuse_content_layer(c.refuse_layer);
        EXPECT_EQ(run(c.enabled, c.edge, c.sequence, markers), c.answer);
        EXPECT_EQ(markers, expand(c.markers));
        EXPECT_EQ(desktop.sublayers(view), c.sublayers);
        EXPECT_EQ(desktop.layer_backed(view), c.layer_backed);
    }
    // The two are the test's own layer and the plate. Three enables succeed here, and the refused
    // ones make no layer.
    auto calls = desktop.calls();
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(), [](const std::string& s) { return s.starts_with("make_layer "); }), 2)
        << "one plate for every enable";
}

TEST_F(Backplate, ThePlateTakesItsLookAndTheViewsCurrentBounds) {
    std::vector<std::string> markers;
    for (const pw::RectF bounds : {pw::RectF{{0, 0}, {400, 440}}, pw::RectF{{0, 0}, {36, 76}}}) {
        desktop.set_view_bounds(view, bounds);
        // Taken after the bounds are set, so only calls made by this run are compared.
        const auto before = desktop.calls().size();
        ASSERT_EQ(run(true, wo::PillEdge::Left, std::nullopt, markers), "null");
        auto calls = desktop.calls();
        std::vector<std::string> layer_calls;
        for (auto it = calls.begin() + before; it != calls.end(); ++it)
            if (it->starts_with("layer ")) layer_calls.push_back(*it);
        // The same layer 1 is expected in both rounds, so the second enable resizes the plate it
        // has: the frame goes from 400 by 440 to 36 by 76. Order matters in this comparison, with
        // removal first and insertion last.
        EXPECT_EQ(layer_calls, (std::vector<std::string>{
                                   "layer 1 remove_from_superlayer",
                                   "layer 1 set_frame 0 0 " + num(bounds.size.width) + " " + num(bounds.size.height),
                                   "layer 1 set_autoresizing_mask 18",
                                   "layer 1 set_background_color " + num(46 / 255.0) + " " + num(42 / 255.0) + " " +
                                       num(39 / 255.0) + " 1",
                                   "layer 1 set_corner_radius 18",
                                   "layer 1 set_masks_to_bounds true",
                                   "layer 1 set_masked_corners 15",
                                   "layer 1 insert_at_bottom",
                               }));
    }
    EXPECT_EQ(desktop.sublayers(view), std::vector<int>{1});
}

TEST_F(Backplate, FailedChecksPostsAndJobsAnswerWithTheirMarkers) {
    const Tokens to_window = {"closure begin", "main_thread_marker*", "window_access before"};
    struct Case {
        const char* what;
        // Called with true to bring the failure about and with false to undo it, so that the next
        // case meets only its own failure.
        std::function<void(bool on)> script;
        const char* answer;
        std::vector<Tokens> markers;
    } cases[] = {
        {"off the main thread",
         [&](bool on) { desktop.run_off_main(on); },
         "set_pill_backplate did not run on the main thread",
         {kScheduled, {"closure begin", "main_thread_marker before", "main_thread_marker error"}, kSent, kRejected}},
        {"no native window",
         [&](bool on) { desktop.fail_native_window(on ? std::optional<std::string>("gone") : std::nullopt); },
         "could not access native window: gone",
         {kScheduled, to_window, {"window_access error"}, kSent, kRejected}},
        {"no content view",
         [&](bool on) { native.set_content_view(on ? nullptr : view); },
         "native window content view is unavailable",
         {kScheduled,
          to_window,
          {"window_access after", "content_view before", "content_view error"},
          kSent,
          kRejected}},
        {"the post refused",
         [&](bool on) { desktop.fail_posts(on ? std::optional<std::string>("loop gone") : std::nullopt); },
         "loop gone",
         {{"command_schedule before", "command_schedule error"}}},
    };
    std::vector<std::string> markers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.script(true);
        EXPECT_EQ(run(true, wo::PillEdge::Left, 7, markers), c.answer);
        c.script(false);
        EXPECT_EQ(markers, expand(c.markers));
    }
    // None of the failures got as far as attaching a plate.
    EXPECT_EQ(desktop.sublayers(view), std::vector<int>{});

    // A job dropped unrun: the cancellation, once.
    std::filesystem::remove(trace);
    // Counted separately, since a second answer would simply overwrite the first in "got".
    int answers = 0;
    std::optional<wo::Outcome> got;
    // Called directly because run() would step the queue and execute the job that has to be
    // dropped.
    wo::set_pill_backplate(desktop, slot, window, true, wo::PillEdge::Left, 7, "backplate operation was cancelled",
                           [&](wo::Outcome o) {
                               ++answers;
                               got = std::move(o);
                           });
    desktop.drop();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->error(), "backplate operation was cancelled");
    EXPECT_EQ(answers, 1);
    std::ifstream in(trace);
    markers.clear();
    for (std::string l; std::getline(in, l);) markers.push_back(l.substr(l.find("operation=")));
    // The job never began, so there are no closure or send markers; the waiting command sees its
    // receive fail and resolves with the error.
    EXPECT_EQ(markers, expand({kScheduled, {"async_receive error", "resolution error"}}));
}

}  // namespace
