#pragma once
// The command dispatcher: the table of the program's own commands (names, sync or
// async, argument keys and kinds in reading order) and the
// handler that the framework calls for every invocation that is not a plug-in's.
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_api.hpp"
#include "framework/invocation.hpp"

namespace tv::app {

enum class CommandKind { Sync, Async };

enum class ArgKind {
    Text,
    Number,    // 64-bit float
    Unsigned,  // non-negative 64-bit integer
    Boolean,
    Texts,    // list of texts
    Json,     // any JSON value
    Record,   // an object record that the subsystem reads itself
    Channel,  // a page channel
    Choice,   // one text of a fixed set
};

struct ArgEntry {
    std::string_view key;
    ArgKind kind;
    bool optional = false;
    std::vector<std::string_view> choices{};  // for Choice
};

struct CommandEntry {
    std::string_view name;
    CommandKind kind;
    std::vector<ArgEntry> args;
    // What a call answers when it is dropped without an answer; empty: "NAME was cancelled".
    std::string_view cancelled{};
};

// Every command, in table order.
std::span<const CommandEntry> command_table();
// Exact, case-sensitive lookup; null for an unknown name.
const CommandEntry* find_command(std::string_view name);

// The answer of a command of the table whose subsystem has bound no handler.
std::string not_built_message(std::string_view command);
// The answer of a call of `entry` dropped without an answer.
std::string cancelled_message(const CommandEntry& entry);

class Dispatcher final : public CommandBinder {
public:
    Dispatcher();
    void bind(std::string_view name, CommandHandler handler) override;
    void bind_deferred(std::string_view name, DeferredHandler handler) override;
    void on_arrival(std::string_view name, ArrivalStep step) override;
    bool bound(std::string_view name) const;

    // The framework's command handler: false for an unknown name (the framework
    // answers "Command NAME not found"); true when the dispatcher answers, at once
    // for a sync command, from a runtime task for an async one; a deferred
    // handler answers whenever its responder is answered or dropped.
    bool dispatch(framework::Invocation& inv) const;

    // As a framework::CommandHandler; the dispatcher must outlive every task it starts,
    // so the handler shares ownership of the handler table.
    framework::CommandHandler handler() const;

private:
    using Handlers = std::map<std::string, DeferredHandler, std::less<>>;
    using Arrivals = std::map<std::string, ArrivalStep, std::less<>>;
    static void run(const CommandEntry& entry, const std::shared_ptr<const Handlers>& handlers,
                    framework::Invocation& inv, std::shared_ptr<void> arrival);
    static bool dispatch_with(const std::shared_ptr<const Handlers>& handlers,
                              const std::shared_ptr<const Arrivals>& arrivals, framework::Invocation& inv);
    std::shared_ptr<Handlers> handlers_;
    std::shared_ptr<Arrivals> arrivals_;
};

}  // namespace tv::app
