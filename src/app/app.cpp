#include "app/app.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "app/reporting.hpp"
#include "framework/plugins/plugins.hpp"
#include "platform/log.hpp"
#include "platform/thread_name.hpp"

namespace tv::app {

namespace {

constexpr size_t kContextStackBytes = size_t{8} * 1024 * 1024;  // 8,388,608

// Ends start-up: one line on standard error, a fatal report, status 101.
// `reported`: the failure's exception was captured already.
[[noreturn]] void fatal(reporting::Client* reports, const std::string& message, bool reported = false) {
    platform::stderr_line(message);
    if (reports) {
        if (!reported) reports->capture_message(message, "fatal");
        reports->flush(std::chrono::milliseconds(2000));
    }
    std::_Exit(101);
}

struct ContextJob {
    std::optional<framework::Context> context;
    std::exception_ptr failure;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    platform::set_current_thread_name("tv-app-context");
    try {
        job->context.emplace(generate_context());
    } catch (...) {
        job->failure = std::current_exception();
    }
    return nullptr;
}

}  // namespace

namespace {

// Everything after error reporting and before the event loop: the builder with
// its plug-ins, the managed state, the dispatcher, the application context and
// the build.
std::unique_ptr<framework::App> assemble(framework::Builder& builder, int argc, char** argv,
                                         reporting::Client* reports) {
    // The builder with its plug-ins in order: URL opener, key-value store,
    // updater, process control, permissions; then the framework's window commands.
    builder.command_line(argc, argv);
    builder.plugin(framework::plugins::make_opener_plugin());
    builder.plugin(framework::plugins::make_store_plugin());
    builder.plugin(framework::plugins::make_updater_plugin());
    builder.plugin(framework::plugins::make_process_plugin());
    builder.plugin(framework::plugins::make_permissions_plugin());
    builder.plugin(framework::plugins::make_window_plugin());

    // Managed state, each built at its registration.
    register_managed_state(builder.states(), builder.automation());

    // The program's own commands.
    builder.invoke_handler(make_application_dispatcher()->handler());

    // The application context, on a thread of its own with an 8 MiB stack.
    ContextJob job;
    pthread_attr_t attr;
    pthread_t thread;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        started = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
                  pthread_create(&thread, &attr, build_context, &job) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) fatal(reports, "unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (job.failure || !job.context) {
        if (reports && job.failure) reports->capture_exception(job.failure, false);
        fatal(reports, "the generated application context panicked during creation", job.failure != nullptr);
    }

    // The application.
    auto app = builder.build(std::move(*job.context));
    if (!app) fatal(reports, "error while building the application: " + app.error());
    return std::move(*app);
}

}  // namespace

void run(int argc, char** argv) {
    // Error reporting first (address, release, client with its hook), so that
    // every later failure of start-up is reported. The guard lives
    // as long as the process.
    static reporting::ReportGuard reports = reporting::start_error_reporting();

    framework::Builder builder;
    std::unique_ptr<framework::App> app;
    try {
        app = assemble(builder, argc, argv, reports.get());
    } catch (...) {
        // A constructor of the managed state or a plug-in failed: start-up ends
        // as it does for the other fatal errors.
        std::exception_ptr e = std::current_exception();
        std::string what = "unknown error";
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            what = x.what();
        } catch (...) {
        }
        if (reports) reports->capture_exception(e, false);
        fatal(reports.get(), "start-up failed: " + what, true);
    }

    // The event loop; it ends the process itself.
    app->run(on_run_event);
    std::abort();  // not reached: the event loop does not return
}

}  // namespace tv::app
