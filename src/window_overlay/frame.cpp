#include "window_overlay/frame.hpp"

#include <utility>

#include "framework/window.hpp"

namespace tv::window_overlay {

namespace pw = platform::window;

std::string main_thread_check_message(std::string_view command) {
    return std::string(command) + " did not run on the main thread";
}

std::expected<pw::NativeWindow*, std::string> checked_native_window(pw::Desktop& desktop,
                                                                    const framework::Window* window,
                                                                    std::string_view command,
                                                                    std::string_view access_prefix) {
    if (!desktop.is_main_thread()) return std::unexpected(main_thread_check_message(command));
    if (!window) return std::unexpected(std::string(access_prefix) + "the command came from no window");
    auto native = desktop.native_window(*window);
    if (!native) return std::unexpected(std::string(access_prefix) + native.error());
    return *native;
}

void run_unchecked(pw::Desktop& desktop, std::string_view cancelled, UncheckedWork work, Answer answer) {
    // The sender sits in a slot that this frame shares with the job until the
    // post is known to have worked: a refused post destroys the job, and its
    // refusal, not the cancellation, is then the answer.
    auto slot = std::make_shared<Sender>(framework::make_oneshot<Outcome>(
        [answer = std::move(answer), cancelled = std::string(cancelled)](std::optional<Outcome> o) mutable {
            answer(o ? std::move(*o) : Outcome(std::unexpected(cancelled)));
        }));
    auto posted = desktop.post([slot, work = std::move(work)]() mutable { work(std::move(*slot)); });
    if (!posted) slot->send(std::unexpected(posted.error()));
}

void run_checked(pw::Desktop& desktop, std::shared_ptr<const framework::Window> window, const CommandTexts& texts,
                 Work work, Answer answer) {
    run_unchecked(
        desktop, texts.cancelled,
        [&desktop, window = std::move(window), name = std::string(texts.name),
         prefix = std::string(texts.access_prefix), work = std::move(work)](Sender sender) mutable {
            auto native = checked_native_window(desktop, window.get(), name, prefix);
            if (!native) {
                sender.send(std::unexpected(native.error()));
                return;
            }
            work(**native, std::move(sender));
        },
        std::move(answer));
}

void main_thread_barrier(pw::Desktop& desktop, std::string_view cancelled, Answer answer) {
    run_unchecked(
        desktop, cancelled,
        [&desktop](Sender sender) {
            // The second hop: a job of a later loop iteration, so that what the
            // loop had ready when the first ran (GTK's layout among it) runs first.
            auto slot = std::make_shared<Sender>(std::move(sender));
            auto posted = desktop.post_next_iteration([&desktop, slot]() {
                desktop.sync();
                // And the window manager has applied every frame asked for
                // before: a frame still on its way may yet land elsewhere, or
                // after whatever the caller does next.
                desktop.after_frames_applied([slot] { slot->send(nullptr); });
            });
            if (!posted) slot->send(std::unexpected(posted.error()));
        },
        std::move(answer));
}

}  // namespace tv::window_overlay
