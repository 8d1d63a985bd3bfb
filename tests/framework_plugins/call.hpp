#pragma once
// Calls a plug-in's handle() as the framework would, and waits for the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "framework/invocation.hpp"
#include "framework/plugin.hpp"
#include "framework/window.hpp"
#include "platform/json_util.hpp"

namespace tv::test {

struct Answer {
    bool taken = false;
    bool answered = false;
    bool ok = false;
    platform::json value;  // success value
    std::string error;     // error text
};

// `pump` runs while waiting for an answer that comes later (the main loop of a
// window test); the wait ends after `limit` without an answer.
template <class Pump = void (*)()>
Answer call_plugin(
    framework::Plugin& p, const std::string& command, const std::string& args, framework::WindowPtr window = nullptr,
    Pump pump = [] {}, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    framework::Invocation inv;
    inv.name = "plugin:" + p.name() + "|" + command;
    inv.args_text = args;
    inv.args = platform::json::parse(args);
    inv.window = window;
    inv.window_label = window ? window->label() : "main";
    inv.resolver = framework::Resolver(inv.name, [promise](bool ok, std::string text) {
        promise->set_value({ok, std::move(text)});
    });
    Answer a;
    a.taken = p.handle(command, inv);
    if (!a.taken) return a;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > end) return a;
        pump();
    }
    auto [ok, text] = future.get();
    a.answered = true;
    a.ok = ok;
    if (ok) a.value = platform::json::parse(text);
    else a.error = text;
    return a;
}

}  // namespace tv::test
