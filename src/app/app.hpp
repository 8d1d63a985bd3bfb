#pragma once
// Start-up of the application: error reporting, the builder with its plug-ins,
// the managed state, the command dispatcher, the application context, the event loop.
#include <memory>

#include "app/dispatcher.hpp"
#include "framework/app.hpp"

namespace tv::app {

// The dispatcher with every subsystem's handlers bound.
std::shared_ptr<Dispatcher> make_application_dispatcher();

// Registers the managed state in start-up order: auth, audio, session limit, mic.
// `automation`: the launch is driven by WebDriver (see the session limit's test option).
void register_managed_state(framework::StateRegistry& states, bool automation = false);

// The generated application context: product, window, policy, access rules,
// plug-in settings and the embedded page. Throws when it cannot be made.
framework::Context generate_context();

// The run-event callback: a reopen (the program launched again) emits
// "dock-reopen" with the payload null; every other run event is ignored.
void on_run_event(framework::AppHandle& app, framework::RunEvent event);

// The process entry: never returns (the event loop ends the process; a fatal
// start-up error exits with status 101).
[[noreturn]] void run(int argc, char** argv);

}  // namespace tv::app
