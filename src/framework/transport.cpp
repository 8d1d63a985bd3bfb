// Invocations from the pages: the key check, the answer, the routing to the
// plug-ins and the command handler, and the built-in "event" and "app" commands.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "framework/access.hpp"
#include "framework/app_impl.hpp"
#include "framework/text.hpp"
#include "platform/caught_failure.hpp"
#include "platform/json_util.hpp"

namespace tv::framework::detail {

using platform::json;

namespace {

// The name of the page transport's user messages (page_transport/extension.cpp).
constexpr const char* kMessageName = "tvipc";

// Differences are gathered over the whole length instead of stopping at the first one, so the time
// taken does not tell how many leading bytes matched. Only a length mismatch returns early.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

// The answer of one page invocation; lives and dies on the main thread.
struct ReplyHolder {
    WebKitUserMessage* message = nullptr;
    // Takes its own reference, because the answer may be sent long after the signal handler that
    // delivered the message has returned.
    explicit ReplyHolder(WebKitUserMessage* m) : message(WEBKIT_USER_MESSAGE(g_object_ref(m))) {}
    ReplyHolder(const ReplyHolder&) = delete;
    ReplyHolder& operator=(const ReplyHolder&) = delete;
    ~ReplyHolder() { g_object_unref(message); }
    void answer(const std::string& text) {
        // A user message carries UTF-8 text only.
        gchar* valid = g_utf8_make_valid(text.c_str(), -1);
        // The variant takes over the string made above, so there is no g_free here; the new
        // message in turn takes the floating variant.
        webkit_user_message_send_reply(message,
                                       webkit_user_message_new(kMessageName, g_variant_new_take_string(valid)));
    }
};

}  // namespace

// FALSE leaves a message of another name to other handlers. TRUE claims it, which also allows the
// reply to be sent after this handler returns.
gboolean AppImpl::on_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    const char* name = webkit_user_message_get_name(message);
    if (!name || std::strcmp(name, kMessageName) != 0) return FALSE;
    auto* w = static_cast<WindowImpl*>(data);
    w->app->handle_message(*w, message);
    return TRUE;
}

void AppImpl::answer_now(WebKitUserMessage* message, bool ok, const std::string& text) {
    ReplyHolder(message).answer((ok ? "1" : "0") + text);
}

void AppImpl::handle_message(WindowImpl& w, WebKitUserMessage* message) {
    // Only the top frame of the application's own origin has the transport
    // and holds the key.
    std::string text;
    // The text is the key, the command name, a newline, then the arguments as JSON. Parameters of
    // another type leave it empty.
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(params, nullptr);
    auto nl = text.find('\n');
    // The order matters: the length and newline tests come before the key is cut out and compared.
    // A newline inside the key's span is refused too, or the length computed for the name below
    // would wrap around.
    if (text.size() < key.size() || nl == std::string::npos || nl < key.size() ||
        !same_key(std::string_view(text).substr(0, key.size()), key) || !is_app_uri(webkit_web_view_get_uri(w.view))) {
        answer_now(message, false, json("invocation refused").dump());
        return;
    }
    Invocation inv;
    // With a key of 4 characters and the newline at 10, the name is the 6 characters from 4 and
    // the arguments start at 11.
    inv.name = text.substr(key.size(), nl - key.size());
    inv.args_text = text.substr(nl + 1);
    if (inv.args_text.empty()) inv.args_text = "{}";
    // Parsing with exceptions off gives a discarded value on bad input, so the page gets an answer
    // instead of a throw from inside a GTK signal.
    inv.args = json::parse(inv.args_text, nullptr, false);
    if (inv.args.is_discarded()) {
        answer_now(message, false, json("invalid args: the argument text is not JSON").dump());
        return;
    }
    auto holder = std::make_shared<ReplyHolder>(message);
    MainQueue* q = &queue;
    // The resolver owns the reply, so a command may answer after this function returns and from
    // another thread. A success text is already JSON and goes out as it is, null becoming 1null;
    // an error is plain text and is quoted first, so gone becomes 0"gone".
    inv.resolver = Resolver(inv.name, [holder, q](bool ok, const std::string& text) mutable {
        auto h = std::move(holder);
        std::string body = ok ? "1" + text : "0" + json(text).dump();
        if (q->is_main_thread()) {
            h->answer(body);
            return;
        }
        // WebKit objects belong to the main thread, so an answer from elsewhere is carried there
        // together with its reference to the message.
        auto r = q->post([h = std::move(h), body = std::move(body)] { h->answer(body); });
        (void)r;
    });
    inv.window_label = w.label_;
    inv.window = registry.find(w.label_);
    inv.app = &app_handle;
    inv.runtime = &rt;
    inv.main_thread = &queue;
    inv.states = state_registry.get();
    // Captures the page as it is now, not the window: a new load puts another page in w.page and
    // marks this one dead. A command still running for the old document then gets no channel,
    // rather than one into the new document.
    PagePtr page = w.page;
    inv.make_channel = [page, q](uint32_t id) -> ChannelPtr {
        if (!page || !page->alive.load()) return nullptr;
        return std::make_shared<PageChannel>(page, id, q);
    };
    route(inv);
}

// Each path ends in the resolver: a handler that returns false has left the invocation unanswered,
// and it is rejected here as not found. Exceptions become rejections too, so none reaches the GTK
// signal that led here.
void AppImpl::route(Invocation& inv) {
    try {
        if (is_framework_command(inv.name)) {
            if (!ctx.access.allows(inv.name, inv.window_label, true)) {
                inv.resolver.reject(detail::fmt("{} not allowed on window \"{}\"", inv.name, inv.window_label));
                return;
            }
            // What follows the first 7 characters is split at the first bar: event|emit gives
            // plug-in event and command emit.
            std::string_view rest = std::string_view(inv.name).substr(7);
            auto bar = rest.find('|');
            if (bar == std::string_view::npos) {
                inv.resolver.reject(not_found_message(inv.name));
                return;
            }
            std::string plugin(rest.substr(0, bar));
            std::string cmd(rest.substr(bar + 1));
            bool taken = false;
            // The built-in names are tested first, so a registered plug-in called event or app
            // would not be reached.
            if (plugin == "event") taken = event_command(cmd, inv);
            else if (plugin == "app") taken = app_command(cmd, inv);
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

// Returns true once the invocation is answered, and a rejection for bad arguments counts as an
// answer. False means only that the command is unknown, which makes route reject it.
bool AppImpl::event_command(const std::string& cmd, Invocation& inv) {
    if (cmd == "listen") {
        auto ev = inv.read_text("event");
        if (!ev) return inv.resolver.reject(ev.error()), true;
        auto id = inv.read_unsigned("handler");
        if (!id) return inv.resolver.reject(id.error()), true;
        // No listener is recorded here: the page's own handler number is checked and handed back
        // as the result.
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
        // Two levels: the outer one fails on a bad argument, the inner one is empty when no
        // payload was given, which is sent as null.
        auto payload = inv.read_opt_json("payload");
        if (!payload) return inv.resolver.reject(payload.error()), true;
        std::string target;
        if (cmd == "emit_to") {
            auto t = inv.read_json("target");
            if (!t) return inv.resolver.reject(t.error()), true;
            // The target may be a bare label or an object holding one: "main" and {"label":"main"}
            // both give main. Plain emit leaves it empty.
            if (t->is_string()) target = t->get<std::string>();
            else if (t->is_object() && t->contains("label") && (*t)["label"].is_string())
                target = (*t)["label"].get<std::string>();
            else return inv.resolver.reject(inv.arg_error("target", "expected a window label")), true;
        }
        std::string text = payload->has_value() ? platform::dump_compact(**payload) : "null";
        bool ok = app_handle.emit_to(target, *ev, std::move(text));
        if (ok) inv.resolver.resolve(json(nullptr));
        else inv.resolver.reject("the event could not be queued");
        return true;
    }
    return false;
}

bool AppImpl::app_command(const std::string& cmd, Invocation& inv) {
    if (cmd == "name") return inv.resolver.resolve(json(ctx.product_name)), true;
    if (cmd == "version") return inv.resolver.resolve(json(ctx.version)), true;
    if (cmd == "identifier") return inv.resolver.resolve(json(ctx.identifier)), true;
    // These calls report the WebKitGTK library loaded at run time, not the headers used for the
    // build.
    if (cmd == "framework_version")
        return inv.resolver.resolve(json(detail::fmt("webkitgtk {}.{}.{}", webkit_get_major_version(),
                                                     webkit_get_minor_version(), webkit_get_micro_version()))),
               true;
    if (cmd == "bundle_type") return inv.resolver.resolve(json(nullptr)), true;
    // Accepted and answered with null, with nothing done here, so a page that makes these calls
    // does not see an error.
    if (cmd == "register_listener" || cmd == "remove_listener") return inv.resolver.resolve(json(nullptr)), true;
    return false;
}

}  // namespace tv::framework::detail
