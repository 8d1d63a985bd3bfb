// The framework with the product's plug-ins, for the plug-ins' end-to-end tests:
// the product's window definition and access rules, the framework's test page,
// and one command of its own:
//   pid   answers this process's id
// With TV_PID_LOG set, each start appends "<pid>\n" to that file.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "framework/app.hpp"
#include "framework/plugins/plugins.hpp"
#include "platform/log.hpp"
#include "tests/framework/app_context.hpp"

using namespace tv::framework;
using tv::platform::json;

int main(int argc, char** argv) {
    if (const char* log = std::getenv("TV_PID_LOG"); log && *log) std::ofstream(log, std::ios::app) << getpid() << "\n";
    Builder b;
    b.command_line(argc, argv);
    b.plugin(plugins::make_opener_plugin());
    b.plugin(plugins::make_store_plugin());
    b.plugin(plugins::make_updater_plugin());
    b.plugin(plugins::make_process_plugin());
    b.plugin(plugins::make_permissions_plugin());
    b.plugin(plugins::make_window_plugin());
    b.invoke_handler([](Invocation& inv) {
        if (inv.name != "pid") return false;
        inv.resolver.resolve(json(int(getpid())));
        return true;
    });
    auto ctx = testing::product_like_context("Plug-in Test", "com.tollivance.recorder.pluginstest");
    auto app = b.build(std::move(ctx));
    if (!app) {
        tv::platform::stderr_line("building the application failed: " + app.error());
        return 101;
    }
    (*app)->run([](AppHandle&, RunEvent) {});
}
