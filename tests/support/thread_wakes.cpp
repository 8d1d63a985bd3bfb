#include "support/thread_wakes.hpp"

#include <filesystem>
#include <fstream>

namespace tv::test {

long voluntary_switches(const std::string& name) {
    long total = -1;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total = (total < 0 ? 0 : total) + std::stol(line.substr(24));
        }
    }
    return total;
}

}  // namespace tv::test
