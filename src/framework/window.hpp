#pragma once
// The application's windows as plug-ins and commands see them. The toolkit
// handles are given as opaque pointers so this header stays free of GTK/WebKit;
// cast them in a file that includes the toolkit headers. Toolkit handles may be
// used on the main thread only (post a job through MainThread).
//
// A window that is not resizable keeps its size as the web view's size request
// (gtk_widget_set_size_request on web_view()): a run-time size change sets that
// request and resizes the window (gtk_window_resize), or the request would hold
// the window at its old size.
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tv::framework {

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const noexcept = 0;
    // Null once the window is gone (main thread only).
    virtual GtkWindow* gtk_window() const noexcept = 0;
    virtual WebKitWebView* web_view() const noexcept = 0;
    // False once the window has been destroyed.
    virtual bool alive() const noexcept = 0;
};
using WindowPtr = std::shared_ptr<Window>;

class WindowRegistry {
public:
    virtual ~WindowRegistry() = default;
    virtual WindowPtr find(const std::string& label) const = 0;
    virtual std::vector<WindowPtr> all() const = 0;
};

}  // namespace tv::framework
