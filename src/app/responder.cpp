// One-shot answers of command calls that answer later.
#include <atomic>
#include <utility>

#include "app/command_api.hpp"
#include "framework/main_thread.hpp"
#include "platform/log.hpp"

namespace tv::app {

struct Responder::State {
    framework::Resolver resolver;
    std::string command;
    std::string cancelled;
    std::atomic<bool> told_twice{false};

    State(framework::Resolver r, std::string c, std::string t)
        : resolver(std::move(r)), command(std::move(c)), cancelled(std::move(t)) {}
    // The last holder went: a call never answered is cancelled.
    ~State() {
        if (!resolver.answered()) resolver.reject(cancelled);
    }
    void give(CommandResult result) {
        const bool first = result ? resolver.resolve(*result) : resolver.reject(std::move(result.error()));
        if (!first && !told_twice.exchange(true))
            platform::stderr_line("[command] " + command + " was answered twice; the later answer is ignored");
    }
};

namespace {

void give(const std::shared_ptr<Responder::State>& state, CommandResult result) {
    if (!state) {
        platform::stderr_line(
            "[command] an answer was given through a responder that no longer holds its call; "
            "it is ignored");
        return;
    }
    state->give(std::move(result));
}

}  // namespace

Responder::Responder(framework::Resolver resolver, std::string command, std::string cancelled_text)
    : state_(std::make_shared<State>(std::move(resolver), std::move(command), std::move(cancelled_text))) {}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) state_ = std::move(other.state_);
    return *this;
}

// A responder answers once: it lets go of its call as it answers.
void Responder::ok(const platform::ordered_json& value) && {
    const auto state = std::move(state_);
    give(state, value);
}
void Responder::fail(std::string message) && {
    const auto state = std::move(state_);
    give(state, std::unexpected(std::move(message)));
}
void Responder::answer(CommandResult result) && {
    const auto state = std::move(state_);
    give(state, std::move(result));
}
Responder::operator bool() const noexcept { return state_ && !state_->resolver.answered(); }
SharedResponder Responder::share() && { return SharedResponder(std::move(state_)); }

void SharedResponder::ok(const platform::ordered_json& value) const { give(state_, value); }
void SharedResponder::fail(std::string message) const { give(state_, std::unexpected(std::move(message))); }
void SharedResponder::answer(CommandResult result) const { give(state_, std::move(result)); }

void post_to_main(framework::MainThread& main, Responder&& respond, std::move_only_function<void(Responder&&)> job) {
    // The job and this frame share the responder until the post is known to have
    // worked: a refused post destroys the job, and the call is then answered here.
    auto slot = std::make_shared<Responder>(std::move(respond));
    auto posted = main.post([slot, job = std::move(job)]() mutable {
        Responder r = std::move(*slot);
        job(std::move(r));  // one the job left untouched goes here, cancelled
    });
    if (!posted) std::move(*slot).fail(posted.error());
}

}  // namespace tv::app
