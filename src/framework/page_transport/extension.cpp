// The page transport: a module the web process loads (WebKitGTK web process
// extension). It gives the page script, and with it the send function of the
// invocation transport, to the top frame of the application's origin only.
//
// The user content manager's script message handlers are reachable from every
// frame and their messages carry no frame, so the program could not tell a
// subframe's message from the top frame's. Here the frame is known: when the
// top frame's window object is made, the page script (a function expression
// handed over at start-up) is called with a native send function as its
// argument. The send function lives only in that closure; no frame reaches it
// through a global name. It passes the invocation text to the program as a
// user message to the view and calls back with the program's reply text.
//
// Channel messages come the other way as a user message to the page
// ("tvdeliver", "(sss)": channel ids, message lengths, the messages). The page
// script hands back its delivery function when it is set up; the transport
// keeps it with the page for that document only and calls it with each batch:
// one wake-up of this process and one call per batch, nothing sent back.
//
// Start-up data (from the program, a GVariant "(ss)"): the page script, and the
// URL prefix of the application's documents ("app://localhost/").
#include <gio/gio.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "framework/page_script.hpp"

namespace {

constexpr const char* kMessageName = "tvipc";
// The page data under which the current document's delivery function is kept.
constexpr const char* kDeliverKey = "tv-deliver";

WebKitWebExtension* g_extension = nullptr;
std::string g_script;
std::string g_prefix;

// Calls done(reply, error) in the page: one of the two is null.
void call_back(JSCValue* done, const char* reply, const char* error) {
    JSCValue* r = jsc_value_function_call(done, G_TYPE_STRING, reply, G_TYPE_STRING, error, G_TYPE_NONE);
    if (r) g_object_unref(r);
    JSCContext* ctx = jsc_value_get_context(done);
    if (ctx && jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
}

void on_reply(GObject* source, GAsyncResult* res, gpointer data) {
    auto* done = static_cast<JSCValue*>(data);
    GError* err = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), res, &err);
    GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING))
        call_back(done, g_variant_get_string(params, nullptr), nullptr);
    else call_back(done, nullptr, err ? err->message : "the invocation had no answer");
    if (err) g_error_free(err);
    if (reply) g_object_unref(reply);
    g_object_unref(done);
}

// send(text, done): the page's invocation text to the program.
void on_send(const char* text, JSCValue* done, gpointer page_id) {
    if (!done || !jsc_value_is_function(done)) return;
    WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id));
    if (!page) {
        call_back(done, nullptr, "the page is gone");
        return;
    }
    if (!text || !g_utf8_validate(text, -1, nullptr)) {
        call_back(done, nullptr, "the invocation is not text");
        return;
    }
    WebKitUserMessage* msg = webkit_user_message_new(kMessageName, g_variant_new_string(text));
    webkit_web_page_send_message_to_view(page, msg, nullptr, &on_reply, g_object_ref(done));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    // A new document: the old one's delivery function goes with it.
    g_object_set_data(G_OBJECT(page), kDeliverKey, nullptr);
    const char* uri = webkit_frame_get_uri(frame);
    if (!uri || std::strncmp(uri, g_prefix.c_str(), g_prefix.size()) != 0) return;
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* script = jsc_context_evaluate(ctx, g_script.c_str(), gssize(g_script.size()));
    if (script && jsc_value_is_function(script)) {
        JSCValue* send =
            jsc_value_new_function(ctx, nullptr, G_CALLBACK(&on_send), GSIZE_TO_POINTER(webkit_web_page_get_id(page)),
                                   nullptr, G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
        JSCValue* r = jsc_value_function_call(script, JSC_TYPE_VALUE, send, G_TYPE_NONE);
        if (r && jsc_value_is_function(r)) g_object_set_data_full(G_OBJECT(page), kDeliverKey, r, g_object_unref);
        else if (r) g_object_unref(r);
        g_object_unref(send);
    }
    if (JSCException* e = jsc_context_get_exception(ctx)) {
        g_warning("page transport: the page script failed: %s", jsc_exception_get_message(e));
        jsc_context_clear_exception(ctx);
    }
    if (script) g_object_unref(script);
    g_object_unref(ctx);
}

// Channel messages from the program for the page's current document.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), tv::framework::detail::kChannelDelivery) != 0) return FALSE;
    auto* deliver = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), kDeliverKey));
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!deliver || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return TRUE;
    const char* ids = nullptr;
    const char* lens = nullptr;
    const char* body = nullptr;
    g_variant_get(params, "(&s&s&s)", &ids, &lens, &body);
    g_object_ref(deliver);  // the call may replace the document, and with it the page data
    JSCValue* r =
        jsc_value_function_call(deliver, G_TYPE_STRING, ids, G_TYPE_STRING, lens, G_TYPE_STRING, body, G_TYPE_NONE);
    if (r) g_object_unref(r);
    JSCContext* ctx = jsc_value_get_context(deliver);
    if (ctx && jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
    g_object_unref(deliver);
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(&on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
    auto* data = const_cast<GVariant*>(user_data);
    if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE("(ss)"))) {
        g_warning("page transport: no start-up data; the page gets no transport");
        return;
    }
    // Before the first script runs: the page is forms and a few live figures,
    // which the baseline JIT runs as cheaply as the optimising tiers would (the
    // same CPU while recording), and the optimising compiler's data and code
    // would hold about 2 MB of this process for as long as it lives.
    if (!jsc_options_set_boolean(JSC_OPTIONS_USE_DFG, FALSE))
        g_warning("page transport: the optimising JIT could not be left off");
    const char* script = nullptr;
    const char* prefix = nullptr;
    g_variant_get(data, "(&s&s)", &script, &prefix);
    if (!*script || !*prefix) return;
    g_extension = extension;
    g_script = script;
    g_prefix = prefix;
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(&on_window_object_cleared),
                     nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
}
