// A program that updates itself once through the updater and process plug-ins,
// built twice with different versions (TV_PROBE_VERSION).
//   update_probe LOG
// Every run appends "<version>" to LOG, then checks the endpoint in
// TV_PROBE_ENDPOINT against the key in TV_PROBE_PUBKEY: no update appends "no
// update"; an update is downloaded, installed ("installed") and the program
// restarts; a failing step appends "<step> failed: <message>".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "framework/plugins/plugins.hpp"
#include "framework/testing.hpp"

using namespace tv::framework;
using tv::platform::json;

namespace {

std::string log_path;

void note(const std::string& line) { std::ofstream(log_path, std::ios::app) << line << "\n" << std::flush; }

// Calls a plug-in command and waits for its answer: {ok, JSON text or message}.
std::pair<bool, std::string> call(Plugin& p, const std::string& command, const json& args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    Invocation inv;
    inv.name = "plugin:" + p.name() + "|" + command;
    inv.args_text = args.dump();
    inv.args = args;
    inv.window_label = "main";
    inv.resolver = Resolver(inv.name, [promise](bool ok, std::string text) { promise->set_value({ok, text}); });
    if (!p.handle(command, inv)) return {false, "not handled"};
    return promise->get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    log_path = argv[1];
    note(TV_PROBE_VERSION);
    const char* endpoint = std::getenv("TV_PROBE_ENDPOINT");
    const char* pubkey = std::getenv("TV_PROBE_PUBKEY");
    if (!endpoint || !pubkey) return 2;

    testing::ThreadRuntime runtime;
    PluginContext ctx;
    ctx.version = TV_PROBE_VERSION;
    ctx.runtime = &runtime;
    ctx.exit = [](int code) { std::_Exit(code); };
    auto process = plugins::make_process_plugin();
    process->setup(ctx);
    ctx.settings = {{"endpoints", {endpoint}}, {"pubkey", pubkey}};
    auto updater = plugins::make_updater_plugin();
    updater->setup(ctx);

    auto [checked, update] = call(*updater, "check", json::object());
    if (!checked) return note("check failed: " + update), 0;
    json u = json::parse(update);
    if (u.is_null()) return note("no update"), 0;
    auto [downloaded, bytes_rid] = call(*updater, "download", {{"rid", u["rid"]}});
    if (!downloaded) return note("download failed: " + bytes_rid), 0;
    auto [installed, message] =
        call(*updater, "install", {{"updateRid", u["rid"]}, {"bytesRid", json::parse(bytes_rid)}});
    if (!installed) return note("install failed: " + message), 0;
    note("installed");
    call(*process, "restart", json::object());
    return 4;  // restart returned without ending the process
}
