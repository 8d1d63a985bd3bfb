#pragma once
// Access rules of the framework's and the plug-ins' own commands
// ("plugin:<plug-in>|<command>"). The rules are data: the windows they apply to,
// whether they cover local content only, the allowed commands and the URL
// opener's scope. A command not listed is refused. The program's own commands
// (names without the "plugin:" prefix) are not under these rules.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tv::framework {

struct AccessRules {
    std::set<std::string, std::less<>> windows;  // labels the rules apply to
    bool local_only = true;                      // only the application's own content
    std::set<std::string, std::less<>> allowed;  // full names "plugin:window|set_size"
    std::vector<std::string> opener_scope;       // glob patterns: "https://*"

    // True when `command` may run from the window `label` (`local` = the caller
    // is the application's own content).
    bool allows(std::string_view command, std::string_view label, bool local) const;
    // True when the URL opener may open `url` under opener_scope.
    bool opener_allows(std::string_view url) const;
};

// True for "plugin:..." names.
bool is_framework_command(std::string_view command) noexcept;

// The application's rule set: the window "main", local content, the 132 allowed
// framework and plug-in commands, and the opener scope mailto:, tel:, http:, https:.
AccessRules application_access_rules();

// Simple glob: '*' matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

}  // namespace tv::framework
