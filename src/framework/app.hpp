#pragma once
// The application builder and the running application.
//
//   tv::framework::Builder b;
//   b.command_line(argc, argv);                 // "--automation" lets WebDriver drive the window
//   b.plugin(std::make_unique<OpenerPlugin>()); // plug-ins, in order
//   b.manage<AuthState>();                      // managed state: built now, lent by reference, never dropped
//   b.invoke_handler(dispatch);                 // the program's own commands (CommandHandler)
//   auto app = b.build(std::move(context));     // std::expected<std::unique_ptr<App>, std::string>
//   app.value()->run([](AppHandle& h, RunEvent e) { ... });   // never returns
//
// Context: product name, version, identifier (also the single-instance
// application id: a second launch while the program runs becomes
// RunEvent::Reopen in the first), the window definitions, the content security
// policy sent with every embedded file, the access rules, plug-in settings by
// plug-in name, the embedded files and the window icon (raw RGBA).
//
// Invocations: "plugin:<name>|<cmd>" go through the access rules to the plug-in
// of that name (the framework's own "event" and "app" plug-ins are built in);
// every other name goes to the command handler, without access rules. Handlers
// and plug-ins run on the main thread.
//
// The page API (window.__TV_IPC__, see page_script.cpp): invoke(cmd, args),
// new Channel(), listen(event, cb) / unlisten.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/access.hpp"
#include "framework/api.hpp"
#include "framework/embedded.hpp"
#include "framework/invocation.hpp"
#include "framework/main_thread.hpp"
#include "framework/plugin.hpp"
#include "framework/window.hpp"
#include "platform/json_util.hpp"

namespace tv::framework {

struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string url = "index.html";  // path of an embedded file
    int width = 800;
    int height = 600;
    bool centered = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool transparent = false;
    bool accept_first_mouse = false;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
    // The title bar is the program's own (a client-side header bar whose
    // minimise button's action can be replaced), not the window manager's.
    bool own_title_bar = false;
    bool shadow = true;
    // Off: the web view paints on the CPU and the program draws the result,
    // with no GL compositor in the web process (no compositor thread, no GL
    // surfaces). For a small page that changes a few spots at a time this costs
    // far less than compositing every change through GL, above all where GL is
    // a software renderer.
    bool gpu_compositing = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool drag_drop = true;
    std::optional<int> x, y;
};

struct WindowIcon {
    std::vector<unsigned char> rgba;  // width * height * 4 bytes
    int width = 0;
    int height = 0;
};

struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    AccessRules access;
    platform::json plugin_settings = platform::json::object();
    const EmbeddedAssets* assets = nullptr;
    WindowIcon icon;
    // Values handed to the page as window.__TV_IPC__.init (a JSON object).
    platform::json page_init = platform::json::object();
};

enum class RunEvent {
    Ready,   // the event loop runs and the windows exist
    Reopen,  // the program was launched again while it runs
    Exit,    // the event loop has ended (last window closed or exit asked);
             // the process ends right after the callback
};

class App {
public:
    using RunEventCallback = std::function<void(AppHandle&, RunEvent)>;
    virtual ~App() = default;
    virtual AppHandle& handle() = 0;
    virtual Runtime& runtime() = 0;
    virtual MainThread& main_thread() = 0;
    virtual WindowRegistry& windows() = 0;
    virtual StateRegistry& states() = 0;
    // Ends the event loop and with it the process, with `code` (any thread).
    virtual void exit(int code) = 0;
    // Runs the event loop; the process ends from inside it (never returns).
    [[noreturn]] virtual void run(RunEventCallback on_event) = 0;
};

class Builder {
public:
    Builder();
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    Builder& command_line(int argc, char** argv);
    // Whether the command line asked for WebDriver automation.
    bool automation() const;
    Builder& plugin(PluginPtr p);
    Builder& invoke_handler(CommandHandler h);
    StateRegistry& states();
    template <class T, class... A>
    T& manage(A&&... a) {
        return states().emplace<T>(std::forward<A>(a)...);
    }

    // Builds the application: the toolkit, the web context, the scheme of the
    // embedded files, the plug-ins' setup. The windows open when run() starts.
    // Errors: a text (no display, a window without an embedded page, ...).
    std::expected<std::unique_ptr<App>, std::string> build(Context ctx);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The content security policy of the application's window, from the build
// settings (service host, payment hosts, loopback). The origin of
// `service_address` (the API base the page calls), when it is an https URL, is
// admitted to connect-src as well, and so is the origin of the page's
// error-report address (by default the build's, the one the page is built
// with). The page's tests serve the page under the same policy
// (frontend/manifest/resolve.mjs), which the front-end's tests compare.
std::string application_security_policy(std::string_view service_address = {});
std::string application_security_policy(std::string_view service_address, std::string_view error_report_address);

// The origin an error-report address ("https://key@host/project") posts to;
// empty when it is not an https address of a plain host.
std::string error_report_origin(std::string_view address);

// "scheme://host[:port]" of an https URL whose host is plain (letters, digits,
// '.', '-', or a bracketed IPv6 address); empty for anything else.
std::string https_origin(std::string_view url);

// The window icon held in a PNG file's bytes, as RGBA; an empty icon (no
// icon set) when they are not a PNG image the toolkit can read.
WindowIcon window_icon_from_png(std::span<const unsigned char> png);

// The update manifest's address: the update host (a build setting) + "/latest.json".
std::string application_update_endpoint();

// The origin the embedded files are served from ("app://localhost").
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppOrigin = "app://localhost";

}  // namespace tv::framework
