// The sign-in callback under a connection storm from another user: how long
// the browser's callback takes, from its connect to the whole answer, with
// 200 connections of another uid opening, stalling and reopening against the
// listener all the while, against the same callback with no storm, in the
// same run. Reports the median and the slowest of each (an unanswered
// callback counts as infinitely slow), their ratio, and whether every stormed
// callback was answered within 1 s (the exit status).
// Runs as root: the storm is a copy of this program started as nobody.
//   callback_storm_bench [--trials N] [--connections N]
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "auth/sign_in.hpp"
#include "support/loopback.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tv::test::connect_loopback;
// The browser gives up on an unanswered callback here; the trial then counts this long or more.
constexpr std::chrono::seconds kGiveUp{30};

// The storm: `count` threads, each opening a connection, sending the start of
// a request it never finishes and holding it until the listener drops it,
// then opening the next. Runs until killed.
[[noreturn]] void storm(uint16_t port, int count) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([port] {
            const char start[] = "GET /?code=storm&state=storm HTTP/1.1\r\n";
            for (;;) {
                int fd = connect_loopback(port);
                if (fd < 0) continue;
                if (::send(fd, start, sizeof start - 1, MSG_NOSIGNAL) > 0) {
                    char buf[256];
                    while (::recv(fd, buf, sizeof buf, 0) > 0) {
                    }
                }
                ::close(fd);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::_Exit(0);
}

// One sign-in listener, its callback taken and answered at once as the flow
// would; answers the time from the browser's connect to its whole answer.
double callback_ms(const char* self, int storm_connections) {
    auto opened = tv::auth::CallbackListener::open();
    if (!opened) {
        std::fprintf(stderr, "listener: %s\n", opened.error().c_str());
        std::exit(1);
    }
    auto& listener = **opened;
    pid_t stormer = 0;
    if (storm_connections > 0) {
        std::string port = std::to_string(listener.port()), count = std::to_string(storm_connections);
        char* argv[] = {const_cast<char*>(self), const_cast<char*>("--storm"), port.data(), count.data(), nullptr};
        if (::posix_spawn(&stormer, self, nullptr, nullptr, argv, environ) != 0) {
            std::perror("posix_spawn");
            std::exit(1);
        }
        std::this_thread::sleep_for(1s);  // the storm at full strength
    }
    std::thread flow([&] {
        auto first = listener.wait_first(kGiveUp + 5s);
        listener.respond(std::string(tv::auth::kSuccessPage));
        (void)first;
    });
    auto t0 = Clock::now();
    int fd = connect_loopback(listener.port(), kGiveUp);
    std::string got;
    if (fd >= 0) {
        const std::string req = "GET /?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    flow.join();
    if (stormer > 0) {
        ::kill(stormer, SIGKILL);
        ::waitpid(stormer, nullptr, 0);
    }
    if (got.find(tv::auth::kSuccessPage) == std::string::npos) {
        std::fprintf(stderr, "the callback was not answered (gave up or reset after %.0f ms)\n", ms);
        return std::numeric_limits<double>::infinity();
    }
    return ms;
}

struct Figures {
    double median = 0, slowest = 0;
};
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--storm") == 0)
        storm(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
    int trials = 10, connections = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--trials") == 0) trials = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--connections") == 0) connections = std::atoi(argv[i + 1]);
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "runs as root: the storm runs as another user\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<double> quiet, stormed;
    for (int i = 0; i < trials; ++i) {
        quiet.push_back(callback_ms(argv[0], 0));
        stormed.push_back(callback_ms(argv[0], connections));
    }
    Figures q = figures(quiet), s = figures(stormed);
    std::printf("callback, no storm:            median %.2f ms, slowest %.2f ms (%d trials)\n", q.median, q.slowest,
                trials);
    std::printf("callback, %d-connection storm: median %.2f ms, slowest %.2f ms\n", connections, s.median, s.slowest);
    std::printf("ratio (median): %.2fx; every stormed callback within 1 s: %s\n", s.median / q.median,
                s.slowest < 1000 ? "yes" : "no");
    return s.slowest < 1000 ? 0 : 1;
}
