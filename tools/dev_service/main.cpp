// tollivance-dev-service --port N [--storage DIR] [--inspect] [--refuse-upload tab|mic]... [--control-token-file FILE]
// Serves the local stand-in for the service on 127.0.0.1:N until interrupted.
// With --control-token-file it writes a fresh control token into FILE (which
// must not exist yet) and serves the control routes that end-to-end tests use
// to script the billing state.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dev_service.hpp"

namespace {
int usage() {
    std::fprintf(stderr,
                 "usage: tollivance-dev-service --port N [--storage DIR] [--inspect] [--refuse-upload tab|mic]... "
                 "[--control-token-file FILE]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    tv::dev_service::DevServiceOptions opt;
    bool have_port = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long p = std::strtol(argv[++i], &end, 10);
            if (*end || p < 0 || p > 65535) {
                std::fprintf(stderr, "tollivance-dev-service: invalid port '%s'\n", argv[i]);
                return 2;
            }
            opt.port = static_cast<uint16_t>(p);
            have_port = true;
        } else if (a == "--storage" && i + 1 < argc) {
            opt.storage_dir = argv[++i];
        } else if (a == "--control-token-file" && i + 1 < argc) {
            opt.control_token_file = argv[++i];
        } else if (a == "--inspect") {
            opt.inspect = true;
        } else if (a == "--refuse-upload" && i + 1 < argc &&
                   (std::strcmp(argv[i + 1], "tab") == 0 || std::strcmp(argv[i + 1], "mic") == 0)) {
            opt.refused_uploads.emplace_back(argv[++i]);
        } else {
            return usage();
        }
    }
    if (!have_port) return usage();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by the server's threads

    tv::dev_service::DevService svc(opt);
    if (!svc.start()) {
        if (svc.port_taken())
            std::fprintf(stderr,
                         "tollivance-dev-service: port %u of 127.0.0.1 is in use by another program (a local service "
                         "left running, or a second scripts/run); stop it, or choose another port with "
                         "TV_SERVICE_PORT\n",
                         opt.port);
        else
            std::fprintf(stderr,
                         "tollivance-dev-service: cannot listen on 127.0.0.1:%u or write the control token file\n",
                         opt.port);
        return 1;
    }
    std::fprintf(stderr, "tollivance-dev-service: listening on %s (storage %s)\n", svc.base_url().c_str(),
                 svc.storage_dir().c_str());
    int sig = 0;
    sigwait(&set, &sig);
    svc.stop();
    return 0;
}
