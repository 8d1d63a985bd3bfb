#pragma once
// Where a frame of the application's window may navigate. The program cannot
// tell from a navigation which frame it moves, so one rule covers them all, and
// it is applied before the request leaves: the application's own documents,
// the documents that need no request (about:blank, about:srcdoc), and the
// origins the content security policy's frame-src admits ("https://host",
// "https://host:port", "https://*.domain"). Everything else is refused.
// The main frame is held to the application's own documents afterwards
// (windows.cpp): a framed page's response is refused there, and a document
// without a request (about:blank) makes the window load its start page again.
#include <string_view>

namespace tv::framework::detail {

bool navigation_allowed(std::string_view uri, std::string_view policy);

// Whether `uri` is a document of the application's own origin.
bool is_app_uri(std::string_view uri);

}  // namespace tv::framework::detail
