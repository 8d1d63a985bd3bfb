// The pointer and title-bar features on the fake desktop: the tracked pill drag
// (its answers, cancellations and lost releases), hover tracking with its trace
// markers, and minimise interception with its saved and restored button action.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/testing.hpp"
#include "platform/window/fake_desktop.hpp"
#include "support/temp_dir.hpp"
#include "window_overlay/animation.hpp"
#include "window_overlay/hover.hpp"
#include "window_overlay/minimize_interception.hpp"
#include "window_overlay/named_window.hpp"
#include "window_overlay/trace.hpp"
#include "window_overlay/tracked_drag.hpp"

namespace {

namespace pw = tv::platform::window;
namespace wo = tv::window_overlay;
using Kind = pw::InputEvent::Kind;

// The answer of one command, shared between the callback and the test because a drag answers long
// after start() has returned. text() folds its three states into one string, so a single
// comparison checks both whether a command answered and what it said.
struct Result {
    std::optional<wo::Outcome> outcome;
    std::string text() const {
        if (!outcome) return "unanswered";
        // The outer `*` opens the optional, whose value then tests as success or failure. The
        // "error " prefix keeps a failure's text from passing for a dumped JSON answer.
        return *outcome ? (*outcome)->dump() : "error " + outcome->error();
    }
};

// Every test gets a new desktop, window and event recorder, but cases looped inside one test share
// them. Such loops therefore reset the window, buttons and screens themselves, and compare with
// counts taken beforehand.
class Pointer : public ::testing::Test {
protected:
    pw::FakeDesktop desktop;
    std::shared_ptr<tv::test::NamedWindow> window = std::make_shared<tv::test::NamedWindow>();
    // Members are initialised in the order they are declared, so the desktop and the window have
    // to stay above this reference, which is looked up from both.
    pw::FakeWindow& native = desktop.window_of(*window);
    tv::framework::testing::RecordingApp app;

    // The callback holds its own share of the result, so an answer that arrives after the helper
    // has returned still has a place to go.
    static wo::Answer into(const std::shared_ptr<Result>& r) {
        return [r](wo::Outcome o) { r->outcome = std::move(o); };
    }
    // Steps the fake desktop until it reports nothing more to do. The commands do their work in
    // posted jobs, so without this a result would still read "unanswered" even for a command that
    // ends at once.
    void run() {
        while (desktop.step()) {
        }
    }
    // Starts a drag with the grab at gx, gy in logical points. The queue is drained before
    // returning, so the result is either answered already or belongs to a drag that is now waiting
    // for events.
    std::shared_ptr<Result> start(double gx, double gy) {
        auto r = std::make_shared<Result>();
        wo::start_pill_drag(desktop, window, gx, gy, "pill drag operation was cancelled", into(r));
        run();
        return r;
    }
    std::shared_ptr<Result> cancel() {
        auto r = std::make_shared<Result>();
        wo::cancel_pill_drag(desktop, "pill drag cancellation was cancelled", into(r));
        run();
        return r;
    }
    // The pointer moves to `at` and the event reaches the monitors; whether it passed.
    bool event(Kind kind, pw::PointF at, unsigned button = 0) {
        // The pointer is placed before the event goes out, so code that asks the desktop for the
        // position and code that reads it from the event see the same point.
        desktop.set_pointer(at);
        return desktop.inject(pw::InputEvent{kind, at, button});
    }
    // `restore` and `entry` are separate trace sequences: the first numbers the direction=restore
    // lines, the second the direction=entry lines. Leaving one out leaves its lines out, and with
    // neither the trace file is not written.
    std::shared_ptr<Result> hover(bool enabled, std::optional<uint64_t> restore, std::optional<uint64_t> entry) {
        auto r = std::make_shared<Result>();
        wo::set_hover_tracking(desktop, window, &app, enabled, restore, entry, "hover tracking operation was cancelled",
                               into(r));
        run();
        return r;
    }
    std::shared_ptr<Result> intercept(bool enabled) {
        auto r = std::make_shared<Result>();
        wo::set_minimize_interception(desktop, window, &app, enabled, "minimize interception operation was cancelled",
                                      into(r));
        run();
        return r;
    }
    // Every change of the window's frame: moves and resizes.
    std::vector<std::string> frames() const {
        // The call log is never cleared here, so the result covers the whole test so far. A test
        // that loops over cases has to take the size first and look at the growth.
        std::vector<std::string> out;
        for (auto& c : desktop.calls())
            if (c.starts_with("set_outer_frame") || c.starts_with("set_outer_origin")) out.push_back(c);
        return out;
    }
    // Joins name and payload into one string, as in `minimize-intercepted null`. Like frames(),
    // the list grows over the whole test.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (auto& e : app.events()) out.push_back(e.name + " " + e.payload);
        return out;
    }
};

// The answer is the release point minus the grab offset, times the scale. In the last case x is
// (-0.25 - 10) * 2 = -20.5 and y is (1 - 6) * 2 = -10, so neither clamping at the screen's edge
// nor rounding to whole points may creep in.
TEST_F(Pointer, DragFollowsThePointerAndAnswersTheTopLeftInPixels) {
    struct Case {
        const char* what;
        double scale;
        pw::PointF window;  // logical top-left
        pw::PointF up;      // where the button comes up
        std::optional<pw::PointF> dragged;
        const char* answer;
    } cases[] = {
        // The grab is 10, 6 into the window; the offset stays.
        {"drag then release", 1, {100, 50}, {300, 206}, pw::PointF{150, 80}, R"({"x":290.0,"y":200.0})"},
        {"release without a dragged event", 1, {100, 50}, {40, 30}, std::nullopt, R"({"x":30.0,"y":24.0})"},
        {"scale 2", 2, {100, 50}, {110, 56}, std::nullopt, R"({"x":200.0,"y":100.0})"},
        {"off the primary screen's left and top",
         2,
         {100, 50},
         {-0.25, 1},
         pw::PointF{0, 0},
         R"({"x":-20.5,"y":-10.0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        desktop.set_screens({pw::Monitor{std::string("a"), {{0, 0}, {2880, 1800}}, {{0, 0}, {2880, 1800}}, c.scale}});
        native.place({c.window, {36, 76}});
        // The button has to be down before the drag starts; a drag started with it up ends at
        // once, and the "unanswered" check below would fail.
        desktop.set_buttons(pw::kPrimaryButton);
        const auto before = frames().size();
        auto r = start(c.window.x + 10, c.window.y + 6);
        EXPECT_EQ(r->text(), "unanswered");
        if (c.dragged) {
            EXPECT_TRUE(event(Kind::MouseDragged, *c.dragged, 0));
            // The expected origin is the pointer minus the grab offset: dragged to 150, 80 the
            // window stands at 140, 74, its size untouched.
            EXPECT_EQ(native.outer_frame(), (pw::RectF{{c.dragged->x - 10, c.dragged->y - 6}, {36, 76}}));
        }
        desktop.set_buttons(0);
        EXPECT_TRUE(event(Kind::MouseUp, c.up, pw::kPrimaryButton)) << "a monitored event is never swallowed";
        EXPECT_EQ(r->text(), c.answer);
        EXPECT_EQ(native.outer_frame(), (pw::RectF{{c.up.x - 10, c.up.y - 6}, {36, 76}}));
        // One move for the dragged event, if the case has one, and one for the release. The
        // release moves the window by itself, which is why a case without a dragged event still
        // ends in the right place.
        EXPECT_EQ(frames().size(), before + (c.dragged ? 2 : 1));
        // Over: later events move nothing.
        EXPECT_TRUE(event(Kind::MouseDragged, {500, 500}, 0));
        EXPECT_EQ(frames().size(), before + (c.dragged ? 2 : 1));
    }
}

// A drag moves the window and nothing else: a size set while it runs (the pill
// narrowing after its hover, the full window coming back) stands through every
// later move and the release.
TEST_F(Pointer, DragMovesOnlyTheOrigin) {
    desktop.set_screens({pw::Monitor{std::string("a"), {{0, 0}, {1440, 900}}, {{0, 0}, {1440, 900}}, 1}});
    native.place({{1390, 300}, {50, 76}});
    desktop.set_buttons(pw::kPrimaryButton);
    // The grab is 25, 38 into the window, so the pointer at 1000, 338 puts the origin at 975, 300.
    // That offset is fixed here for the whole drag.
    auto r = start(1415, 338);
    EXPECT_TRUE(event(Kind::MouseDragged, {1000, 338}));
    EXPECT_EQ(native.outer_frame(), (pw::RectF{{975, 300}, {50, 76}}));
    // This changes the origin as well as the size. The next move ignores both: 900 - 25 = 875
    // comes from the pointer and the first offset, not from the 982 set here.
    native.set_outer_frame({{982, 300}, {36, 76}});
    EXPECT_TRUE(event(Kind::MouseDragged, {900, 400}));
    EXPECT_EQ(native.outer_frame(), (pw::RectF{{875, 362}, {36, 76}}));
    native.set_outer_frame({{200, 150}, {400, 472}});
    desktop.set_buttons(0);
    EXPECT_TRUE(event(Kind::MouseUp, {905, 400}, pw::kPrimaryButton));
    EXPECT_EQ(r->text(), R"({"x":880.0,"y":362.0})");
    EXPECT_EQ(native.outer_frame(), (pw::RectF{{880, 362}, {400, 472}}));
    // The only resizes are the test's own.
    std::vector<std::string> resizes;
    for (const auto& f : frames())
        if (f.starts_with("set_outer_frame")) resizes.push_back(f);
    // Moves are logged as set_outer_origin and filtered out above, so a drag that wrote back a
    // remembered size would show up here as an extra entry.
    EXPECT_EQ(resizes, (std::vector<std::string>{"set_outer_frame 982 300 36 76", "set_outer_frame 200 150 400 472"}));
}

// The endings fall into two groups. A cancel or a new press answers an error and leaves the window
// at its last dragged place, 130 - 10 = 120 and 76 - 6 = 70. A lost release counts as a release at
// the current pointer: 130, 90 gives the origin 120, 84 and, at scale 2, the answer 240, 168.
TEST_F(Pointer, DragEndsAndAnswersOnEveryPath) {
    desktop.set_screens({pw::Monitor{std::string("a"), {{0, 0}, {1440, 900}}, {{0, 0}, {1440, 900}}, 2}});
    struct Case {
        const char* what;
        std::function<void()> end;  // ends the running drag (none: it ended at once)
        const char* answer;
        pw::PointF window_after;
    } cases[] = {
        {"the button is already up", nullptr, R"({"x":200.0,"y":100.0})", {100, 50}},
        {"cancelled", [&] { EXPECT_EQ(cancel()->text(), "null"); }, "error pill drag cancelled", {120, 70}},
        {"a press during the drag",
         [&] {
             EXPECT_TRUE(event(Kind::MouseDown, {300, 300}, pw::kPrimaryButton));
         },
         "error pill drag cancelled by left mouse down",
         {120, 70}},
        // Releases that never come end the drag as a release where the pointer is.
        {"grab broken",
         [&] {
             EXPECT_TRUE(event(Kind::PointerLost, {130, 90}));
         },
         R"({"x":240.0,"y":168.0})",
         {120, 84}},
        {"motion with the button up",
         [&] {
             // No set_buttons(0) comes first: the kind of the event is what differs. MouseDragged
             // carries the drag on, while a plain MouseMoved means that the button is no longer
             // held.
             EXPECT_TRUE(event(Kind::MouseMoved, {131, 90}));
         },
         R"({"x":242.0,"y":168.0})",
         {121, 84}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        native.place({{100, 50}, {36, 76}});
        // A case without an `end` starts with the button up, so the drag is over before start()
        // returns and the window has not moved from 100, 50.
        desktop.set_buttons(c.end ? pw::kPrimaryButton : 0);
        auto r = start(110, 56);
        if (c.end) {
            // A release of another button and a press of another button change nothing.
            EXPECT_TRUE(event(Kind::MouseUp, {125, 70}, pw::kSecondaryButton));
            EXPECT_TRUE(event(Kind::MouseDown, {125, 70}, pw::kSecondaryButton));
            EXPECT_TRUE(event(Kind::MouseDragged, {130, 76}));
            EXPECT_EQ(r->text(), "unanswered");
            c.end();
        }
        EXPECT_EQ(r->text(), c.answer);
        EXPECT_EQ(native.outer_frame().origin, c.window_after);
        // Nothing is left running: the next drag starts (and ends at once).
        desktop.set_buttons(0);
        // Only the refusal matters here, not the answer's value. With the button up this drag
        // cannot stay open and spoil the next case.
        EXPECT_NE(start(0, 0)->text(), "error pill drag session already active");
    }
}

TEST_F(Pointer, ASecondDragIsRefusedAndEveryDragCommandSupersedesAnimations) {
    native.place({{10, 20}, {36, 76}});
    desktop.set_buttons(pw::kPrimaryButton);
    // The counter is read through a free function and not from this fixture, so the checks are
    // relative to its value at the start.
    const uint64_t g0 = wo::frame_animation_generation();
    auto first = start(15, 25);
    auto second = start(15, 25);
    EXPECT_EQ(second->text(), "error pill drag session already active");
    EXPECT_EQ(first->text(), "unanswered");
    // Two starts, two steps: the refused drag supersedes running animations as well, although it
    // leaves the first drag alone.
    EXPECT_EQ(wo::frame_animation_generation(), g0 + 2);
    event(Kind::MouseUp, {25, 35}, pw::kPrimaryButton);
    // The grab was 5, 5 into the window, so the release at 25, 35 gives 20, 30. The refused start
    // has not replaced that offset.
    EXPECT_EQ(first->text(), R"({"x":20.0,"y":30.0})");
    // Cancelling with no drag answers null and only supersedes.
    const auto calls = desktop.calls().size();
    EXPECT_EQ(cancel()->text(), "null");
    // One more than before, from the cancel alone; the release in between did not advance the
    // counter.
    EXPECT_EQ(wo::frame_animation_generation(), g0 + 3);
    EXPECT_EQ(desktop.calls().size(), calls + 1);  // its post
}

TEST_F(Pointer, DragFailuresLeaveNoSessionBehind) {
    desktop.set_buttons(pw::kPrimaryButton);
    struct Case {
        const char* what;
        // Each fault must also undo itself, because the cases share one desktop and the part after
        // the loop needs a working one.
        std::function<void(bool)> fault;  // on, then off
        const char* answer;
    } cases[] = {
        {"off the main thread", [&](bool on) { desktop.run_off_main(on); },
         "error start_pill_drag did not run on the main thread"},
        {"no native window",
         [&](bool on) { desktop.fail_native_window(on ? std::optional<std::string>("gone") : std::nullopt); },
         "error could not access native window: gone"},
        {"no screen",
         [&](bool on) {
             desktop.set_screens(on ? std::vector<pw::Monitor>{}
                                    : std::vector<pw::Monitor>{pw::Monitor{
                                          std::string("a"), {{0, 0}, {1440, 900}}, {{0, 0}, {1440, 900}}, 1}});
         },
         "error no primary screen is available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.fault(true);
        EXPECT_EQ(start(1, 1)->text(), c.answer);
        c.fault(false);
        // The fault is lifted before this event, so a monitor left behind by the failed start
        // would be able to move the window and be noticed.
        EXPECT_TRUE(event(Kind::MouseDragged, {50, 50})) << "no monitor moves the window";
        EXPECT_EQ(frames().size(), 0u);
    }
    // The window goes away during a drag: the drag ends with the reason.
    auto r = start(1, 1);
    // The fault comes after a successful start. The release has to reach the native window to
    // place it, so the failure surfaces there and becomes the drag's answer instead of leaving it
    // unanswered.
    desktop.fail_native_window("the window is gone");
    event(Kind::MouseUp, {5, 5}, pw::kPrimaryButton);
    EXPECT_EQ(r->text(), "error could not access native window: the window is gone");
    desktop.fail_native_window(std::nullopt);
}

// Points the state folder at a temporary directory, so that the trace lands where the test can
// read it. `dir` has to be declared first, since the other two members are built from its path.
class HoverTrace : public Pointer {
protected:
    tv::test::TempDir dir{"tvhover"};
    tv::test::ScopedEnv state{"XDG_STATE_HOME", dir.path().c_str()};
    std::filesystem::path file = dir.path() / "com.tollivance.recorder" / wo::kTraceFileName;

    // Makes the folder only. The file appears with the first marker, which lets a test tell
    // "nothing written" from "written and empty".
    void SetUp() override { std::filesystem::create_directories(file.parent_path()); }
    // Tracking was handed a pointer to `app`, so it is switched off while the fixture's members
    // still exist. No sequences are passed, so this adds nothing to the trace.
    void TearDown() override { hover(false, std::nullopt, std::nullopt); }

    // The trace's lines from "sequence=" on; emptied after reading.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::ifstream in(file);
        // What stands before "sequence=" is cut off, as the tests compare only the rest. A line
        // without that word makes substr throw, which fails the test instead of passing unnoticed.
        for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find("sequence=")));
        // Removing the file makes each call return only the lines written since the last one. When
        // there is no file, the list is empty.
        std::filesystem::remove(file);
        return out;
    }
};

std::vector<std::string> entries(uint64_t seq, std::initializer_list<const char*> ops) {
    std::vector<std::string> out;
    for (const char* o : ops)
        out.push_back("sequence=" + std::to_string(seq) + " direction=entry operation=hover_tracking." + o);
    return out;
}

// Here the operation is fixed and each item begins with the phase. Further fields ride along
// behind it, as in "before_remove_tracking_area state_bits=1".
std::vector<std::string> restores(uint64_t seq, std::initializer_list<const char*> phases) {
    std::vector<std::string> out;
    for (const char* p : phases)
        out.push_back("sequence=" + std::to_string(seq) + " direction=restore operation=hover phase=" + p);
    return out;
}

TEST_F(HoverTrace, EnteringAndLeavingEmitUntilDisabled) {
    EXPECT_EQ(hover(true, std::nullopt, 4)->text(), "null");
    EXPECT_EQ(lines(), entries(4, {"native phase=closure_begin", "area_init phase=before", "area_init phase=after",
                                   "add_area phase=before", "add_area phase=after", "registration phase=before_store",
                                   "registration phase=after_store", "native phase=closure_end"}));
    // A second enable keeps the one area and only says so.
    EXPECT_EQ(hover(true, std::nullopt, 5)->text(), "null");
    EXPECT_EQ(lines(), entries(5, {"native phase=closure_begin", "registration phase=already_present",
                                   "native phase=closure_end"}));
    // With a second subscription each crossing below would be reported twice.
    EXPECT_EQ(native.crossing_subscribers(), 1u);

    native.inject_crossing(true);
    native.inject_crossing(false);
    EXPECT_EQ(events(),
              (std::vector<std::string>{R"(ribbon-hover {"hovered":true})", R"(ribbon-hover {"hovered":false})"}));

    // Enabling with a restore sequence appends; disabling with one starts a new file.
    EXPECT_EQ(hover(true, 6, std::nullopt)->text(), "null");
    // Because this starts a new file, the lines of sequence 6 are gone by the time lines() reads
    // it, and only those of 7 are expected.
    EXPECT_EQ(hover(false, 7, std::nullopt)->text(), "null");
    EXPECT_EQ(lines(),
              restores(7, {"closure_begin", "before_remove_tracking_area state_bits=1",
                           "after_remove_tracking_area state_bits=1", "after_registration_drop", "closure_end"}));
    native.inject_crossing(true);
    EXPECT_EQ(app.events().size(), 2u) << "no event after disabling";
    EXPECT_EQ(native.crossing_subscribers(), 0u);
}

TEST_F(HoverTrace, DisablingCasesAndFailures) {
    // Nothing registered.
    EXPECT_EQ(hover(false, 2, 9)->text(), "null");
    auto got = lines();
    // The list is first built in the order in which the steps run, the restore lines nested
    // between the two entry markers. Five lines remain at the end: four of sequence 2 and the
    // closing marker of sequence 9. There is no after_remove line, as there was nothing to remove.
    auto want = entries(9, {"native phase=closure_begin"});
    for (auto& l : restores(2, {"closure_begin", "before_remove_tracking_area state_bits=0", "after_registration_drop",
                                "closure_end"}))
        want.push_back(l);
    want.push_back(entries(9, {"native phase=closure_end"})[0]);
    // The removal's replace truncated the file after the first entry marker.
    want.erase(want.begin());
    EXPECT_EQ(got, want);

    // The view went away: no removal, and the registration is still dropped.
    EXPECT_EQ(hover(true, std::nullopt, std::nullopt)->text(), "null");
    // The trace tells this case apart by its state bits: 1 before and 0 after, where an ordinary
    // disable has 1 in both places.
    native.destroy_content_view();
    EXPECT_EQ(hover(false, 3, std::nullopt)->text(), "null");
    EXPECT_EQ(lines(),
              restores(3, {"closure_begin", "before_remove_tracking_area state_bits=1",
                           "after_remove_tracking_area state_bits=0", "after_registration_drop", "closure_end"}));

    // Without sequences nothing is written at all.
    EXPECT_EQ(hover(true, std::nullopt, std::nullopt)->text(), "null");
    EXPECT_EQ(hover(false, std::nullopt, std::nullopt)->text(), "null");
    // The last lines() call removed the file, so its absence shows that neither of the two calls
    // wrote to it.
    EXPECT_FALSE(std::filesystem::exists(file));

    // Failures answer their text, still write the job's markers and register nothing.
    desktop.fail_native_window("not realized");
    EXPECT_EQ(hover(true, 1, std::nullopt)->text(), "error could not access native view: not realized");
    desktop.fail_native_window(std::nullopt);
    desktop.run_off_main(true);
    EXPECT_EQ(hover(true, 1, std::nullopt)->text(), "error set_hover_tracking did not run on the main thread");
    desktop.run_off_main(false);
    // Both failed enables append to the same file, hence two begin and end pairs. Nothing stands
    // between them, since neither attempt got as far as registering.
    EXPECT_EQ(lines(), restores(1, {"closure_begin", "closure_end", "closure_begin", "closure_end"}));
    EXPECT_EQ(native.crossing_subscribers(), 0u);
}

// The saved action may be absent, which stands for the button's own minimising. Restoring must
// therefore tell "nothing was set" from "nothing was saved", and the two cases cover an absent and
// a present action.
TEST_F(Pointer, MinimiseInterceptionSavesReplacesAndRestoresTheButtonsAction) {
    pw::FakeTitleButton& button = native.title_button();
    const pw::ButtonAction theirs = pw::make_button_action([] {});
    struct Case {
        const char* what;
        pw::ButtonAction before;  // the button's action before enabling
    } cases[] = {{"the button's own action", nullptr}, {"an action set by someone else", theirs}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        button.set_action(c.before);
        EXPECT_EQ(intercept(true)->text(), "null");
        // Kept for comparison: a second enable that saved and installed again would record this
        // action as the one to restore, and disabling would then leave the interception in place.
        const pw::ButtonAction ours = button.action();
        // Stops the test here if nothing was installed, since the checks that follow would then be
        // about the wrong action.
        ASSERT_NE(ours, c.before);
        EXPECT_EQ(intercept(true)->text(), "null");
        EXPECT_EQ(button.action(), ours) << "a second enable keeps the first target";
        button.minimized = false;
        button.click();
        EXPECT_FALSE(button.minimized);
        ASSERT_FALSE(app.events().empty());
        // Looks at the last event only, because the events of the earlier case are still in the
        // list.
        EXPECT_EQ(events().back(), "minimize-intercepted null");
        EXPECT_EQ(intercept(false)->text(), "null");
        EXPECT_EQ(button.action(), c.before) << "exactly what was there, an absent action included";
        EXPECT_EQ(intercept(false)->text(), "null") << "off with nothing installed";
    }
    // The last case put back an action that does nothing. It has to be cleared for the click to
    // reach the button's own minimising.
    button.set_action(nullptr);
    button.click();
    EXPECT_TRUE(button.minimized) << "restored, the button minimises again";
}

// Interception owns the button only while the button still holds the action it installed. Both
// directions have to compare before they write, or they would throw away an action that someone
// set in between.
TEST_F(Pointer, MinimiseInterceptionLeavesAButtonRetargetedBySomeoneElse) {
    pw::FakeTitleButton& button = native.title_button();
    button.set_action(nullptr);
    const pw::ButtonAction theirs = pw::make_button_action([] {});
    // Off after a retarget: theirs stays, the registration is gone.
    ASSERT_EQ(intercept(true)->text(), "null");
    button.set_action(theirs);
    // Putting back the saved action here would set the button to none and lose `theirs`.
    EXPECT_EQ(intercept(false)->text(), "null");
    EXPECT_EQ(button.action(), theirs);
    // On after a retarget: theirs is saved and intercepted; off puts theirs back.
    ASSERT_EQ(intercept(true)->text(), "null");
    button.set_action(theirs);
    // The registration from the enable above still stands, but the button no longer holds its
    // action. This call therefore may not stop at "already enabled": it saves `theirs` in place of
    // the absent action saved before.
    ASSERT_EQ(intercept(true)->text(), "null");
    EXPECT_NE(button.action(), theirs);
    EXPECT_EQ(intercept(false)->text(), "null");
    EXPECT_EQ(button.action(), theirs);

    // Failures change nothing.
    native.set_has_minimize_button(false);
    EXPECT_EQ(intercept(true)->text(), "error native miniaturize button could not be retained");
    native.set_has_minimize_button(true);
    desktop.fail_native_window("gone");
    EXPECT_EQ(intercept(true)->text(), "error could not access native window: gone");
    desktop.fail_native_window(std::nullopt);
    desktop.run_off_main(true);
    EXPECT_EQ(intercept(true)->text(), "error set_minimize_interception did not run on the main thread");
    // Switching off is refused as well, so a caller cannot take a failed disable for a restored
    // button.
    EXPECT_EQ(intercept(false)->text(), "error set_minimize_interception did not run on the main thread");
    desktop.run_off_main(false);
    // Still the action put back by the last successful disable: none of the failed calls got as
    // far as writing to the button.
    EXPECT_EQ(button.action(), theirs);
}

}  // namespace
