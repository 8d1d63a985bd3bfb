#pragma once
// Layers on GTK 3: a content view's layers are drawn by the view's own draw
// handler before the view draws, so they show through its transparent parts.
// Internal to the GTK desktop.
#include <memory>

#include "platform/window/layer.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tv::platform::window {

void make_gtk_layer_backed(GtkWidget* view);
// The view itself when it sits in a toplevel window; null otherwise.
GtkWidget* gtk_content_layer(GtkWidget* view);
RectF gtk_view_bounds(GtkWidget* view);
std::unique_ptr<Layer> make_gtk_layer();

}  // namespace tv::platform::window
