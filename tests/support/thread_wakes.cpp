#include "support/thread_wakes.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

namespace tv::test {

namespace {
std::string thread_name(const std::filesystem::path& task) {
    std::ifstream comm(task / "comm");
    std::string n;
    std::getline(comm, n);
    return n;
}
}  // namespace

bool wait_for_thread_named(const std::string& name, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
            if (thread_name(task.path()) == name) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

long voluntary_switches(const std::string& name) {
    long total = -1;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (thread_name(task.path()) != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total = (total < 0 ? 0 : total) + std::stol(line.substr(24));
        }
    }
    return total;
}

}  // namespace tv::test
