/*
 * Replaces the window manager's title bar with a GTK header bar and keeps a record of it as data
 * on the window, under one key. Installing builds the widgets, hands them to the window and stores
 * that record; the other functions look it up, and answer null, false or 0 when there is none. The
 * record is freed with the window's data, so it needs no separate teardown. A change of the
 * window's decorated property shows or hides the bar, and the reported height follows.
 */
#include "platform/window/title_bar.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "platform/window/desktop.hpp"

namespace tv::platform::window {

namespace {

constexpr const char* kTitleBarKey = "tv-title-bar";
constexpr const char* kStyleClass = "tv-own-title-bar";

// The click handler keeps the bare address of this object, so it must stay where it was made; the
// window's record holds it by pointer for that reason.
class GtkTitleButton final : public TitleButton {
public:
    GtkTitleButton(GtkWindow* w, GtkWidget* button) : w_(w) {
        g_signal_connect(button, "clicked", G_CALLBACK(&GtkTitleButton::on_clicked), this);
    }
    ButtonAction action() const override { return action_; }
    void set_action(ButtonAction action) override { action_ = std::move(action); }

private:
    static void on_clicked(GtkButton*, gpointer self) {
        auto* b = static_cast<GtkTitleButton*>(self);
        // A copy: the action may replace itself.
        if (ButtonAction a = b->action_) (*a)();
        else gtk_window_iconify(b->w_);
    }

    // Borrowed: a reference here would keep the window alive for good, since this object goes only
    // with the window's data.
    GtkWindow* w_;
    // While empty, a click minimises the window.
    ButtonAction action_;
};

struct TitleBar {
    // Not owned here; the window holds the widget once it is set as its title bar.
    GtkWidget* header = nullptr;
    std::unique_ptr<GtkTitleButton> minimize;
};

TitleBar* title_bar_of(GtkWindow* w) {
    return w ? static_cast<TitleBar*>(g_object_get_data(G_OBJECT(w), kTitleBarKey)) : nullptr;
}

// The button never takes keyboard focus, so a click leaves it with the content. The caller gets a
// floating reference, which packing takes over.
GtkWidget* title_button(const char* icon, const char* style) {
    GtkWidget* b = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
    gtk_widget_set_can_focus(b, FALSE);
    gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
    GtkStyleContext* sc = gtk_widget_get_style_context(b);
    gtk_style_context_add_class(sc, "titlebutton");
    gtk_style_context_add_class(sc, style);
    return b;
}

// The toolkit draws a shadow (with a compositor) or a resize border (without)
// around a client-decorated window as part of the window itself; without them
// the window is its title bar and content, nothing more.
void add_style_once() {
    // Set only once a screen is found, so a call made without one leaves the style to a later
    // install.
    static bool added = false;
    GdkScreen* screen = gdk_screen_get_default();
    if (added || !screen) return;
    added = true;
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "window.tv-own-title-bar decoration,"
                                    "window.tv-own-title-bar.solid-csd decoration"
                                    " { box-shadow: none; margin: 0; padding: 0; border-width: 0; }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

}  // namespace

void install_title_bar(GtkWindow* w, bool minimizable, bool closable) {
    if (!w || title_bar_of(w)) return;
    add_style_once();
    gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(w)), kStyleClass);
    auto* bar = new TitleBar;
    bar->header = gtk_header_bar_new();
    const char* title = gtk_window_get_title(w);
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar->header), title ? title : "");
    // The header bar's own buttons stay off, or they would appear beside the ones packed below.
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar->header), FALSE);
    // pack_end places from the right edge inwards: close, then minimise.
    if (closable) {
        GtkWidget* close = title_button("window-close-symbolic", "close");
        // Swapped, so the handler receives the window instead of the button. Closing this way
        // raises delete-event, which a handler can still refuse.
        g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_window_close), w);
        gtk_header_bar_pack_end(GTK_HEADER_BAR(bar->header), close);
    }
    if (minimizable) {
        GtkWidget* minimize = title_button("window-minimize-symbolic", "minimize");
        bar->minimize = std::make_unique<GtkTitleButton>(w, minimize);
        gtk_header_bar_pack_end(GTK_HEADER_BAR(bar->header), minimize);
    }
    gtk_widget_show_all(bar->header);
    gtk_window_set_titlebar(w, bar->header);
    g_object_set_data_full(G_OBJECT(w), kTitleBarKey, bar, [](gpointer p) { delete static_cast<TitleBar*>(p); });
    // The bar shows exactly while the window is decorated.
    g_signal_connect(w, "notify::decorated", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer) {
                         GtkWindow* win = GTK_WINDOW(o);
                         if (TitleBar* b = title_bar_of(win))
                             gtk_widget_set_visible(b->header, gtk_window_get_decorated(win));
                     }),
                     nullptr);
}

bool has_title_bar(GtkWindow* w) { return title_bar_of(w) != nullptr; }

// Also null when the bar was installed without a minimise button.
TitleButton* title_bar_minimize_button(GtkWindow* w) {
    TitleBar* bar = title_bar_of(w);
    return bar ? bar->minimize.get() : nullptr;
}

// Asks for the natural height, not the allocated one, so it has an answer before the first layout.
// With a natural height of 40, a client window 640 high leaves 600 for the content.
int title_bar_height(GtkWindow* w) {
    TitleBar* bar = title_bar_of(w);
    if (!bar || !gtk_window_get_decorated(w) || !gtk_widget_get_visible(bar->header)) return 0;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(bar->header, &minimum, &natural);
    return natural;
}

}  // namespace tv::platform::window
