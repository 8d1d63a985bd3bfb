// The updater's download of a large update (default 256 MiB) from a plain
// HTTP server on the loopback host (python3 -m http.server, a process of its
// own), against `curl -o` of the same file from the same server, alternating,
// three runs each. Reports the growth of this process's peak memory during
// each download (the file goes to the private temporary folder, not to
// memory), curl's own peak, and the speed ratio.
//   update_download_bench [MiB]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/plugins/plugins.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/testing.hpp"
#include "peak_memory.hpp"
#include "update_signing.hpp"

// A scratch folder receives a random update file and a signed manifest, a Python child serves that
// folder, and an updater plug-in is pointed at the manifest. Six turns then alternate between the
// plug-in, driven through its check and download commands, and a curl child. Each download needs
// the rid from the check just before it, and the server must be listening before the first check.
// Failures are counted and decide the exit status once the server and the folder are gone.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tv::platform::json;
using namespace tv::framework;

// Starts `args`, its standard error silenced when `quiet` (the server logs
// every request there).
pid_t spawn(std::vector<std::string> args, bool quiet = false) {
    // The pointers lead into the strings of `args`, which this function owns until it returns, so
    // they stay valid through the spawn. The list must end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(args[0] + " could not start");
    return pid;
}

// Turns the plug-in's callback answer into a blocking call. The promise is shared between this
// frame and the resolver's callback, and the wait has no time limit, so a command that never
// answers hangs the benchmark.
std::pair<bool, std::string> call(Plugin& p, const std::string& command, const json& args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    Invocation inv;
    inv.name = "plugin:updater|" + command;
    inv.args_text = args.dump();
    inv.args = args;
    inv.window_label = "main";
    inv.resolver = Resolver(inv.name, [promise](bool ok, std::string text) { promise->set_value({ok, text}); });
    p.handle(command, inv);
    return promise->get_future().get();
}

// Takes the upper middle value: index 1 of three runs, index 2 of four. The list must not be
// empty, which main checks before printing.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    const char* t = std::getenv("TMPDIR");
    const fs::path dir = fs::path(t && *t ? t : "/tmp") / ("tv-update-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto key = tv::dev_service::make_update_signing_key();
    {
        // The inner block frees this buffer before anything is measured. At 256 MiB it holds
        // 268,435,456 bytes, which would otherwise sit in the resident size from which the peak is
        // restarted.
        std::string bytes(mib << 20, '\0');
        std::mt19937 rng(7);
        for (auto& c : bytes) c = static_cast<char>(rng());
        std::ofstream(dir / "update.bin", std::ios::binary) << bytes;
        // Derived from the process id to keep parallel runs apart, within 20000 to 39999: id 45678
        // gives 25678.
        const int port = 20000 + ::getpid() % 20000;
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        std::ofstream(dir / "latest.json")
            << json({{"version", "2.4.11"},
                     {"platforms",
                      {{plugins::kUpdatePlatformKey,
                        {{"url", base + "/update.bin"},
                         {"signature",
                          tv::dev_service::sign_update(key, bytes, "2.4.11", plugins::kUpdatePlatformKey)}}}}}})
                   .dump();
        // The port leaves the block through this file. The temporary stream closes at the end of
        // the statement, so the read below finds the number written.
        std::ofstream(dir / "port") << port;
    }
    int port = 0;
    std::ifstream(dir / "port") >> port;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const pid_t server = spawn(
        {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.string(), std::to_string(port)},
        true);
    // Nothing polls the port, so this pause is the time Python has to start listening before the
    // first check.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    testing::ThreadRuntime runtime;
    PluginContext ctx;
    // Lower than the manifest's 2.4.11, so that the check has an update to offer.
    ctx.version = "2.4.10";
    ctx.runtime = &runtime;
    ctx.settings = {{"endpoints", {base + "/latest.json"}}, {"pubkey", tv::dev_service::update_pubkey_setting(key)}};
    auto updater = plugins::make_updater_plugin();
    updater->setup(ctx);

    std::vector<double> ours, curls;
    long our_growth = 0, curl_peak = 0;
    int failures = 0;
    // Turns 0, 2 and 4 go to the updater and 1, 3 and 5 to curl.
    for (int i = 0; i < 6; ++i) {
        if (i % 2 == 0) {
            auto [checked, update] = call(*updater, "check", json::object());
            json u = checked ? json::parse(update) : json();
            // An answer that is not an object carries no rid to download, so the loop ends here
            // and the run counts as failed.
            if (!u.is_object()) {
                std::fprintf(stderr, "check failed: %s\n", update.c_str());
                ++failures;
                break;
            }
            // The kernel's peak only rises, so without a restart an earlier, higher peak would
            // hide this download's growth. The restart must come before the first reading.
            tv::bench::restart_peak();
            const long before = tv::bench::vm_hwm_kib();
            const auto t0 = std::chrono::steady_clock::now();
            auto [ok, text] = call(*updater, "download", {{"rid", u["rid"]}});
            ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            our_growth = std::max(our_growth, tv::bench::vm_hwm_kib() - before);
            // The time of a failed download is already in the list, but the failure count keeps
            // any figures from being printed.
            if (!ok) std::fprintf(stderr, "download failed: %s\n", text.c_str()), ++failures;
        } else {
            const auto t0 = std::chrono::steady_clock::now();
            const pid_t c = spawn({"curl", "-sS", "-o", (dir / "curl.out").string(), base + "/update.bin"});
            int status = 0;
            // wait4 reaps curl and reports the usage of that one child; Linux gives ru_maxrss in
            // KiB.
            struct rusage ru {};
            ::wait4(c, &status, 0, &ru);
            curls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            curl_peak = std::max(curl_peak, ru.ru_maxrss);
            fs::remove(dir / "curl.out");
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
        }
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    fs::remove_all(dir);
    if (failures || ours.empty() || curls.empty()) return 1;
    // The ratio divides curl's time by the updater's, so a value above 1 means the updater was
    // faster: 1.5 s against 2.0 s gives 0.75.
    std::printf(
        "update of %zu MiB: updater %.2f s (download, signature check included), curl %.2f s (medians); "
        "speed ratio %.2f\n",
        mib, median(ours), median(curls), median(curls) / median(ours));
    // `mib << 10` is the file's size in KiB: 262,144 for 256 MiB, so a growth of 26,214 KiB prints
    // as 0.100.
    std::printf(
        "peak memory growth of this process during a download: %ld KiB (%.3f of the file); curl's peak: %ld "
        "KiB\n",
        our_growth, double(our_growth) / double(mib << 10), curl_peak);
    return 0;
}
