// The sign-in callback under a connection storm from another user: how long
// the browser's callback takes, from its connect to the whole answer, with
// 200 connections of another uid opening, stalling and reopening against the
// listener all the while, against the same callback with no storm, in the
// same run. Reports the median and the slowest of each (an unanswered
// callback counts as infinitely slow), their ratio, and whether every stormed
// callback was answered within 1 s (the exit status: 0 when every run says yes).
// Runs for each way the listener learns a peer's owner: the kernel's socket
// diagnostics, and the connection tables (the diagnostics refused, as where the
// kernel has none); each with the tables as they are, then while another uid
// keeps tens of thousands of time-wait rows in them (its own short connections
// to listeners of its own, closed at once, renewed as they expire).
// Runs as root: the storm and the filler are copies of this program started as
// nobody; only 127.0.0.1 is connected to, and the time-wait rows they leave
// expire within a minute of the end.
//   callback_storm_bench [--trials N] [--connections N] [--time-wait N]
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
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/sign_in.hpp"
#include "support/loopback.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tv::test::connect_loopback;
using tv::test::listen_loopback;
// The browser gives up on an unanswered callback here; the trial then counts this long or more.
constexpr std::chrono::seconds kGiveUp{30};

// The rest of this process runs as nobody, and dies with the benchmark.
void become_nobody() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
}

// Rows of the kernel's IPv4 table in the time-wait state: all, or those of
// connections to one of `to_ports`.
long time_wait_rows(const std::vector<uint16_t>& to_ports = {}) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    long n = 0;
    std::string sl, local, remote, state;
    while (f >> sl >> local >> remote >> state && std::getline(f, line)) {
        if (state != "06") continue;
        uint16_t port = static_cast<uint16_t>(std::strtoul(remote.substr(remote.find(':') + 1).c_str(), nullptr, 16));
        n += to_ports.empty() || std::find(to_ports.begin(), to_ports.end(), port) != to_ports.end();
    }
    return n;
}

// The filler: keeps about `rows` time-wait rows of its own in the kernel's
// tables, its connections spread over listeners of its own so that no
// destination needs more than a share of the local port range, renewed as they
// expire. Runs until killed.
[[noreturn]] void fill_time_wait(int rows) {
    become_nobody();
    constexpr int kListeners = 4;
    std::vector<uint16_t> ports;
    std::vector<std::thread> acceptors;
    for (int i = 0; i < kListeners; ++i) {
        auto [fd, port] = listen_loopback(4096);
        if (fd < 0) std::_Exit(3);
        ports.push_back(port);
        // Ours closes after the connecting side, so the time-wait rows are the connecting side's.
        acceptors.emplace_back([fd] {
            for (;;) {
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) ::close(c);
            }
        });
    }
    auto one = [&](int i) {
        int fd = connect_loopback(ports[static_cast<size_t>(i % kListeners)]);
        if (fd >= 0) ::close(fd);
    };
    for (int i = 0;;) {
        auto next = Clock::now() + 500ms;
        for (long k = time_wait_rows(ports); k < rows; k += 1000) {
            for (int n = 0; n < 1000; ++n) one(i++);
        }
        std::this_thread::sleep_until(next);
    }
}

// The storm: `count` threads, each opening a connection, sending the start of
// a request it never finishes and holding it until the listener drops it,
// then opening the next. Runs until killed.
[[noreturn]] void storm(uint16_t port, int count) {
    become_nobody();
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
double callback_ms(const char* self, int storm_connections, const tv::auth::DiagSocketOpener& diagnostics) {
    auto opened = tv::auth::CallbackListener::open({}, diagnostics);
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

pid_t start_copy(const char* self, std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(self)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    return pid;
}

// One way of the peer check, `trials` times with and without the storm; prints
// its figures and answers whether every stormed callback came within 1 s.
bool run(const char* self, const char* path, const tv::auth::DiagSocketOpener& diagnostics, const char* table,
         int trials, int connections) {
    const long rows = time_wait_rows();
    std::vector<double> quiet, stormed;
    for (int i = 0; i < trials; ++i) {
        quiet.push_back(callback_ms(self, 0, diagnostics));
        stormed.push_back(callback_ms(self, connections, diagnostics));
    }
    Figures q = figures(quiet), s = figures(stormed);
    const bool within = s.slowest < 1000;
    std::printf("%s, %s (time-wait rows: %ld at the start, %ld at the end):\n", path, table, rows, time_wait_rows());
    std::printf("  callback, no storm:            median %.2f ms, slowest %.2f ms (%d trials)\n", q.median, q.slowest,
                trials);
    std::printf("  callback, %d-connection storm: median %.2f ms, slowest %.2f ms\n", connections, s.median, s.slowest);
    std::printf("  ratio (median): %.2fx; every stormed callback within 1 s: %s\n", s.median / q.median,
                within ? "yes" : "no");
    std::fflush(stdout);
    return within;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--storm") == 0)
        storm(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "--fill") == 0) fill_time_wait(std::atoi(argv[2]));
    int trials = 10, connections = 200, time_wait = 60000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--trials") == 0) trials = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--connections") == 0) connections = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--time-wait") == 0) time_wait = std::atoi(argv[i + 1]);
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "runs as root: the storm runs as another user\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const tv::auth::DiagSocketOpener netlink = tv::auth::open_socket_diagnostics;
    const tv::auth::DiagSocketOpener refused = [] {
        errno = EAFNOSUPPORT;
        return -1;
    };
    const char* const kNetlink = "socket diagnostics";
    const char* const kTables = "connection tables (diagnostics refused)";
    bool all = true;
    all &= run(argv[0], kNetlink, netlink, "tables as they are", trials, connections);
    all &= run(argv[0], kTables, refused, "tables as they are", trials, connections);
    if (time_wait > 0) {
        pid_t filler = start_copy(argv[0], {"--fill", std::to_string(time_wait)});
        // Filled once the rows stop growing.
        for (long rows = time_wait_rows(), before = -1; rows > before + 1000;) {
            std::this_thread::sleep_for(1s);
            before = std::exchange(rows, time_wait_rows());
        }
        const std::string filled = "another uid keeping " + std::to_string(time_wait) + " time-wait rows";
        all &= run(argv[0], kNetlink, netlink, filled.c_str(), trials, connections);
        all &= run(argv[0], kTables, refused, filled.c_str(), trials, connections);
        ::kill(filler, SIGKILL);
        ::waitpid(filler, nullptr, 0);
    }
    return all ? 0 : 1;
}
