// A program that restarts itself once through the process plug-in.
//   restart_probe LOG
// First run: appends "<pid>\n" to LOG and calls restart (which ends it with 0).
// Second run: appends "<pid> <first pid> gone|alive\n" and exits.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/plugins/plugins.hpp"

using namespace tv::framework;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ifstream in(argv[1]);
    long first = 0;
    in >> first;
    if (first != 0) {
        // Ended: gone, or a zombie that its parent has not reaped yet.
        bool alive = kill(pid_t(first), 0) == 0 || errno != ESRCH;
        std::ifstream stat("/proc/" + std::to_string(first) + "/stat");
        std::string pid_field, comm, state;
        if (stat >> pid_field >> comm >> state && state == "Z") alive = false;
        std::ofstream(argv[1], std::ios::app) << getpid() << " " << first << " " << (alive ? "alive" : "gone") << "\n";
        return 0;
    }
    std::ofstream(argv[1], std::ios::app) << getpid() << "\n" << std::flush;
    auto p = plugins::make_process_plugin();
    PluginContext ctx;
    ctx.exit = [](int code) { std::_Exit(code); };
    p->setup(ctx);
    Invocation inv;
    inv.name = "plugin:process|restart";
    inv.resolver = Resolver(inv.name, [](bool, std::string text) {
        std::fprintf(stderr, "restart answered: %s\n", text.c_str());
        std::_Exit(3);
    });
    p->handle("restart", inv);
    return 4;  // restart returned without ending the process
}
