#pragma once
// Resident memory of this process and every process it started (the web
// engine's helpers), in KiB, from /proc.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tv::bench {

// Round trips as the native side sees them: the page sends its next call as
// soon as the previous answer resolves, so the time between two consecutive
// arrivals is one full cycle (answer, page, next call). The page clock is too
// coarse (1 ms) to time single calls.
struct CycleClock {
    std::vector<double> arrivals_ms;
    void mark() {
        arrivals_ms.push_back(std::chrono::duration<double, std::milli>(
            std::chrono::steady_clock::now().time_since_epoch()).count());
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
            if (l.rfind("VmRSS:", 0) == 0) { rss[pid] = std::atol(l.c_str() + 6); break; }
    }
    closedir(d);
    std::set<int> tree{int(getpid())};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto& [pid, pp] : parent)
            if (tree.count(pp) && !tree.count(pid)) { tree.insert(pid); grew = true; }
    }
    long total = 0;
    for (int pid : tree) total += rss.count(pid) ? rss[pid] : 0;
    return total;
}

}  // namespace tv::bench
