// Process control for the page: exit with a code, and restart. The program's
// own executable is resolved when the plug-in starts, so a restart starts the
// file that was started, and the new instance begins only once this one has
// ended (it would otherwise meet the running instance and hand over to it).
#include <climits>
#include <cmath>

#include "framework/plugins/plugins.hpp"
#include "framework/text.hpp"
#include "platform/log.hpp"
#include "platform/system/spawn.hpp"

namespace tv::framework::plugins {

using platform::json;

namespace {

class ProcessPlugin final : public Plugin {
public:
    std::string name() const override { return "process"; }

    void setup(PluginContext& ctx) override {
        exit_ = ctx.exit;
        try {
            exe_ = platform::system::own_executable();
        } catch (const std::exception& e) {
            platform::stderr_line(std::string("[process] ") + e.what());
        }
    }

    bool handle(std::string_view command, Invocation& inv) override {
        if (command == "exit") {
            auto code = inv.read_opt_number("code");
            if (!code) return inv.resolver.reject(code.error()), true;
            const double c = code->value_or(0);
            if (!std::isfinite(c) || c != std::trunc(c) || c < INT_MIN || c > INT_MAX)
                return inv.resolver.reject(inv.arg_error("code", "expected a 32-bit integer")), true;
            if (!exit_) return inv.resolver.reject("the process cannot be ended from here"), true;
            inv.resolver.resolve(json(nullptr));
            exit_(int(c));
            return true;
        }
        if (command == "restart") {
            if (!exit_) return inv.resolver.reject("the process cannot be ended from here"), true;
            // One new instance, however often the page asks while this one ends.
            if (!relaunching_) {
                auto r = platform::system::relaunch_after_exit(exe_);
                if (!r) return inv.resolver.reject("Failed to relaunch app: " + r.error()), true;
                relaunching_ = true;
            }
            // No answer, as the call does not return: the resolver is kept
            // (never answered) until the process ends.
            (void)new Resolver(std::move(inv.resolver));
            exit_(0);
            return true;
        }
        return false;
    }

private:
    std::function<void(int)> exit_;
    platform::system::Executable exe_;
    bool relaunching_ = false;  // main thread only
};

}  // namespace

PluginPtr make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace tv::framework::plugins
