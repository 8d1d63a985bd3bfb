#pragma once
// Resident memory and CPU time of this process and every process it started
// (the web engine's helpers), from /proc.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tv::bench {

// Round trips as the native side sees them: the page sends its next call as
// soon as the previous answer resolves, so the time between two consecutive
// arrivals is one full cycle (answer, page, next call). The page clock is too
// coarse (1 ms) to time single calls.
struct CycleClock {
    std::vector<double> arrivals_ms;
    void mark() {
        arrivals_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count());
    }
    void reset() { arrivals_ms.clear(); }
    // {p50, p99} of the cycles, in ms.
    std::pair<double, double> percentiles() const {
        std::vector<double> d;
        for (size_t i = 1; i < arrivals_ms.size(); ++i) d.push_back(arrivals_ms[i] - arrivals_ms[i - 1]);
        if (d.empty()) return {-1, -1};
        std::sort(d.begin(), d.end());
        return {d[d.size() / 2], d[std::min(d.size() - 1, d.size() * 99 / 100)]};
    }
};

// The pids of this process's tree (itself first) with their command names.
inline std::vector<std::pair<int, std::string>> tree_processes() {
    std::map<int, int> parent;
    std::map<int, std::string> comm;
    DIR* d = opendir("/proc");
    if (!d) return {};
    while (dirent* e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(st, line)) continue;
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        parent[pid] = ppid;
        comm[pid] = line.substr(open + 1, close - open - 1);
    }
    closedir(d);
    std::vector<std::pair<int, std::string>> out{{int(getpid()), comm[int(getpid())]}};
    std::set<int> tree{int(getpid())};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto& [pid, pp] : parent)
            if (tree.count(pp) && !tree.count(pid)) {
                tree.insert(pid);
                out.emplace_back(pid, comm[pid]);
                grew = true;
            }
    }
    return out;
}

// User + system CPU in milliseconds of the tree's processes whose command name
// starts with `prefix` (every process when empty).
inline double tree_cpu_ms(const std::string& prefix = "") {
    double ticks = 0;
    for (auto& [pid, name] : tree_processes()) {
        if (!name.starts_with(prefix)) continue;
        std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(st, line)) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string f;
        for (int i = 0; i < 11 && rest >> f; ++i) {
        }
        long ut = 0, stime = 0;
        rest >> ut >> stime;
        ticks += double(ut + stime);
    }
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// Web-process CPU per channel message while messages come at a steady pace (as
// level meters send them): start() before the first message, per_message()
// after the last.
struct PacedCost {
    double start_ms = 0;
    void start() { start_ms = tree_cpu_ms("WebKitWebProc"); }
    double per_message(uint64_t n) const { return n ? (tree_cpu_ms("WebKitWebProc") - start_ms) / double(n) : -1; }
};

inline long tree_rss_kib() {
    std::map<int, int> parent;
    std::map<int, long> rss;
    DIR* d = opendir("/proc");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(st, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        parent[pid] = ppid;
        std::ifstream status("/proc/" + std::string(e->d_name) + "/status");
        std::string l;
        while (std::getline(status, l))
            if (l.rfind("VmRSS:", 0) == 0) {
                rss[pid] = std::atol(l.c_str() + 6);
                break;
            }
    }
    closedir(d);
    std::set<int> tree{int(getpid())};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto& [pid, pp] : parent)
            if (tree.count(pp) && !tree.count(pid)) {
                tree.insert(pid);
                grew = true;
            }
    }
    long total = 0;
    for (int pid : tree) total += rss.count(pid) ? rss[pid] : 0;
    return total;
}

}  // namespace tv::bench
