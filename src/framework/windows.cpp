// The windows: each a GTK window holding a web view of the embedded files, the
// registry that finds them by label, and the window and web view signals.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "framework/app_impl.hpp"
#include "framework/navigation.hpp"
#include "platform/log.hpp"
#include "platform/window/title_bar.hpp"

namespace tv::framework {

WindowIcon window_icon_from_png(std::span<const unsigned char> png) {
    WindowIcon icon;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return icon;
    const bool read =
        gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* loaded = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (loaded) {
        // Every icon goes to the window as 8-bit RGBA rows without padding.
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
        const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
        icon.width = w;
        icon.height = h;
        icon.rgba.reserve(size_t(w) * size_t(h) * 4);
        for (int y = 0; y < h; ++y)
            icon.rgba.insert(icon.rgba.end(), pixels + size_t(y) * stride, pixels + size_t(y) * stride + size_t(w) * 4);
        g_object_unref(rgba);
    } else if (!read) {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return icon;
}

}  // namespace tv::framework

namespace tv::framework::detail {

namespace {

// The window's start page: its configured path under the application's origin.
std::string start_uri(const WindowConfig& cfg) {
    return std::string(kAppOrigin) + "/" + (cfg.url.starts_with("/") ? cfg.url.substr(1) : cfg.url);
}

}  // namespace

WindowPtr Registry::find(const std::string& label) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(label);
    return it == map_.end() ? nullptr : it->second;
}

std::vector<WindowPtr> Registry::all() const {
    std::lock_guard lk(mu_);
    std::vector<WindowPtr> v;
    v.reserve(map_.size());
    for (auto& [k, w] : map_) v.push_back(w);
    return v;
}

void Registry::add(std::shared_ptr<WindowImpl> w) {
    std::lock_guard lk(mu_);
    map_[w->label_] = std::move(w);
}

void Registry::remove(const std::string& label) {
    std::lock_guard lk(mu_);
    map_.erase(label);
}

std::vector<std::shared_ptr<WindowImpl>> Registry::impls() const {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<WindowImpl>> v;
    v.reserve(map_.size());
    for (auto& [k, w] : map_) v.push_back(std::static_pointer_cast<WindowImpl>(w));
    return v;
}

void AppImpl::open_window(const WindowConfig& cfg) {
    auto w = std::make_shared<WindowImpl>();
    w->label_ = cfg.label;
    w->cfg = cfg;
    w->app = this;
    w->page = std::make_shared<PageState>();
    w->page->label = cfg.label;

    // The page script and its transport come from the page transport in the
    // web process (top frame only); no script message handler is registered,
    // so no frame can post to the program that way.
    w->ucm = webkit_user_content_manager_new();

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", w->ucm,
                                           "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    w->page->view = w->view;
    if (!cfg.gpu_compositing)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w->view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&AppImpl::on_decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(&AppImpl::on_create), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&AppImpl::on_load_changed), w.get());
    g_signal_connect(w->view, "close", G_CALLBACK(&AppImpl::on_view_close), w.get());
    g_signal_connect(w->view, "user-message-received", G_CALLBACK(&AppImpl::on_message), w.get());

    w->win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(w->win);
    gtk_window_set_application(gw, gapp);
    gtk_window_set_title(gw, cfg.title.c_str());
    if (cfg.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(w->win);
        if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->win, v);
        gtk_widget_set_app_paintable(w->win, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_window_set_default_size(gw, cfg.width, cfg.height);
    if (!cfg.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), cfg.width, cfg.height);
    gtk_window_set_resizable(gw, cfg.resizable);
    if (cfg.centered) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    else if (cfg.x && cfg.y) gtk_window_move(gw, *cfg.x, *cfg.y);
    if (cfg.own_title_bar) platform::window::install_title_bar(gw, cfg.minimizable, cfg.closable);
    gtk_window_set_decorated(gw, cfg.decorations);
    gtk_window_set_deletable(gw, cfg.closable);
    gtk_window_set_skip_taskbar_hint(gw, cfg.skip_taskbar);
    gtk_window_set_keep_above(gw, cfg.always_on_top);
    gtk_window_set_keep_below(gw, cfg.always_on_bottom);
    if (cfg.visible_on_all_workspaces) gtk_window_stick(gw);
    if (cfg.maximized) gtk_window_maximize(gw);
    if (cfg.fullscreen) gtk_window_fullscreen(gw);
    gtk_window_set_focus_on_map(gw, cfg.focus);
    if (ctx.icon.width > 0 && ctx.icon.height > 0 &&
        ctx.icon.rgba.size() == size_t(ctx.icon.width) * size_t(ctx.icon.height) * 4) {
        GBytes* bytes = g_bytes_new(ctx.icon.rgba.data(), ctx.icon.rgba.size());
        GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon.width, ctx.icon.height,
                                                  ctx.icon.width * 4);
        gtk_window_set_icon(gw, pb);
        g_object_unref(pb);
        g_bytes_unref(bytes);
    }
    g_signal_connect(w->win, "realize", G_CALLBACK(&AppImpl::on_realize), w.get());
    g_signal_connect(w->win, "destroy", G_CALLBACK(&AppImpl::on_destroy), w.get());
    gtk_container_add(GTK_CONTAINER(w->win), GTK_WIDGET(w->view));

    registry.add(w);
    webkit_web_view_load_uri(w->view, start_uri(cfg).c_str());
    if (cfg.visible) gtk_widget_show_all(w->win);
}

void AppImpl::on_realize(GtkWidget* widget, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk) return;
    int funcs = GDK_FUNC_MOVE;
    if (w->cfg.resizable) funcs |= GDK_FUNC_RESIZE;
    if (w->cfg.minimizable) funcs |= GDK_FUNC_MINIMIZE;
    if (w->cfg.maximizable && w->cfg.resizable) funcs |= GDK_FUNC_MAXIMIZE;
    if (w->cfg.closable) funcs |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk, GdkWMFunction(funcs));
}

void AppImpl::on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    w->alive_ = false;
    if (w->page) {
        w->page->alive = false;
        w->page->clear_pending();
    }
    w->page.reset();
    w->app->registry.remove(w->label_);  // may free w: last use
}

void AppImpl::on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    if (w->alive_) gtk_widget_destroy(w->win);
}

void AppImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
    if (ev != WEBKIT_LOAD_COMMITTED) return;
    auto* w = static_cast<WindowImpl*>(data);
    // A new document: the old one's channels are gone.
    if (w->page) {
        w->page->alive = false;
        w->page->clear_pending();
    }
    w->page = std::make_shared<PageState>();
    w->page->view = view;
    w->page->label = w->label_;
    // The main frame shows the application's documents only (this signal is
    // the main frame's alone). A document that needs no request, about:blank,
    // reaches it without a response to refuse, and the navigation's decision
    // does not say which frame it moves (subframes may be blank), so a frame
    // allowed to navigate the top could blank the window for good: the
    // window's start page is loaded again instead.
    const char* uri = webkit_web_view_get_uri(view);
    if (!is_app_uri(uri)) {
        platform::stderr_line("[framework] the main frame left the application; its start page is loaded again");
        webkit_web_view_load_uri(view, start_uri(w->cfg).c_str());
    }
}

gboolean AppImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second window: the request goes to the URL opener (which applies
        // its scope), or is dropped.
        WebKitNavigationAction* a =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
        if (uri && w->app->url_opener) {
            try {
                w->app->url_opener(uri);
            } catch (...) {
            }
        }
        webkit_policy_decision_ignore(d);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // Decided before the request leaves; a navigation of any frame (the
        // main frame's and the subframes' look alike here).
        WebKitNavigationAction* a =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
        if (!uri || !detail::navigation_allowed(uri, w->app->ctx.content_security_policy)) {
            platform::stderr_line("[framework] refused a navigation away from the application");
            webkit_policy_decision_ignore(d);
            return TRUE;
        }
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // The main frame shows the application's documents only (the rule
        // above admits the framed payment pages for every frame).
        auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
        if (webkit_response_policy_decision_is_main_frame_main_resource(rd)) {
            const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
            if (!is_app_uri(uri)) {
                platform::stderr_line("[framework] refused a navigation of the main frame away from the application");
                webkit_policy_decision_ignore(d);
                return TRUE;
            }
        }
    }
    return FALSE;
}

GtkWidget* AppImpl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace tv::framework::detail
