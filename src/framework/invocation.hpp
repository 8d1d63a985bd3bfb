#pragma once
// One command call from the page, and its answer.
//
//   Invocation   name, JSON argument object (and its text), the calling window's
//                label and handle, the resolver, and the application's shared
//                services (app handle, runtime, main thread, managed state).
//   Resolver     answers exactly once: resolve(json) for the success value,
//                reject(text) for an error (the page receives it as a JSON string).
//                A resolver destroyed without an answer rejects the call with
//                "command <name> was dropped without an answer", so no page promise
//                waits for ever. Move-only; answering is thread-safe.
//   Argument readers (read_text, read_number, ...): each returns
//                std::expected<T, std::string>, the error being the framework's
//                argument error text:
//                  invalid args `KEY` for command `NAME`: DESCRIPTION
//                where DESCRIPTION is "command NAME missing required key KEY" for a
//                missing key, or the JSON reader's description for a value of the
//                wrong kind, null included ("invalid type: null, expected u64").
//                Optional readers answer nullopt for a missing key or null.
//   not_found_message(name)  "Command NAME not found".
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/api.hpp"
#include "platform/json_util.hpp"

namespace tv::framework {

class MainThread;
class Window;
using WindowPtr = std::shared_ptr<Window>;

std::string not_found_message(std::string_view command);
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view description);
std::string missing_key_description(std::string_view command, std::string_view key);

class Resolver {
public:
    // The sink receives (ok, text): ok=true with the success value's JSON text,
    // ok=false with the error message. It is called at most once.
    using Sink = std::function<void(bool ok, std::string text)>;

    Resolver() noexcept;
    Resolver(std::string command, Sink sink);
    Resolver(Resolver&&) noexcept;
    Resolver& operator=(Resolver&&) noexcept;
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;
    ~Resolver();

    // Each answers once; a second answer (or an answer on an empty resolver) is
    // ignored and returns false.
    bool resolve(const platform::json& value);
    bool resolve(const platform::ordered_json& value);
    bool resolve_json_text(std::string json_text);
    bool reject(std::string message);
    bool answered() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct Invocation {
    std::string name;
    platform::json args = platform::json::object();
    std::string args_text = "{}";
    std::string window_label;
    WindowPtr window;  // the calling window (null in unit tests without a window)
    Resolver resolver;

    AppHandle* app = nullptr;
    Runtime* runtime = nullptr;
    MainThread* main_thread = nullptr;
    StateRegistry* states = nullptr;
    // Builds a channel from the page's channel value (used by read_channel).
    std::function<ChannelPtr(uint32_t id)> make_channel;

    template <class T>
    T& state() const {
        return states->get<T>();
    }

    // Required readers.
    std::expected<std::string, std::string> read_text(std::string_view key) const;
    std::expected<double, std::string> read_number(std::string_view key) const;
    std::expected<uint64_t, std::string> read_unsigned(std::string_view key) const;
    std::expected<bool, std::string> read_bool(std::string_view key) const;
    std::expected<std::vector<std::string>, std::string> read_texts(std::string_view key) const;
    std::expected<platform::json, std::string> read_json(std::string_view key) const;    // any value but null
    std::expected<platform::json, std::string> read_record(std::string_view key) const;  // an object
    std::expected<ChannelPtr, std::string> read_channel(std::string_view key) const;
    // Optional readers: nullopt for a missing key or null.
    std::expected<std::optional<std::string>, std::string> read_opt_text(std::string_view key) const;
    std::expected<std::optional<double>, std::string> read_opt_number(std::string_view key) const;
    std::expected<std::optional<uint64_t>, std::string> read_opt_unsigned(std::string_view key) const;
    std::expected<std::optional<bool>, std::string> read_opt_bool(std::string_view key) const;
    std::expected<std::optional<std::vector<std::string>>, std::string> read_opt_texts(std::string_view key) const;
    std::expected<std::optional<platform::json>, std::string> read_opt_json(std::string_view key) const;
    std::expected<std::optional<platform::json>, std::string> read_opt_record(std::string_view key) const;
    std::expected<std::optional<ChannelPtr>, std::string> read_opt_channel(std::string_view key) const;

    // The argument error for `key` with a free description.
    std::string arg_error(std::string_view key, std::string_view description) const {
        return invalid_args_message(key, name, description);
    }
};

// The page passes a channel as the text "__CHANNEL__:<id>" (what the page's
// Channel object turns into in JSON). Answers the id, or nullopt.
std::optional<uint32_t> parse_channel_value(const platform::json& v);

// What handles page invocations: answers whether it took the command. When it
// answers true it owns the duty to answer (it may move the resolver away); when
// false the framework answers "Command <name> not found".
using CommandHandler = std::function<bool(Invocation& inv)>;

}  // namespace tv::framework
