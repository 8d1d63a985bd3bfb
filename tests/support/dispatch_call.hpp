// Commands through the program's dispatcher, as the framework hands them over:
// an application, a runtime and managed state to run them in, and the answer
// each command's resolver gives.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "framework/testing.hpp"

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

// A runtime that holds its tasks until the test runs them, each on a thread of
// its own that the call joins: all in the order they came, or one chosen task,
// so that a test can run a later command's task before an earlier one's.
class HeldRuntime final : public framework::Runtime {
public:
    bool spawn(std::function<void()> task) override {
        std::lock_guard lk(mu_);
        tasks_.push_back(std::move(task));
        return true;
    }
    bool spawn_blocking(std::function<void()> task) override { return spawn(std::move(task)); }
    size_t pending() {
        std::lock_guard lk(mu_);
        return tasks_.size();
    }
    void run_pending() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lk(mu_);
            tasks.swap(tasks_);
        }
        std::thread([&] {
            for (auto& t : tasks) t();
        }).join();
    }
    // Runs the held task at `index` (in the order they came) and forgets it.
    void run(size_t index) {
        std::function<void()> task;
        {
            std::lock_guard lk(mu_);
            task = std::move(tasks_.at(index));
            tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(index));
        }
        std::thread([&] { task(); }).join();
    }

private:
    std::mutex mu_;
    std::vector<std::function<void()>> tasks_;
};

// One row of a table of commands: what the page sends and what it is answered.
struct CommandCase {
    const char* command;
    const char* args;  // JSON object text
    bool ok;
    std::string answer;
};

// The application, runtime and managed state commands run in. Async commands run
// on `runtime` unless `held` is set.
struct CommandHost {
    framework::testing::RecordingApp app;
    framework::testing::ThreadRuntime runtime;
    framework::StateRegistry states;
    HeldRuntime* held = nullptr;

    // Hands command `name` with `args` (JSON object text) to `d`; false when the
    // dispatcher does not take it. The answer arrives in the returned object.
    bool dispatch(const app::Dispatcher& d, const std::string& name, const std::string& args,
                  std::shared_ptr<CommandAnswer>& answer) {
        answer = std::make_shared<CommandAnswer>();
        framework::Invocation inv;
        inv.name = name;
        inv.args_text = args;
        inv.args = nlohmann::json::parse(args);
        inv.app = &app;
        inv.runtime = held ? static_cast<framework::Runtime*>(held) : &runtime;
        inv.states = &states;
        inv.make_channel = [](uint32_t id) { return std::make_shared<framework::testing::RecordingChannel>(id); };
        inv.resolver =
            framework::Resolver(name, [a = answer](bool ok, std::string text) { a->set(ok, std::move(text)); });
        return d.dispatch(inv);
    }
};

}  // namespace tv::test
