#pragma once
// The frame of the asynchronous overlay commands. Each call posts one job to
// the main thread and is answered once, from whatever answers the job's one-shot
// sender: the job itself or a task it hands the sender to. No thread waits.
//
//   - posting refused (the event loop is gone): the refusal's text;
//   - the sender dropped unsent (the job dropped unrun, or its work gave up):
//     the command's cancelled text;
//   - checked jobs: off the main thread, "NAME did not run on the main thread";
//     no native window, the access prefix and the layer's reason.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/main_thread.hpp"
#include "platform/json_util.hpp"
#include "platform/window/desktop.hpp"

namespace tv::framework {
class Window;
}

namespace tv::window_overlay {

using Outcome = std::expected<platform::ordered_json, std::string>;
using Answer = std::move_only_function<void(Outcome)>;
using Sender = framework::OneShotSender<Outcome>;

inline constexpr std::string_view kWindowAccessPrefix = "could not access native window: ";
inline constexpr std::string_view kViewAccessPrefix = "could not access native view: ";

struct CommandTexts {
    std::string_view name;
    std::string_view cancelled;
    std::string_view access_prefix = kWindowAccessPrefix;
};

std::string main_thread_check_message(std::string_view command);

// The checks of a job, in order: on the main thread, then the native window.
std::expected<platform::window::NativeWindow*, std::string> checked_native_window(
    platform::window::Desktop& desktop, const framework::Window* window, std::string_view command,
    std::string_view access_prefix = kWindowAccessPrefix);

// A job's own work, after the checks. It sends on the sender once, or hands the
// sender on to what sends later.
using Work = std::move_only_function<void(platform::window::NativeWindow&, Sender)>;
using UncheckedWork = std::move_only_function<void(Sender)>;

// A job with the main-thread and window checks before `work`.
void run_checked(platform::window::Desktop& desktop, std::shared_ptr<const framework::Window> window,
                 const CommandTexts& texts, Work work, Answer answer);
// A job without checks.
void run_unchecked(platform::window::Desktop& desktop, std::string_view cancelled, UncheckedWork work, Answer answer);

// Answers null once the main thread has run one job and the loop has then run
// one next-iteration job, which first syncs with the display server so that the
// window manager has every request sent before the barrier, and then waits
// until every frame application on its way has ended (landed or given up).
void main_thread_barrier(platform::window::Desktop& desktop, std::string_view cancelled, Answer answer);

}  // namespace tv::window_overlay
