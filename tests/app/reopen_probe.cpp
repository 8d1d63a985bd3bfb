// The program's window and run-event callback with a chosen application id
// (TV_REOPEN_ID). It reports on standard error: "ready" once the window is up,
// then "emitted <event> <payload>" for the first event the callback emits, and
// ends. A second launch with the same id is forwarded to the first.
#include <cstdlib>
#include <string>

#include "app/app.hpp"
#include "framework/app.hpp"
#include "framework/testing.hpp"
#include "platform/log.hpp"

int main(int argc, char** argv) {
    using namespace tv::framework;
    Builder b;
    b.command_line(argc, argv);
    Context ctx = tv::app::generate_context();
    const char* id = std::getenv("TV_REOPEN_ID");
    if (!id || !*id) return 2;
    ctx.identifier = id;
    auto app = b.build(std::move(ctx));
    if (!app) {
        tv::platform::stderr_line("build failed: " + app.error());
        return 101;
    }
    (*app)->run([](AppHandle&, RunEvent e) {
        if (e == RunEvent::Ready) tv::platform::stderr_line("ready");
        testing::RecordingApp seen;
        tv::app::on_run_event(seen, e);
        for (const auto& ev : seen.events()) {
            tv::platform::stderr_line("emitted " + ev.name + " " + ev.payload);
            std::_Exit(0);
        }
    });
}
