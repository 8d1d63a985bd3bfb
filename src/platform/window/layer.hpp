#pragma once
// Layers: plain coloured rectangles drawn behind a content view, below
// everything the view draws itself. A layer is made unattached, takes its look
// through the setters and is shown once it is inserted into a content view's
// layer (Desktop::content_layer); removing it keeps the layer for a later insert.
//
// Changes made in one main-thread job show together in the next frame the
// toolkit draws, and nothing animates a change: what a layer tree would need a
// transaction with its implicit animations switched off for is how this layer
// always behaves. Main thread only.
#include "platform/window/desktop.hpp"

namespace tv::platform::window {

struct Rgba {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const Rgba&) const = default;
};

// Autoresizing: the layer's width (height) grows and shrinks with its host's.
inline constexpr unsigned kLayerWidthSizable = 1u << 1;
inline constexpr unsigned kLayerHeightSizable = 1u << 4;

// Rounded corners, in the host's coordinates with y growing downwards.
inline constexpr unsigned kLayerTopLeftCorner = 1u << 0;
inline constexpr unsigned kLayerTopRightCorner = 1u << 1;
inline constexpr unsigned kLayerBottomLeftCorner = 1u << 2;
inline constexpr unsigned kLayerBottomRightCorner = 1u << 3;
inline constexpr unsigned kLayerAllCorners =
    kLayerTopLeftCorner | kLayerTopRightCorner | kLayerBottomLeftCorner | kLayerBottomRightCorner;

class Layer {
public:
    virtual ~Layer() = default;
    // In the host's coordinates (logical points, origin at the host's top-left).
    virtual void set_frame(const RectF& frame) = 0;
    virtual void set_autoresizing_mask(unsigned mask) = 0;
    virtual void set_background_color(const Rgba& color) = 0;
    virtual void set_corner_radius(double radius) = 0;
    // Clips sublayers and contents to the rounded frame. A plate has neither:
    // its background is drawn rounded either way.
    virtual void set_masks_to_bounds(bool masks) = 0;
    virtual void set_masked_corners(unsigned corners) = 0;
    // Makes the layer the lowest one of `content_layer`, which must be a layer
    // that Desktop::content_layer answered; detaches it from any other host first.
    virtual void insert_at_bottom(void* content_layer) = 0;
    // Detaches the layer from its host; nothing when it has none.
    virtual void remove_from_superlayer() = 0;
};

}  // namespace tv::platform::window
