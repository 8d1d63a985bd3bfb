// Commands through the program's dispatcher, as the framework hands them over:
// an application, a runtime and managed state to run them in, and the answer
// each command's resolver gives.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "framework/testing.hpp"
#include "lib/dispatcher.hpp"

namespace tv::test {

// What a command's resolver answered; filled from whichever thread answers.
class CommandAnswer {
public:
    void set(bool ok, std::string text) {
        std::lock_guard lk(mu_);
        ok_ = ok;
        text_ = std::move(text);
        answered_ = true;
        cv_.notify_all();
    }
    // Whether the answer has come (without waiting).
    bool answered() const {
        std::lock_guard lk(mu_);
        return answered_;
    }
    // Waits for the answer.
    void wait() const {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return answered_; });
    }
    // Read once answered.
    bool ok() const {
        std::lock_guard lk(mu_);
        return ok_;
    }
    std::string text() const {
        std::lock_guard lk(mu_);
        return text_;
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool answered_ = false;
    bool ok_ = false;
    std::string text_;
};

// The application, runtime and managed state commands run in.
struct CommandHost {
    framework::testing::RecordingApp app;
    framework::testing::ThreadRuntime runtime;
    framework::StateRegistry states;

    // Hands command `name` with `args` (JSON object text) to `d`; false when the
    // dispatcher does not take it. The answer arrives in the returned object.
    bool dispatch(const lib::Dispatcher& d, const std::string& name, const std::string& args,
                  std::shared_ptr<CommandAnswer>& answer) {
        answer = std::make_shared<CommandAnswer>();
        framework::Invocation inv;
        inv.name = name;
        inv.args_text = args;
        inv.args = nlohmann::json::parse(args);
        inv.app = &app;
        inv.runtime = &runtime;
        inv.states = &states;
        inv.resolver = framework::Resolver(name, [a = answer](bool ok, std::string text) { a->set(ok, std::move(text)); });
        return d.dispatch(inv);
    }
};

}  // namespace tv::test
