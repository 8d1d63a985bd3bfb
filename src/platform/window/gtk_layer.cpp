#include "platform/window/gtk_layer.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

namespace tv::platform::window {

namespace {

class GtkLayer;

// The layers of one host view, lowest first, drawn by one draw handler that
// the list owns: it is connected with the first layer and goes with the last.
struct HostLayers {
    std::vector<GtkLayer*> layers;
    gulong handler = 0;
};
constexpr const char* kHostKey = "tv-layers";

HostLayers* host_layers(GtkWidget* host) {
    return static_cast<HostLayers*>(g_object_get_data(G_OBJECT(host), kHostKey));
}

gboolean draw_layers(GtkWidget* host, cairo_t* cr, gpointer);

class GtkLayer final : public Layer {
public:
    ~GtkLayer() override { remove_from_superlayer(); }

    void set_frame(const RectF& frame) override { change(frame_, frame); }
    void set_autoresizing_mask(unsigned mask) override { change(autoresizing_, mask); }
    void set_background_color(const Rgba& color) override { change(color_, color); }
    void set_corner_radius(double radius) override { change(radius_, radius); }
    void set_masks_to_bounds(bool masks) override { masks_to_bounds_ = masks; }
    void set_masked_corners(unsigned corners) override { change(corners_, corners); }

    void insert_at_bottom(void* content_layer) override {
        remove_from_superlayer();
        GtkWidget* host = GTK_WIDGET(content_layer);
        HostLayers* list = host_layers(host);
        if (!list) {
            list = new HostLayers;
            g_object_set_data_full(
                G_OBJECT(host), kHostKey, list, +[](gpointer p) { delete static_cast<HostLayers*>(p); });
            // Connected ahead of the view's own drawing, which then paints over the layers.
            list->handler = g_signal_connect(host, "draw", G_CALLBACK(&draw_layers), nullptr);
        }
        list->layers.insert(list->layers.begin(), this);
        host_ = host;
        // A host that goes away takes the layer's attachment with it.
        g_object_weak_ref(G_OBJECT(host_), &GtkLayer::host_gone, this);
        // Autoresizing follows the host's size changes from here on.
        host_size_ = current_host_size();
        redraw();
    }

    void remove_from_superlayer() override {
        if (!host_) return;
        GtkWidget* host = std::exchange(host_, nullptr);
        g_object_weak_unref(G_OBJECT(host), &GtkLayer::host_gone, this);
        if (HostLayers* list = host_layers(host)) {
            std::erase(list->layers, this);
            if (list->layers.empty()) {
                g_signal_handler_disconnect(host, list->handler);
                g_object_set_data(G_OBJECT(host), kHostKey, nullptr);  // frees the list
            }
        }
        gtk_widget_queue_draw(host);
    }

    void draw(cairo_t* cr) const {
        const SizeF now = current_host_size();
        RectF r = frame_;
        if (autoresizing_ & kLayerWidthSizable) r.size.width += now.width - host_size_.width;
        if (autoresizing_ & kLayerHeightSizable) r.size.height += now.height - host_size_.height;
        if (r.size.width <= 0 || r.size.height <= 0) return;
        const double x = r.origin.x, y = r.origin.y, w = r.size.width, h = r.size.height;
        const double radius = std::clamp(radius_, 0.0, std::min(w, h) / 2);
        auto corner = [&](unsigned bit) { return (corners_ & bit) ? radius : 0.0; };
        constexpr double kQuarter = std::numbers::pi / 2;
        cairo_save(cr);
        cairo_new_sub_path(cr);
        const double tl = corner(kLayerTopLeftCorner), tr = corner(kLayerTopRightCorner);
        const double br = corner(kLayerBottomRightCorner), bl = corner(kLayerBottomLeftCorner);
        cairo_arc(cr, x + w - tr, y + tr, tr, -kQuarter, 0);
        cairo_arc(cr, x + w - br, y + h - br, br, 0, kQuarter);
        cairo_arc(cr, x + bl, y + h - bl, bl, kQuarter, 2 * kQuarter);
        cairo_arc(cr, x + tl, y + tl, tl, 2 * kQuarter, 3 * kQuarter);
        cairo_close_path(cr);
        cairo_set_source_rgba(cr, color_.red, color_.green, color_.blue, color_.alpha);
        cairo_fill(cr);
        cairo_restore(cr);
    }

private:
    static void host_gone(gpointer self, GObject*) {
        // The list went with the host's data; only the layer's side is left.
        static_cast<GtkLayer*>(self)->host_ = nullptr;
    }

    SizeF current_host_size() const {
        if (!host_) return {};
        return {double(gtk_widget_get_allocated_width(host_)), double(gtk_widget_get_allocated_height(host_))};
    }

    // Sets a property the layer is drawn with; the host shows it at its next draw.
    template <class T>
    void change(T& property, const T& value) {
        property = value;
        redraw();
    }
    void redraw() const {
        if (host_) gtk_widget_queue_draw(host_);
    }

    RectF frame_;
    unsigned autoresizing_ = 0;
    Rgba color_{0, 0, 0, 0};
    double radius_ = 0;
    bool masks_to_bounds_ = false;
    unsigned corners_ = kLayerAllCorners;
    GtkWidget* host_ = nullptr;
    SizeF host_size_;
};

gboolean draw_layers(GtkWidget* host, cairo_t* cr, gpointer) {
    if (HostLayers* list = host_layers(host))
        for (const GtkLayer* l : list->layers) l->draw(cr);
    return FALSE;
}

}  // namespace

void make_gtk_layer_backed(GtkWidget* view) {
    // The window paints no background of its own, so outside a layer's rounded
    // corners the view's transparent parts show what is behind the window.
    GtkWidget* top = gtk_widget_get_toplevel(view);
    if (gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top)) gtk_widget_set_app_paintable(top, TRUE);
}

GtkWidget* gtk_content_layer(GtkWidget* view) {
    GtkWidget* top = gtk_widget_get_toplevel(view);
    return gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? view : nullptr;
}

RectF gtk_view_bounds(GtkWidget* view) {
    return {{0, 0}, {double(gtk_widget_get_allocated_width(view)), double(gtk_widget_get_allocated_height(view))}};
}

std::unique_ptr<Layer> make_gtk_layer() { return std::make_unique<GtkLayer>(); }

}  // namespace tv::platform::window
