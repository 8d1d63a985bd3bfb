// The application on GTK 3 + WebKitGTK 4.1: start-up (the GtkApplication, single
// instance, and the web context with its persistent data folders, the scheme of
// the embedded files and the page transport), run and exit, automation, the Builder.
#include "framework/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "framework/app_impl.hpp"
#include "framework/page_script.hpp"
#include "framework/text.hpp"
#include "platform/caught_failure.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"

namespace tv::framework {

using platform::json;

namespace detail {

// The code is stored before quit is posted, so run finds it once the loop has ended. Posting moves
// the GTK work to the main thread, whichever thread asked.
void AppImpl::exit(int code) {
    exit_code.store(code);
    auto r = queue.post([this] { quit(); });
    (void)r;
}

void AppImpl::quit() {
    // impls() returns its own list of shared pointers, so each window object outlives its
    // destruction here even if the registry changes meanwhile.
    for (auto& w : registry.impls())
        if (w->alive_) gtk_widget_destroy(w->win);
    g_application_quit(G_APPLICATION(gapp));
}

// Must be called on the thread that is to be the main thread, since the queue is bound to the
// caller before the loop starts.
void AppImpl::run(RunEventCallback cb) {
    on_event = std::move(cb);
    queue.set_main_thread();
    // Makes the GLib loop call on_queue whenever the queue's descriptor is readable, which is how
    // work posted from other threads gets to run.
    g_unix_fd_add(queue.fd(), G_IO_IN, &AppImpl::on_queue, this);
    // Only the program name is passed on, so GApplication never sees options such as
    // "--automation", which command_line has already read.
    char* args[] = {argv0.data(), nullptr};
    // In a second launch of a single-instance program this hands the activation to the first
    // process and returns, so Exit is fired there without a Ready before it.
    int status = g_application_run(G_APPLICATION(gapp), 1, args);
    fire(RunEvent::Exit);
    queue.close();
    int code = exit_code.load();
    // _exit runs no destructors or exit handlers and flushes no stdio buffers, hence the explicit
    // flush. A nonzero requested code wins: exit(3) ends with 3, while exit(0) or a closed last
    // window ends with the loop's own status.
    std::fflush(nullptr);
    ::_exit(code != 0 ? code : status);
}

// Exceptions stop here because on_activate calls this from a GLib signal, and they must not unwind
// through C frames. A failing callback is reported and the program carries on.
void AppImpl::fire(RunEvent e) {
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

void AppImpl::on_startup(GApplication*, gpointer) {}

// The first activation is this process starting; later ones come from further launches and open no
// new windows. Ready is fired after the windows are opened, so the callback can find them.
void AppImpl::on_activate(GApplication*, gpointer self) {
    auto* a = static_cast<AppImpl*>(self);
    if (!a->activated) {
        a->activated = true;
        for (auto& wc : a->ctx.windows) a->open_window(wc);
        a->fire(RunEvent::Ready);
    } else {
        a->fire(RunEvent::Reopen);
    }
}

void AppImpl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* a = static_cast<AppImpl*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, a->ctx.product_name.c_str());
    // Parts that sscanf can't read stay 0, so "1.4" is announced as 1.4.0.
    unsigned maj = 0, min = 0, mic = 0;
    std::sscanf(a->ctx.version.c_str(), "%u.%u.%u", &maj, &min, &mic);
    webkit_application_info_set_version(info, guint64(maj), guint64(min), guint64(mic));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&AppImpl::on_automation_view), a);
}

// Hands the driver a window that already exists instead of creating one, or null when none is
// alive.
WebKitWebView* AppImpl::on_automation_view(WebKitAutomationSession*, gpointer self) {
    auto* a = static_cast<AppImpl*>(self);
    for (auto& w : a->registry.impls())
        if (w->alive_) return w->view;
    return nullptr;
}

}  // namespace detail

namespace {

// Throws when there is no randomness, so no predictable key is ever used; build turns the
// exception into its error text.
std::string fresh_key() {
    std::optional<std::string> key = platform::random_hex(32);
    if (!key) throw std::runtime_error("no random source for the invocation key");
    return std::move(*key);
}

}  // namespace

using detail::AppImpl;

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

// Only an exact "--automation" counts, and other arguments are ignored. Calling this again can't
// switch automation back off.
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

// Checks that need no toolkit come first, then GTK, the web context, the GtkApplication and
// finally the plug-ins. The plug-ins, handler and states are moved out of the Builder along the
// way, so a later failure loses them and the Builder can't simply be asked again.
std::expected<std::unique_ptr<App>, std::string> Builder::build(Context ctx) {
    if (ctx.identifier.empty()) return std::unexpected(std::string("the application has no identifier"));
    if (!ctx.assets) return std::unexpected(std::string("the application has no embedded files"));
    for (auto& w : ctx.windows) {
        // Embedded files are looked up with a leading slash, so "index.html" becomes
        // "/index.html". A missing page is reported here instead of showing up as an empty window.
        std::string path = w.url.starts_with("/") ? w.url : "/" + w.url;
        if (!ctx.assets->find(path))
            return std::unexpected(detail::fmt("window \"{}\": no embedded file {}", w.label, path));
    }
    // Has to precede gtk_init_check, which opens the display with the allowed backends. That call
    // returns false on failure, where gtk_init would end the process.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

    auto a = std::make_unique<AppImpl>();
    a->ctx = std::move(ctx);
    a->state_registry = std::move(impl_->states);
    // A fresh registry keeps states() usable after the move. References handed out by manage()
    // stay valid, as the objects themselves don't move.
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
    // Needs the key, so it comes after it. A page_init that isn't a JSON object is replaced by an
    // empty one.
    a->script = detail::page_script(
        a->key, platform::dump_compact(a->ctx.page_init.is_object() ? a->ctx.page_init : json::object()));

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
    // The context holds its own reference to the data manager, so ours can go.
    g_object_unref(dm);
    // One page from embedded files, no browsing: the smallest memory and disk
    // caches, no back-forward page cache.
    webkit_web_context_set_cache_model(a->wctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The page transport, loaded by every web process of this context.
    webkit_web_context_set_web_extensions_directory(a->wctx, transport_dir->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        a->wctx, g_variant_new("(ss)", a->script.c_str(), (std::string(kAppOrigin) + "/").c_str()));
    // The raw pointer stays valid after build returns, because the unique_ptr is moved but the
    // object it owns is not. The signal handlers below rely on the same.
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
    // A normal launch is always unique. An automated one is unique only when the variable is
    // exactly "1"; "true" or an empty value leaves it non-unique.
    const bool unique = !a->automation || (single && std::strcmp(single, "1") == 0);
    a->gapp =
        gtk_application_new(a->ctx.identifier.c_str(), unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
    if (!a->gapp) return std::unexpected(detail::fmt("invalid application identifier {}", a->ctx.identifier));
    g_signal_connect(a->gapp, "activate", G_CALLBACK(&AppImpl::on_activate), a.get());

    // Setup runs in registration order, before any window exists. The context's pointers lead into
    // the AppImpl, which also owns the plug-ins.
    for (auto& p : a->plugins) {
        PluginContext pc;
        auto it = a->ctx.plugin_settings.find(p->name());
        // A plug-in without an entry gets a null JSON value, not an empty object.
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
            // The first failure ends the build and destroys the half-built application, including
            // plug-ins already set up.
            return std::unexpected(detail::fmt("plug-in {} failed to start: {}", p->name(), e.what()));
        }
    }
    return std::unique_ptr<App>(std::move(a));
}

}  // namespace tv::framework
