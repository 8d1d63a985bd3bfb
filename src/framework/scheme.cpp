// The scheme of the embedded files: serves each file with its type and the
// content security policy.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "framework/app_impl.hpp"
#include "framework/embedded.hpp"

namespace tv::framework::detail {

// WebKit calls back with a plain pointer, so `self` must be the AppImpl given at registration.
void AppImpl::on_app_scheme(WebKitURISchemeRequest* req, gpointer self) { static_cast<AppImpl*>(self)->serve(req); }

void AppImpl::serve(WebKitURISchemeRequest* req) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const char* p = webkit_uri_scheme_request_get_path(req);
    std::string path = p ? p : "";
    // Replaced before the lookup and the type choice, so "/" is served with the type of
    // index.html.
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedFile* f = is_app_uri(uri) && ctx.assets ? ctx.assets->find(path) : nullptr;
    std::optional<std::string> body;
    if (f) body = decompress(*f);
    int status = 200;
    std::string type;
    // Tests whether there is a body, not its length: an empty file that was found still answers
    // 200.
    if (!body) {
        status = 404;
        body = "not found";
        type = "text/plain; charset=utf-8";
    } else {
        type = std::string(mime_type_for(path));
    }
    // g_bytes_new copies the data, so the response does not depend on the local string after this
    // function returns.
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(body->size()));
    webkit_uri_scheme_response_set_status(resp, guint(status), status == 200 ? "OK" : "Not Found");
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Type", type.c_str());
    soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
    if (!ctx.content_security_policy.empty())
        soup_message_headers_append(h, "Content-Security-Policy", ctx.content_security_policy.c_str());
    // The response takes ownership of the headers, which is why `h` is not released below with the
    // other objects.
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace tv::framework::detail
