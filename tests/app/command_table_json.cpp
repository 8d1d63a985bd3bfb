// Prints the dispatcher's command table as JSON, for the front-end's test that
// compares it with the page's list of commands (frontend/src/commands.ts):
// [{"name", "kind": "sync"|"async", "args": [{"key", "kind", "optional"[, "choices"]}]}]
#include <cstdio>

#include "app/dispatcher.hpp"
#include "platform/json_util.hpp"

namespace {

// The switch has no default, so a compiler that checks enum switches can point at a kind added
// without a name here; such a value would print as "unknown".
const char* kind_name(tv::app::ArgKind k) {
    using tv::app::ArgKind;
    switch (k) {
        case ArgKind::Text: return "text";
        case ArgKind::Number: return "number";
        case ArgKind::Unsigned: return "unsigned";
        case ArgKind::Boolean: return "boolean";
        case ArgKind::Texts: return "texts";
        case ArgKind::Json: return "json";
        case ArgKind::Record: return "record";
        case ArgKind::Channel: return "channel";
        case ArgKind::Choice: return "choice";
    }
    return "unknown";
}

}  // namespace

int main() {
    // Ordered JSON keeps keys as they were put in, and the arrays follow the table, so the same
    // table prints the same text.
    tv::platform::ordered_json table = tv::platform::ordered_json::array();
    for (const auto& c : tv::app::command_table()) {
        tv::platform::ordered_json args = tv::platform::ordered_json::array();
        for (const auto& a : c.args) {
            tv::platform::ordered_json arg = {{"key", a.key}, {"kind", kind_name(a.kind)}, {"optional", a.optional}};
            // The key appears for choice arguments alone; the other kinds leave it out instead of
            // carrying an empty list.
            if (a.kind == tv::app::ArgKind::Choice) arg["choices"] = a.choices;
            args.push_back(std::move(arg));
        }
        table.push_back({{"name", c.name},
                         {"kind", c.kind == tv::app::CommandKind::Sync ? "sync" : "async"},
                         {"args", std::move(args)}});
    }
    const std::string text = table.dump(2) + "\n";
    // Fewer bytes taken than the text holds gives exit code 1.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
