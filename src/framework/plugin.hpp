#pragma once
// Plug-ins of the framework.
//
// A plug-in has a name and handles the page's invocations named
// "plugin:<name>|<command>". The framework checks each such invocation against
// the access rules (framework/access.hpp) with the calling window's label before
// the plug-in sees it: a refused command never reaches handle(). A plug-in adds
// only handlers; the rules are data of the access table.
//
//   setup(ctx)   once, on the main thread, when the application is built (before
//                the window exists). ctx gives the plug-in settings and the
//                shared services; a plug-in may install the URL opener there.
//   handle(cmd, inv)   on the main thread, with `cmd` the part after "|". Return
//                true when the command is known (then the plug-in answers
//                inv.resolver, now or later from a task); false and the framework
//                answers "Command <full name> not found".
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/invocation.hpp"
#include "platform/json_util.hpp"

namespace tv::framework {

class MainThread;
class WindowRegistry;

struct PluginContext {
    // This plug-in's settings from the application context (null when none).
    platform::json settings;
    std::string product_name;
    std::string version;
    std::string identifier;
    AppHandle* app = nullptr;
    Runtime* runtime = nullptr;
    MainThread* main_thread = nullptr;
    StateRegistry* states = nullptr;
    WindowRegistry* windows = nullptr;
    // Where the page's requests for a new window go (the URL opener's entry,
    // which applies its own scope). Left empty, such requests are dropped.
    std::function<void(const std::string& url)>* url_opener = nullptr;
    // Ends the process from inside the event loop with `code` (any thread).
    std::function<void(int code)> exit;
    // The access rules in force (the opener applies opener_scope).
    const struct AccessRules* access = nullptr;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    virtual void setup(PluginContext& ctx) { (void)ctx; }
    virtual bool handle(std::string_view command, Invocation& inv) = 0;
};
using PluginPtr = std::unique_ptr<Plugin>;

}  // namespace tv::framework
