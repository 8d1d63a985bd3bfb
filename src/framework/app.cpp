// The application on GTK 3 + WebKitGTK 4.1: the GtkApplication (single instance),
// the web context with its persistent data folders and the scheme of the
// embedded files, the windows, the invocation transport, channels and events.
#include "framework/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <glib-unix.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "framework/text.hpp"
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/main_queue.hpp"
#include "framework/navigation.hpp"
#include "framework/page_script.hpp"
#include "framework/runtime.hpp"
#include "platform/caught_failure.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/window/title_bar.hpp"

namespace tv::framework {

using platform::json;

struct AppImpl;

namespace {

// The name of the page transport's user messages (page_transport/extension.cpp).
constexpr const char* kMessageName = "tvipc";
constexpr size_t kDrainBudget = 20000;  // items handled per wake-up before yielding to the loop

struct ReplyHolder;

// One loaded document of a window. Channels made by a document die with it.
struct PageState {
    std::atomic<bool> alive{true};
    WebKitWebView* view = nullptr;  // main thread only
    std::string label;
    // Main thread only: channel messages not yet handed to the page (ids and
    // lengths comma-separated, the messages back to back).
    std::string ids, lens, body;
    std::chrono::steady_clock::time_point last_hand_over{};
    guint hand_over_timer = 0;  // set while gathered messages wait for their turn
    // True while that timer is pending: it drains the queue when it fires, so a
    // channel message sent meanwhile need not wake the main thread by itself
    // (read by senders on any thread).
    std::atomic<bool> turn_pending{false};
    void clear_pending() {
        if (hand_over_timer) g_source_remove(hand_over_timer);
        hand_over_timer = 0;
        turn_pending = false;
        ids.clear();
        lens.clear();
        body.clear();
        ids.shrink_to_fit();
        lens.shrink_to_fit();
        body.shrink_to_fit();
    }
};
using PagePtr = std::shared_ptr<PageState>;

class PageChannel final : public Channel {
public:
    PageChannel(PagePtr page, uint32_t id, MainQueue* q) : page_(std::move(page)), id_(id), q_(q) {}
    bool send(std::string json_text) noexcept override {
        if (!page_->alive.load(std::memory_order_relaxed)) return false;
        // The page receives text: refuse what is not UTF-8 (or holds a NUL).
        if (json_text.find('\0') != std::string::npos ||
            !g_utf8_validate(json_text.data(), gssize(json_text.size()), nullptr))
            return false;
        auto* n = new (std::nothrow) MainQueue::Node;
        if (!n) return false;
        n->item.kind = QueueItem::ChannelMsg;
        n->item.page = page_;
        n->item.channel = id_;
        n->item.text = std::move(json_text);
        return q_->push(n, &page_->turn_pending);
    }
    uint32_t id() const noexcept override { return id_; }

private:
    PagePtr page_;
    uint32_t id_;
    MainQueue* q_;
};

class AppHandleImpl final : public AppHandle {
public:
    explicit AppHandleImpl(MainQueue* q) : q_(q) {}
    bool emit(std::string_view event, std::string payload_json) noexcept override { return emit_to({}, event, std::move(payload_json)); }
    bool emit_to(std::string_view target, std::string_view event, std::string payload_json) noexcept {
        try {
            if (!g_utf8_validate(event.data(), gssize(event.size()), nullptr) || event.find('\0') != std::string_view::npos ||
                !g_utf8_validate(payload_json.data(), gssize(payload_json.size()), nullptr) ||
                payload_json.find('\0') != std::string::npos)
                return false;
            auto* n = new MainQueue::Node;
            n->item.kind = QueueItem::Event;
            n->item.name.assign(event);
            n->item.target.assign(target);
            n->item.text = std::move(payload_json);
            return q_->push(n);
        } catch (...) {
            return false;
        }
    }

private:
    MainQueue* q_;
};

bool is_app_uri(const char* uri) { return uri && detail::is_app_uri(uri); }

std::string fresh_key() {
    unsigned char b[32];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t r = getrandom(b + got, sizeof b - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random source for the invocation key");
        }
        got += size_t(r);
    }
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

// The answer of one page invocation; lives and dies on the main thread.
struct ReplyHolder {
    WebKitUserMessage* message = nullptr;
    explicit ReplyHolder(WebKitUserMessage* m) : message(WEBKIT_USER_MESSAGE(g_object_ref(m))) {}
    ReplyHolder(const ReplyHolder&) = delete;
    ReplyHolder& operator=(const ReplyHolder&) = delete;
    ~ReplyHolder() { g_object_unref(message); }
    void answer(const std::string& text) {
        // A user message carries UTF-8 text only.
        gchar* valid = g_utf8_make_valid(text.c_str(), -1);
        webkit_user_message_send_reply(message, webkit_user_message_new(kMessageName, g_variant_new_take_string(valid)));
    }
};

struct WindowImpl final : Window {
    std::string label_;
    WindowConfig cfg;
    AppImpl* app = nullptr;
    GtkWidget* win = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    PagePtr page;  // main thread only
    std::atomic<bool> alive_{true};

    const std::string& label() const noexcept override { return label_; }
    GtkWindow* gtk_window() const noexcept override { return alive_ ? GTK_WINDOW(win) : nullptr; }
    WebKitWebView* web_view() const noexcept override { return alive_ ? view : nullptr; }
    bool alive() const noexcept override { return alive_.load(); }
};

class Registry final : public WindowRegistry {
public:
    WindowPtr find(const std::string& label) const override {
        std::lock_guard lk(mu_);
        auto it = map_.find(label);
        return it == map_.end() ? nullptr : it->second;
    }
    std::vector<WindowPtr> all() const override {
        std::lock_guard lk(mu_);
        std::vector<WindowPtr> v;
        for (auto& [k, w] : map_) v.push_back(w);
        return v;
    }
    void add(std::shared_ptr<WindowImpl> w) {
        std::lock_guard lk(mu_);
        map_[w->label_] = std::move(w);
    }
    void remove(const std::string& label) {
        std::lock_guard lk(mu_);
        map_.erase(label);
    }
    std::vector<std::shared_ptr<WindowImpl>> impls() const {
        std::lock_guard lk(mu_);
        std::vector<std::shared_ptr<WindowImpl>> v;
        for (auto& [k, w] : map_) v.push_back(std::static_pointer_cast<WindowImpl>(w));
        return v;
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, WindowPtr> map_;
};

}  // namespace

struct AppImpl final : App {
    Context ctx;
    std::unique_ptr<StateRegistry> state_registry;
    std::vector<PluginPtr> plugins;
    CommandHandler handler;
    bool automation = false;
    std::string argv0 = "tollivance";

    MainQueue queue;
    AppHandleImpl app_handle{&queue};
    AsioRuntime rt;
    Registry registry;
    std::string key;
    std::string script;
    std::function<void(const std::string&)> url_opener;

    GtkApplication* gapp = nullptr;
    WebKitWebContext* wctx = nullptr;
    RunEventCallback on_event;
    bool activated = false;
    std::atomic<int> exit_code{0};
    std::atomic<uint32_t> next_listener{1};

    AppHandle& handle() override { return app_handle; }
    Runtime& runtime() override { return rt; }
    MainThread& main_thread() override { return queue; }
    WindowRegistry& windows() override { return registry; }
    StateRegistry& states() override { return *state_registry; }

    void exit(int code) override {
        exit_code.store(code);
        auto r = queue.post([this] { quit(); });
        (void)r;
    }

    void quit() {
        for (auto& w : registry.impls())
            if (w->alive_) gtk_widget_destroy(w->win);
        g_application_quit(G_APPLICATION(gapp));
    }

    [[noreturn]] void run(RunEventCallback cb) override {
        on_event = std::move(cb);
        queue.set_main_thread();
        g_unix_fd_add(queue.fd(), G_IO_IN, &AppImpl::on_queue, this);
        char* args[] = {argv0.data(), nullptr};
        int status = g_application_run(G_APPLICATION(gapp), 1, args);
        fire(RunEvent::Exit);
        queue.close();
        int code = exit_code.load();
        std::fflush(nullptr);
        ::_exit(code != 0 ? code : status);
    }

    void fire(RunEvent e) {
        if (!on_event) return;
        try {
            on_event(app_handle, e);
        } catch (const std::exception& ex) {
            platform::stderr_line(std::string("[framework] run-event callback failed: ") + ex.what());
            platform::report_caught_failure("run-event callback");
        } catch (...) {
            platform::stderr_line("[framework] run-event callback failed");
            platform::report_caught_failure("run-event callback");
        }
    }

    // ---- the queue on the main thread ----

    static gboolean on_queue(gint, GIOCondition, gpointer self) {
        static_cast<AppImpl*>(self)->drain();
        return G_SOURCE_CONTINUE;
    }

    void drain() {
        queue.rearm();
        auto hand_over = [&](bool before_other_work) {
            auto pages = std::move(waiting_pages);
            waiting_pages.clear();
            for (auto& p : pages) {
                hand_over_channel_messages(*p, before_other_work);
                if (!p->ids.empty()) waiting_pages.push_back(std::move(p));
            }
        };
        QueueItem it;
        size_t n = 0;
        while (n < kDrainBudget && queue.pop(it)) {
            ++n;
            if (it.kind == QueueItem::ChannelMsg) {
                auto page = std::static_pointer_cast<PageState>(std::move(it.page));
                if (gather(*page, it.channel, it.text) &&
                    std::find(waiting_pages.begin(), waiting_pages.end(), page) == waiting_pages.end())
                    waiting_pages.push_back(std::move(page));
                it = QueueItem{};
                continue;
            }
            // What runs next (a command's answer, an event) reaches the page after
            // the channel messages that were sent before it.
            hand_over(true);
            if (it.kind == QueueItem::Job) {
                try {
                    if (it.job) it.job();
                } catch (const std::exception& e) {
                    platform::stderr_line(std::string("[framework] a main-thread job threw: ") + e.what());
                    platform::report_caught_failure("main-thread job");
                } catch (...) {
                    platform::stderr_line("[framework] a main-thread job threw");
                    platform::report_caught_failure("main-thread job");
                }
            } else {
                deliver_event(it.target, it.name, it.text);
            }
            it = QueueItem{};
        }
        hand_over(false);
        if (n == kDrainBudget) queue.wake();
    }

    // Main thread only: the pages holding channel messages not handed over yet
    // (whatever drain gathered them), so that everything that runs next for a
    // page comes after them.
    std::vector<PagePtr> waiting_pages;

    // Number of UTF-16 code units of valid UTF-8 text (what the page's string length counts).
    static size_t utf16_length(const std::string& s) {
        size_t n = 0;
        for (unsigned char c : s) {
            if ((c & 0xC0) == 0x80) continue;  // continuation byte
            n += (c >= 0xF0) ? 2 : 1;
        }
        return n;
    }

    // Appends one message to what the page has not received yet; false when the
    // page is gone.
    static bool gather(PageState& page, uint32_t channel, const std::string& text) {
        if (!page.alive.load() || !page.view) return false;
        if (!page.ids.empty()) {
            page.ids += ',';
            page.lens += ',';
        }
        page.ids += std::to_string(channel);
        page.lens += std::to_string(utf16_length(text));
        page.body += text;
        return true;
    }

    // Every hand-over wakes the web process (its cost is mostly that wake-up,
    // whatever the number of messages), so a page gets its messages at most
    // this often: the level meters' 15 messages per second and stream arrive
    // in a few batches, each message at most this late, none dropped.
    static constexpr auto kHandOverSpacing = std::chrono::milliseconds(100);

    // Hands the page's gathered messages over when their turn has come, or at
    // once when something else for the page must follow them; else a timer
    // brings their turn.
    void hand_over_channel_messages(PageState& page, bool before_other_work) {
        if (page.ids.empty()) return;
        if (!page.alive.load() || !page.view) {
            page.clear_pending();
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto due = page.last_hand_over + kHandOverSpacing;
        if (now < due && !before_other_work) {
            if (!page.hand_over_timer) schedule_hand_over(page, due - now);
            return;
        }
        deliver_channel_batch(page);
        page.last_hand_over = now;
        page.clear_pending();
    }

    struct HandOverTurn {
        AppImpl* app;
        PagePtr page;
    };

    void schedule_hand_over(PageState& page, std::chrono::steady_clock::duration wait) {
        PagePtr self;
        for (auto& w : registry.impls())
            if (w->page.get() == &page) self = w->page;
        if (!self) return;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        page.turn_pending = true;
        page.hand_over_timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, guint(std::max<long long>(ms, 1)),
            [](gpointer p) -> gboolean {
                auto* t = static_cast<HandOverTurn*>(p);
                t->page->hand_over_timer = 0;
                // Cleared before draining: what the page's channels sent
                // without waking the main thread is in the queue by now, and
                // later sends wake it again.
                t->page->turn_pending = false;
                t->app->drain();
                return G_SOURCE_REMOVE;
            },
            new HandOverTurn{this, std::move(self)}, [](gpointer p) { delete static_cast<HandOverTurn*>(p); });
    }

    // One user message to the page; the page transport calls the document's
    // delivery function with it (page_transport/extension.cpp). Messages and
    // answers share the one connection to the web process, so they arrive in
    // the order they were sent.
    static void deliver_channel_batch(const PageState& page) {
        webkit_web_view_send_message_to_page(
            page.view,
            webkit_user_message_new(detail::kChannelDelivery, g_variant_new("(sss)", page.ids.c_str(), page.lens.c_str(),
                                                                            page.body.c_str())),
            nullptr, nullptr, nullptr);
    }

    // A delivery that fails is reported once per process (the page stays usable).
    static void on_script_done(GObject* view, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
        if (v) g_object_unref(v);
        if (err) {
            static std::atomic<bool> told{false};
            if (!told.exchange(true))
                platform::stderr_line(std::string("[framework] delivery to the page failed: ") + err->message);
            g_error_free(err);
        }
    }

    void deliver_event(const std::string& target, const std::string& name, const std::string& payload) {
        for (auto& w : registry.impls()) {
            if (!target.empty() && w->label_ != target) continue;
            if (!w->page || !w->page->alive.load() || !w->view) continue;
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
            g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
            webkit_web_view_call_async_javascript_function(
                w->view, "const i = window.__TV_IPC__; if (i) i.deliverEvent(name, payload);", -1,
                g_variant_builder_end(&b), nullptr, nullptr, nullptr, &AppImpl::on_script_done, nullptr);
        }
    }

    // ---- start-up ----

    static void on_startup(GApplication*, gpointer) {}

    static void on_activate(GApplication*, gpointer self) {
        auto* a = static_cast<AppImpl*>(self);
        if (!a->activated) {
            a->activated = true;
            for (auto& wc : a->ctx.windows) a->open_window(wc);
            a->fire(RunEvent::Ready);
        } else {
            a->fire(RunEvent::Reopen);
        }
    }

    void open_window(const WindowConfig& cfg) {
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

        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager",
                                               w->ucm, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                               nullptr));
        w->page->view = w->view;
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
        if (cfg.centered)
            gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
        else if (cfg.x && cfg.y)
            gtk_window_move(gw, *cfg.x, *cfg.y);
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
            GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon.width,
                                                      ctx.icon.height, ctx.icon.width * 4);
            gtk_window_set_icon(gw, pb);
            g_object_unref(pb);
            g_bytes_unref(bytes);
        }
        g_signal_connect(w->win, "realize", G_CALLBACK(&AppImpl::on_realize), w.get());
        g_signal_connect(w->win, "destroy", G_CALLBACK(&AppImpl::on_destroy), w.get());
        gtk_container_add(GTK_CONTAINER(w->win), GTK_WIDGET(w->view));

        registry.add(w);
        std::string url = std::string(kAppOrigin) + "/" + (cfg.url.starts_with("/") ? cfg.url.substr(1) : cfg.url);
        webkit_web_view_load_uri(w->view, url.c_str());
        if (cfg.visible) gtk_widget_show_all(w->win);
    }

    static void on_realize(GtkWidget* widget, gpointer data) {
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

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<WindowImpl*>(data);
        w->alive_ = false;
        if (w->page) {
            w->page->alive = false;
            w->page->clear_pending();
        }
        w->page.reset();
        w->app->registry.remove(w->label_);  // may free w: last use
    }

    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* w = static_cast<WindowImpl*>(data);
        if (w->alive_) gtk_widget_destroy(w->win);
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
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
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* w = static_cast<WindowImpl*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // No second window: the request goes to the URL opener (which applies
            // its scope), or is dropped.
            WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(d));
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
            WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(d));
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

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // ---- invocations ----

    static gboolean on_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
        const char* name = webkit_user_message_get_name(message);
        if (!name || std::strcmp(name, kMessageName) != 0) return FALSE;
        auto* w = static_cast<WindowImpl*>(data);
        w->app->handle_message(*w, message);
        return TRUE;
    }

    void answer_now(WebKitUserMessage* message, bool ok, const std::string& text) {
        ReplyHolder(message).answer((ok ? "1" : "0") + text);
    }

    void handle_message(WindowImpl& w, WebKitUserMessage* message) {
        // Only the top frame of the application's own origin has the transport
        // and holds the key.
        std::string text;
        GVariant* params = webkit_user_message_get_parameters(message);
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(params, nullptr);
        auto nl = text.find('\n');
        if (text.size() < key.size() || nl == std::string::npos || nl < key.size() ||
            !same_key(std::string_view(text).substr(0, key.size()), key) ||
            !is_app_uri(webkit_web_view_get_uri(w.view))) {
            answer_now(message, false, json("invocation refused").dump());
            return;
        }
        Invocation inv;
        inv.name = text.substr(key.size(), nl - key.size());
        inv.args_text = text.substr(nl + 1);
        if (inv.args_text.empty()) inv.args_text = "{}";
        inv.args = json::parse(inv.args_text, nullptr, false);
        if (inv.args.is_discarded()) {
            answer_now(message, false, json("invalid args: the argument text is not JSON").dump());
            return;
        }
        auto holder = std::make_shared<ReplyHolder>(message);
        MainQueue* q = &queue;
        inv.resolver = Resolver(inv.name, [holder, q](bool ok, std::string text) mutable {
            auto h = std::move(holder);
            std::string body = ok ? "1" + text : "0" + json(text).dump();
            if (q->is_main_thread()) {
                h->answer(body);
                return;
            }
            auto r = q->post([h = std::move(h), body = std::move(body)] { h->answer(body); });
            (void)r;
        });
        inv.window_label = w.label_;
        inv.window = registry.find(w.label_);
        inv.app = &app_handle;
        inv.runtime = &rt;
        inv.main_thread = &queue;
        inv.states = state_registry.get();
        PagePtr page = w.page;
        inv.make_channel = [page, q](uint32_t id) -> ChannelPtr {
            if (!page || !page->alive.load()) return nullptr;
            return std::make_shared<PageChannel>(page, id, q);
        };
        route(inv);
    }

    void route(Invocation& inv) {
        try {
            if (is_framework_command(inv.name)) {
                if (!ctx.access.allows(inv.name, inv.window_label, true)) {
                    inv.resolver.reject(detail::fmt("{} not allowed on window \"{}\"", inv.name, inv.window_label));
                    return;
                }
                std::string_view rest = std::string_view(inv.name).substr(7);
                auto bar = rest.find('|');
                if (bar == std::string_view::npos) {
                    inv.resolver.reject(not_found_message(inv.name));
                    return;
                }
                std::string plugin(rest.substr(0, bar));
                std::string cmd(rest.substr(bar + 1));
                bool taken = false;
                if (plugin == "event")
                    taken = event_command(cmd, inv);
                else if (plugin == "app")
                    taken = app_command(cmd, inv);
                else
                    for (auto& p : plugins)
                        if (p->name() == plugin) {
                            taken = p->handle(cmd, inv);
                            break;
                        }
                if (!taken) inv.resolver.reject(not_found_message(inv.name));
                return;
            }
            if (!handler || !handler(inv)) inv.resolver.reject(not_found_message(inv.name));
        } catch (const std::exception& e) {
            platform::report_caught_failure("framework command");
            inv.resolver.reject(detail::fmt("command {} panicked: {}", inv.name, e.what()));
        } catch (...) {
            platform::report_caught_failure("framework command");
            inv.resolver.reject(detail::fmt("command {} panicked", inv.name));
        }
    }

    bool event_command(const std::string& cmd, Invocation& inv) {
        if (cmd == "listen") {
            auto ev = inv.read_text("event");
            if (!ev) return inv.resolver.reject(ev.error()), true;
            auto id = inv.read_unsigned("handler");
            if (!id) return inv.resolver.reject(id.error()), true;
            inv.resolver.resolve(json(*id));
            return true;
        }
        if (cmd == "unlisten") {
            auto ev = inv.read_text("event");
            if (!ev) return inv.resolver.reject(ev.error()), true;
            inv.resolver.resolve(json(nullptr));
            return true;
        }
        if (cmd == "emit" || cmd == "emit_to") {
            auto ev = inv.read_text("event");
            if (!ev) return inv.resolver.reject(ev.error()), true;
            auto payload = inv.read_opt_json("payload");
            if (!payload) return inv.resolver.reject(payload.error()), true;
            std::string target;
            if (cmd == "emit_to") {
                auto t = inv.read_json("target");
                if (!t) return inv.resolver.reject(t.error()), true;
                if (t->is_string())
                    target = t->get<std::string>();
                else if (t->is_object() && t->contains("label") && (*t)["label"].is_string())
                    target = (*t)["label"].get<std::string>();
                else
                    return inv.resolver.reject(inv.arg_error("target", "expected a window label")), true;
            }
            std::string text = payload->has_value() ? platform::dump_compact(**payload) : "null";
            bool ok = app_handle.emit_to(target, *ev, std::move(text));
            if (ok)
                inv.resolver.resolve(json(nullptr));
            else
                inv.resolver.reject("the event could not be queued");
            return true;
        }
        return false;
    }

    bool app_command(const std::string& cmd, Invocation& inv) {
        if (cmd == "name") return inv.resolver.resolve(json(ctx.product_name)), true;
        if (cmd == "version") return inv.resolver.resolve(json(ctx.version)), true;
        if (cmd == "identifier") return inv.resolver.resolve(json(ctx.identifier)), true;
        if (cmd == "framework_version")
            return inv.resolver.resolve(json(detail::fmt("webkitgtk {}.{}.{}", webkit_get_major_version(),
                                                         webkit_get_minor_version(), webkit_get_micro_version()))),
                   true;
        if (cmd == "bundle_type") return inv.resolver.resolve(json(nullptr)), true;
        if (cmd == "register_listener" || cmd == "remove_listener") return inv.resolver.resolve(json(nullptr)), true;
        return false;
    }

    // ---- the scheme of the embedded files ----

    static void on_app_scheme(WebKitURISchemeRequest* req, gpointer self) {
        static_cast<AppImpl*>(self)->serve(req);
    }

    void serve(WebKitURISchemeRequest* req) {
        const char* uri = webkit_uri_scheme_request_get_uri(req);
        const char* p = webkit_uri_scheme_request_get_path(req);
        std::string path = p ? p : "";
        if (path.empty() || path == "/") path = "/index.html";
        const EmbeddedFile* f = is_app_uri(uri) && ctx.assets ? ctx.assets->find(path) : nullptr;
        std::optional<std::string> body;
        if (f) body = decompress(*f);
        int status = 200;
        std::string type;
        if (!body) {
            status = 404;
            body = "not found";
            type = "text/plain; charset=utf-8";
        } else {
            type = std::string(mime_type_for(path));
        }
        GBytes* bytes = g_bytes_new(body->data(), body->size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(body->size()));
        webkit_uri_scheme_response_set_status(resp, guint(status), status == 200 ? "OK" : "Not Found");
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(h, "Content-Type", type.c_str());
        soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
        if (!ctx.content_security_policy.empty())
            soup_message_headers_append(h, "Content-Security-Policy", ctx.content_security_policy.c_str());
        webkit_uri_scheme_response_set_http_headers(resp, h);
        webkit_uri_scheme_request_finish_with_response(req, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // ---- automation ----

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        auto* a = static_cast<AppImpl*>(self);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, a->ctx.product_name.c_str());
        unsigned maj = 0, min = 0, mic = 0;
        std::sscanf(a->ctx.version.c_str(), "%u.%u.%u", &maj, &min, &mic);
        webkit_application_info_set_version(info, guint64(maj), guint64(min), guint64(mic));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&AppImpl::on_automation_view), a);
    }

    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
        auto* a = static_cast<AppImpl*>(self);
        for (auto& w : a->registry.impls())
            if (w->alive_) return w->view;
        return nullptr;
    }
};

// ---- Builder ----

struct Builder::Impl {
    std::unique_ptr<StateRegistry> states = std::make_unique<StateRegistry>();
    std::vector<PluginPtr> plugins;
    CommandHandler handler;
    bool automation = false;
    std::string argv0 = "tollivance";
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;

Builder& Builder::command_line(int argc, char** argv) {
    if (argc > 0 && argv[0]) impl_->argv0 = argv[0];
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--automation") == 0) impl_->automation = true;
    return *this;
}
bool Builder::automation() const { return impl_->automation; }
Builder& Builder::plugin(PluginPtr p) {
    impl_->plugins.push_back(std::move(p));
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler h) {
    impl_->handler = std::move(h);
    return *this;
}
StateRegistry& Builder::states() { return *impl_->states; }

std::expected<std::unique_ptr<App>, std::string> Builder::build(Context ctx) {
    if (ctx.identifier.empty()) return std::unexpected(std::string("the application has no identifier"));
    if (!ctx.assets) return std::unexpected(std::string("the application has no embedded files"));
    for (auto& w : ctx.windows) {
        std::string path = w.url.starts_with("/") ? w.url : "/" + w.url;
        if (!ctx.assets->find(path))
            return std::unexpected(detail::fmt("window \"{}\": no embedded file {}", w.label, path));
    }
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

    auto a = std::make_unique<AppImpl>();
    a->ctx = std::move(ctx);
    a->state_registry = std::move(impl_->states);
    impl_->states = std::make_unique<StateRegistry>();
    a->plugins = std::move(impl_->plugins);
    a->handler = std::move(impl_->handler);
    a->automation = impl_->automation;
    a->argv0 = impl_->argv0;
    try {
        a->key = fresh_key();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    a->script = detail::page_script(a->key, platform::dump_compact(a->ctx.page_init.is_object() ? a->ctx.page_init : json::object()));

    auto transport_dir = detail::page_transport_dir();
    if (!transport_dir) return std::unexpected(transport_dir.error());

    std::filesystem::path data;
    try {
        data = platform::data_dir() / "webkit";
        platform::ensure_private_dir(data);
        platform::ensure_private_dir(data / "data");
        platform::ensure_private_dir(data / "cache");
    } catch (const std::exception& e) {
        return std::unexpected(std::string("web storage folder: ") + e.what());
    }
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
        "base-data-directory", (data / "data").c_str(), "base-cache-directory", (data / "cache").c_str(), nullptr);
    a->wctx = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    // The page transport, loaded by every web process of this context.
    webkit_web_context_set_web_extensions_directory(a->wctx, transport_dir->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        a->wctx, g_variant_new("(ss)", a->script.c_str(), (std::string(kAppOrigin) + "/").c_str()));
    webkit_web_context_register_uri_scheme(a->wctx, kAppScheme, &AppImpl::on_app_scheme, a.get(), nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(a->wctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kAppScheme);
    if (a->automation) {
        webkit_web_context_set_automation_allowed(a->wctx, TRUE);
        g_signal_connect(a->wctx, "automation-started", G_CALLBACK(&AppImpl::on_automation_started), a.get());
    }

    // Single instance by identifier; under automation every launch is its own
    // instance, so that parallel automated sessions do not meet. With
    // TOLLIVANCE_AUTOMATION_SINGLE_INSTANCE=1 in the environment an automated
    // launch stays the single instance (a later launch becomes its Reopen), for
    // automated checks of the second launch; give such runs their own session bus.
    const char* single = std::getenv("TOLLIVANCE_AUTOMATION_SINGLE_INSTANCE");
    const bool unique = !a->automation || (single && std::strcmp(single, "1") == 0);
    a->gapp = gtk_application_new(a->ctx.identifier.c_str(),
                                  unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
    if (!a->gapp) return std::unexpected(detail::fmt("invalid application identifier {}", a->ctx.identifier));
    g_signal_connect(a->gapp, "activate", G_CALLBACK(&AppImpl::on_activate), a.get());

    for (auto& p : a->plugins) {
        PluginContext pc;
        auto it = a->ctx.plugin_settings.find(p->name());
        pc.settings = it == a->ctx.plugin_settings.end() ? json() : *it;
        pc.product_name = a->ctx.product_name;
        pc.version = a->ctx.version;
        pc.identifier = a->ctx.identifier;
        pc.app = &a->app_handle;
        pc.runtime = &a->rt;
        pc.main_thread = &a->queue;
        pc.states = a->state_registry.get();
        pc.windows = &a->registry;
        pc.url_opener = &a->url_opener;
        AppImpl* raw = a.get();
        pc.exit = [raw](int code) { raw->exit(code); };
        pc.access = &a->ctx.access;
        try {
            p->setup(pc);
        } catch (const std::exception& e) {
            return std::unexpected(detail::fmt("plug-in {} failed to start: {}", p->name(), e.what()));
        }
    }
    return std::unique_ptr<App>(std::move(a));
}

}  // namespace tv::framework
