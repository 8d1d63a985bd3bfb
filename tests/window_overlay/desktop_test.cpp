// The desktop layer's conversions between its coordinate spaces, with a primary
// screen away from the root origin and a scale of 2, and the fake's scripting.
#include <gtest/gtest.h>

#include "framework/window.hpp"
#include "platform/window/fake_desktop.hpp"

namespace {

namespace pw = tv::platform::window;
using pw::Space;

TEST(DesktopLayer, ConvertsBetweenPhysicalToolkitAndLogical) {
    pw::FakeDesktop desktop;
    // The primary screen (first) sits right of and below a second one.
    desktop.set_screens({pw::Monitor{"primary", {{1920, 120}, {2880, 1800}}, {{1920, 120}, {2880, 1760}}, 2},
                         pw::Monitor{"left", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1080}}, 2}});
    const pw::Geometry g = desktop.geometry();
    ASSERT_EQ(g.primary_origin, (pw::Point{1920, 120}));
    ASSERT_EQ(g.scale, 2);

    struct Case {
        Space from, to;
        pw::RectF in, out;
    };
    const Case cases[] = {
        {Space::Logical, Space::Physical, {{10, 20}, {200, 36}}, {{1940, 160}, {400, 72}}},
        {Space::Logical, Space::Toolkit, {{10, 20}, {200, 36}}, {{970, 80}, {200, 36}}},
        {Space::Toolkit, Space::Physical, {{5, 7}, {3, 4}}, {{10, 14}, {6, 8}}},
        // A point on the left screen is negative in logical points.
        {Space::Physical, Space::Logical, {{100, 0}, {2, 2}}, {{-910, -60}, {1, 1}}},
        {Space::Physical, Space::Physical, {{1, 2}, {3, 4}}, {{1, 2}, {3, 4}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pw::convert(c.in, c.from, c.to, g), c.out);
        EXPECT_EQ(pw::convert(c.out, c.to, c.from, g), c.in) << "no round trip";
    }
    // No screens: the root origin and scale 1.
    EXPECT_EQ(pw::convert(pw::PointF{3, 4}, Space::Logical, Space::Physical, pw::geometry_of({})), (pw::PointF{3, 4}));
}

TEST(DesktopLayer, FrameExtentsConvertContentAndOuterFrames) {
    const pw::Insets title_bar{1, 30, 1, 1};
    const pw::RectF content{{100, 200}, {400, 440}};
    const pw::RectF outer = pw::outer_from_content(content, title_bar);
    EXPECT_EQ(outer, (pw::RectF{{99, 170}, {402, 471}}));
    EXPECT_EQ(pw::content_from_outer(outer, title_bar), content);

    pw::FakeDesktop desktop;
    struct Label final : tv::framework::Window {
        std::string l = "main";
        const std::string& label() const noexcept override { return l; }
        GtkWindow* gtk_window() const noexcept override { return nullptr; }
        WebKitWebView* web_view() const noexcept override { return nullptr; }
        bool alive() const noexcept override { return true; }
    } w;
    auto& fake = desktop.window_of(w);
    fake.set_extents(title_bar);
    fake.set_outer_frame(outer);
    EXPECT_EQ(fake.content_frame(), content);
    int entered = 0, left = 0;
    {
        auto sub = fake.on_enter_leave([&](bool in) { ++(in ? entered : left); });
        fake.inject_crossing(true);
        fake.inject_crossing(false);
    }
    fake.inject_crossing(true);  // after the subscription ended
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(desktop.calls(), std::vector<std::string>{"set_outer_frame 99 170 402 471"});
}

}  // namespace
