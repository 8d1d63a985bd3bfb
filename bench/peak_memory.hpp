#pragma once
// This process's peak resident memory, for benchmarks that measure how much
// the peak grows during one step: restart_peak() before it, vm_hwm_kib()
// before and after.
#include <fstream>
#include <string>

namespace tv::bench {

// VmHWM of /proc/self/status, in KiB (-1 when unreadable).
inline long vm_hwm_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// Restarts the peak count at the current resident size.
inline void restart_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tv::bench
