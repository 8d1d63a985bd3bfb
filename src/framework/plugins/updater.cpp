// The updater. This build has no installer for its platform: a downloaded
// update could not be put in place, so no check offers one and every command
// answers that updates are not available (never a made-up "no update").
#include "framework/plugins/plugins.hpp"

namespace tv::framework::plugins {

namespace {

class UpdaterPlugin final : public Plugin {
public:
    std::string name() const override { return "updater"; }
    bool handle(std::string_view command, Invocation& inv) override {
        if (command != "check" && command != "download" && command != "install" && command != "download_and_install")
            return false;
        inv.resolver.reject(kUpdatesUnavailable);
        return true;
    }
};

}  // namespace

PluginPtr make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace tv::framework::plugins
