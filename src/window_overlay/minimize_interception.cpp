#include "window_overlay/minimize_interception.hpp"

#include <optional>
#include <string>
#include <utility>

#include "framework/api.hpp"
#include "framework/window.hpp"

namespace tv::window_overlay {

namespace pw = platform::window;

namespace {

class Interception {
public:
    Interception(pw::Desktop& desktop, std::shared_ptr<const framework::Window> window, pw::ButtonAction ours,
                 pw::ButtonAction saved)
        : desktop_(&desktop), window_(std::move(window)), ours_(std::move(ours)), saved_(std::move(saved)) {}
    Interception(Interception&&) = default;
    Interception& operator=(Interception&&) = delete;
    ~Interception() { restore_if_owned(); }

    const pw::ButtonAction& ours() const { return ours_; }

    // Puts the saved action back if the window's button (asked for again) still
    // runs ours.
    void restore_if_owned() {
        if (!window_) return;  // moved from
        auto native = desktop_->native_window(*window_);
        pw::TitleButton* button = native ? (*native)->minimize_button() : nullptr;
        if (button && button->action() == ours_) button->set_action(saved_);
    }

private:
    pw::Desktop* desktop_;
    std::shared_ptr<const framework::Window> window_;
    pw::ButtonAction ours_;
    pw::ButtonAction saved_;  // none: the button's own minimising
};

// Main thread only. Never destroyed, so nothing runs at process exit.
std::optional<Interception>& interception_slot() {
    static auto* slot = new std::optional<Interception>;
    return *slot;
}

Outcome enable(pw::Desktop& desktop, const std::shared_ptr<const framework::Window>& window,
               framework::AppHandle* app) {
    auto native = checked_native_window(desktop, window.get(), "set_minimize_interception");
    if (!native) return std::unexpected(native.error());
    pw::TitleButton* button = (*native)->minimize_button();
    if (!button) return std::unexpected(std::string(kNoMinimizeButton));
    auto& slot = interception_slot();
    if (slot && button->action() == slot->ours()) return nullptr;
    pw::ButtonAction saved = button->action();
    // The old registration gives back only a button that it still holds; this
    // one was just read and stays as it is.
    slot.reset();
    auto ours = pw::make_button_action([app] {
        if (app) (void)app->emit(kMinimizeEvent, "null");
    });
    button->set_action(ours);
    slot.emplace(desktop, window, std::move(ours), std::move(saved));
    return nullptr;
}

}  // namespace

void set_minimize_interception(pw::Desktop& desktop, std::shared_ptr<const framework::Window> window,
                               framework::AppHandle* app, bool enabled, std::string_view cancelled, Answer answer) {
    run_unchecked(
        desktop, cancelled,
        [&desktop, window = std::move(window), app, enabled](Sender sender) {
            if (!desktop.is_main_thread())
                return void(sender.send(std::unexpected(main_thread_check_message("set_minimize_interception"))));
            if (enabled) return void(sender.send(enable(desktop, window, app)));
            // Releasing the registration gives the button back if it still runs ours.
            interception_slot().reset();
            sender.send(nullptr);
        },
        std::move(answer));
}

}  // namespace tv::window_overlay
