/*
 * Converts points and rectangles between the three coordinate spaces, and between a window's outer
 * frame and its content. Each point conversion goes through physical pixels, so a space needs only
 * one formula in and one out. The Geometry passed in supplies origin and scale, and its scale must
 * not be zero because the way out divides by it.
 */
#include "platform/window/desktop.hpp"

namespace tv::platform::window {

Geometry geometry_of(const std::vector<Monitor>& screens) {
    if (screens.empty()) return {};
    const Monitor& primary = screens.front();
    // A scale of zero or less becomes 1, which keeps the later divisions valid.
    return Geometry{primary.geometry.position, primary.scale_factor > 0 ? primary.scale_factor : 1};
}

namespace {

// Into physical pixels from the root origin.
PointF to_physical(PointF p, Space from, const Geometry& g) {
    switch (from) {
        case Space::Physical: return p;
        case Space::Toolkit: return {p.x * g.scale, p.y * g.scale};
        case Space::Logical: return {g.primary_origin.x + p.x * g.scale, g.primary_origin.y + p.y * g.scale};
    }
    return p;
}

PointF from_physical(PointF p, Space to, const Geometry& g) {
    switch (to) {
        case Space::Physical: return p;
        case Space::Toolkit: return {p.x / g.scale, p.y / g.scale};
        case Space::Logical: return {(p.x - g.primary_origin.x) / g.scale, (p.y - g.primary_origin.y) / g.scale};
    }
    return p;
}

double size_factor(Space s, const Geometry& g) { return s == Space::Physical ? 1.0 : g.scale; }

}  // namespace

PointF convert(PointF p, Space from, Space to, const Geometry& g) {
    if (from == to) return p;
    // With the primary origin at x 1920 and scale 2, logical x 10 is physical 1940 and toolkit
    // 970.
    return from_physical(to_physical(p, from, g), to, g);
}

RectF convert(const RectF& r, Space from, Space to, const Geometry& g) {
    // Toolkit and Logical differ only in origin, so sizes between them keep a factor of 1; at
    // scale 2, a physical width of 300 becomes 150 in either.
    const double k = size_factor(from, g) / size_factor(to, g);
    return RectF{convert(r.origin, from, to, g), SizeF{r.size.width * k, r.size.height * k}};
}

RectF outer_from_content(const RectF& content, const Insets& e) {
    return RectF{{content.origin.x - e.left, content.origin.y - e.top},
                 {content.size.width + e.left + e.right, content.size.height + e.top + e.bottom}};
}

RectF content_from_outer(const RectF& outer, const Insets& e) {
    return RectF{{outer.origin.x + e.left, outer.origin.y + e.top},
                 {outer.size.width - e.left - e.right, outer.size.height - e.top - e.bottom}};
}

}  // namespace tv::platform::window
