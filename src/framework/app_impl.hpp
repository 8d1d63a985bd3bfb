#pragma once
// The running application's state and the types its parts share (app.cpp,
// windows.cpp, delivery.cpp, transport.cpp, scheme.cpp); not for use outside the framework.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/main_queue.hpp"
#include "framework/navigation.hpp"
#include "framework/runtime.hpp"

namespace tv::framework::detail {

struct AppImpl;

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
    void clear_pending();
};
using PagePtr = std::shared_ptr<PageState>;

class PageChannel final : public Channel {
public:
    PageChannel(PagePtr page, uint32_t id, MainQueue* q) : page_(std::move(page)), id_(id), q_(q) {}
    bool send(std::string json_text) noexcept override;
    uint32_t id() const noexcept override { return id_; }

private:
    PagePtr page_;
    uint32_t id_;
    MainQueue* q_;
};

class AppHandleImpl final : public AppHandle {
public:
    explicit AppHandleImpl(MainQueue* q) : q_(q) {}
    bool emit(std::string_view event, std::string payload_json) noexcept override;
    bool emit_to(std::string_view target, std::string_view event, std::string payload_json) noexcept;

private:
    MainQueue* q_;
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
    WindowPtr find(const std::string& label) const override;
    std::vector<WindowPtr> all() const override;
    void add(std::shared_ptr<WindowImpl> w);
    void remove(const std::string& label);
    std::vector<std::shared_ptr<WindowImpl>> impls() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, WindowPtr> map_;
};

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

    static bool is_app_uri(const char* uri) { return uri && detail::is_app_uri(uri); }

    // Start-up, run and exit, automation (app.cpp).
    void exit(int code) override;
    void quit();
    [[noreturn]] void run(RunEventCallback cb) override;
    void fire(RunEvent e);
    static void on_startup(GApplication*, gpointer);
    static void on_activate(GApplication*, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);

    // The queue on the main thread and the delivery to the pages (delivery.cpp).
    static gboolean on_queue(gint, GIOCondition, gpointer self);
    void drain();
    // Main thread only: the pages holding channel messages not handed over yet
    // (whatever drain gathered them), so that everything that runs next for a
    // page comes after them.
    std::vector<PagePtr> waiting_pages;
    static size_t utf16_length(const std::string& s);
    static bool gather(PageState& page, uint32_t channel, const std::string& text);
    void hand_over_channel_messages(PageState& page, bool before_other_work);
    void schedule_hand_over(PageState& page, std::chrono::steady_clock::duration wait);
    static void deliver_channel_batch(const PageState& page);
    static void on_script_done(GObject* view, GAsyncResult* res, gpointer);
    void deliver_event(const std::string& target, const std::string& name, const std::string& payload);

    // The windows and their web views (windows.cpp).
    void open_window(const WindowConfig& cfg);
    static void on_realize(GtkWidget* widget, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static void on_view_close(WebKitWebView*, gpointer data);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);

    // Invocations and the built-in commands (transport.cpp).
    static gboolean on_message(WebKitWebView*, WebKitUserMessage* message, gpointer data);
    void answer_now(WebKitUserMessage* message, bool ok, const std::string& text);
    void handle_message(WindowImpl& w, WebKitUserMessage* message);
    void route(Invocation& inv);
    bool event_command(const std::string& cmd, Invocation& inv);
    bool app_command(const std::string& cmd, Invocation& inv);

    // The scheme of the embedded files (scheme.cpp).
    static void on_app_scheme(WebKitURISchemeRequest* req, gpointer self);
    void serve(WebKitURISchemeRequest* req);
};

}  // namespace tv::framework::detail
