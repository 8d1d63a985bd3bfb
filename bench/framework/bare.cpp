// The reference: a bare WebKitGTK window loading the same page from the same
// embedded files, with a plain script message handler and one script call per
// channel message. No framework.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/framework/proc_tree.hpp"
#include "framework/embedded.hpp"

using json = nlohmann::json;

namespace {
// Times a page that talks to native code through plain WebKit messages. Each page call reaches
// on_message as a JSON string; it picks a branch by cmd, answers through reply and updates the
// measurements below. The stream and paced branches start a detached thread that only queues Msg
// objects, and deliver hands them to the page on the main loop, so the view and the measurements
// are touched by the main thread alone. The figures in report depend on earlier calls: mark clears
// the cycles and samples memory, and paced sets the CPU baseline.
const auto kStart = std::chrono::steady_clock::now();
double painted_ms = -1;
WebKitWebView* view = nullptr;
tv::bench::CycleClock cycles;
tv::bench::PacedCost paced;
uint64_t paced_count = 0;
long rss_at_mark = -1;

// A Channel serialises to its numeric id through toJSON, so native code reads args.onMessage as an
// unsigned number and passes it back to deliver. Answers and channel messages are both JSON text
// that the shim parses; a message for an unknown id is dropped.
const char* kShim = R"JS(
(function () {
  const chans = new Map(); let next = 1;
  function Channel(cb) { this.id = next++; chans.set(this.id, cb); }
  Channel.prototype.toJSON = function () { return this.id; };
  window.__BARE__ = {
    invoke(cmd, args) {
      return window.webkit.messageHandlers.bare.postMessage(JSON.stringify({ cmd, args })).then((r) => JSON.parse(r));
    },
    Channel,
    deliver(id, text) { const cb = chans.get(id); if (cb) cb(JSON.parse(text)); },
  };
})();)JS";

// Allocated by a worker thread and owned by the queued idle callback, which deletes it.
struct Msg {
    unsigned id;
    std::string text;
};

// Runs once per message on the main loop. g_variant_new_string copies the text, so the Msg can be
// deleted right after the call, and G_SOURCE_REMOVE keeps the source from firing again with the
// freed pointer.
gboolean deliver(gpointer p) {
    auto* m = static_cast<Msg*>(p);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "id", g_variant_new_uint32(m->id));
    g_variant_builder_add(&b, "{sv}", "text", g_variant_new_string(m->text.c_str()));
    webkit_web_view_call_async_javascript_function(view, "window.__BARE__.deliver(id, text);", -1,
                                                   g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    delete m;
    return G_SOURCE_REMOVE;
}

// The text must itself be valid JSON, because the shim runs JSON.parse on every answer; that is
// why an empty result is sent as "null".
void reply(WebKitScriptMessageReply* r, JSCValue* msg, const std::string& text) {
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(msg), text.c_str());
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r, gpointer) {
    char* s = jsc_value_to_string(value);
    json m = json::parse(s);
    g_free(s);
    const std::string cmd = m["cmd"];
    if (cmd == "echo") {
        // Stamped before the answer is built, so that work counts in the cycle: arrivals at 10, 12
        // and 15 ms give cycles of 2 and 3 ms.
        cycles.mark();
        reply(r, value, m["args"].dump());
    } else if (cmd == "mark") {
        // Drops the echoes received so far, so only those after the last mark enter the
        // percentiles.
        cycles.reset();
        rss_at_mark = tv::bench::tree_rss_kib();
        reply(r, value, "null");
    } else if (cmd == "painted") {
        painted_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStart).count();
        reply(r, value, "null");
    } else if (cmd == "stream") {
        unsigned id = m["args"]["onMessage"];
        uint64_t n = m["args"]["count"];
        std::thread([id, n] {
            // g_idle_add may be called from any thread, which is what lets the worker hand
            // messages to the main loop without touching the view.
            for (uint64_t i = 0; i < n; ++i) g_idle_add(deliver, new Msg{id, "{\"seq\":" + std::to_string(i) + "}"});
        }).detach();
        reply(r, value, "null");
    } else if (cmd == "paced") {
        unsigned id = m["args"]["onMessage"];
        uint64_t n = m["args"]["count"];
        // The CPU baseline is read before the thread exists, so the cost of the first message is
        // included.
        paced.start();
        paced_count = n;
        std::thread([id, n] {
            for (uint64_t i = 0; i < n; ++i) {
                // No wait before the first message: 100 messages take 99 sleeps, at least 3267 ms.
                if (i) std::this_thread::sleep_for(std::chrono::milliseconds(33));
                g_idle_add(deliver, new Msg{id, "{\"seq\":" + std::to_string(i) + "}"});
            }
        }).detach();
        reply(r, value, "null");
    } else if (cmd == "report") {
        json out = m["args"];
        out["firstPaintMs"] = painted_ms;
        out["rssKiB"] = rss_at_mark;
        // Both values are -1 with fewer than two echoes since mark. With 100 cycles, p50 is sorted
        // entry 50 and p99 is entry 99, the largest.
        auto [p50, p99] = cycles.percentiles();
        out["p50"] = p50;
        out["p99"] = p99;
        out["webMsPerPacedMsg"] = paced.per_message(paced_count);
        std::printf("%s\n", out.dump().c_str());
        // A redirected stdout is block buffered, so the line is pushed out before the loop is told
        // to quit.
        std::fflush(stdout);
        reply(r, value, "null");
        gtk_main_quit();
    }
    return TRUE;
}

void on_scheme(WebKitURISchemeRequest* req, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(req);
    if (path == "/" || path.empty()) path = "/index.html";
    const auto* f = tv::framework::embedded_assets().find(path);
    // An unknown path and a failed decompression both end as an empty optional and get the same
    // not-found error.
    auto body = f ? tv::framework::decompress(*f) : std::nullopt;
    if (!body) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(req, e);
        g_error_free(e);
        return;
    }
    // g_bytes_new copies the data, so the stream stays valid after body goes out of scope.
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(req, s, gint64(body->size()),
                                     std::string(tv::framework::mime_type_for(path)).c_str());
    g_object_unref(s);
    g_bytes_unref(bytes);
}
}  // namespace

int main(int argc, char** argv) {
    // Has to come before gtk_init, which opens the display.
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(ctx, "app", on_scheme, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "app");
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Injected at document start so that window.__BARE__ exists before the page's own scripts run.
    WebKitUserScript* us = webkit_user_script_new(kShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
    // The signal detail must equal the registered handler name, which is also the name the shim
    // posts to.
    g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
    // Both properties can only be set at construction, so the scheme and shim are tied to the view
    // here.
    view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 400, 440);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // --idle: a static page and nothing else, the reference of an idle window.
    const bool idle = argc > 1 && std::string(argv[1]) == "--idle";
    webkit_web_view_load_uri(view, idle ? "app://localhost/idle.html" : "app://localhost/index.html");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
