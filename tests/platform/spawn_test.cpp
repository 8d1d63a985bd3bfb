// Children started without waiting for them: a thread of ours reaps each, under
// a name of its own (the thread table of docs/architecture.md).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/system/spawn.hpp"

namespace {

// How many threads of this process bear `name`.
int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) ++n;
    }
    return n;
}

// Polls until `want` threads bear `name`; false when that never happens.
bool await_threads_named(const std::string& name, int want) {
    for (int i = 0; i < 3000; ++i) {
        if (threads_named(name) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Spawn, AChildNotWaitedForIsReapedByANamedThreadThatEndsWithIt) {
    ASSERT_EQ(threads_named("tv-child-waiter"), 0);
    ASSERT_TRUE(tv::platform::system::spawn({"sleep", "1"}, {.wait = false}));
    EXPECT_TRUE(await_threads_named("tv-child-waiter", 1));
    EXPECT_TRUE(await_threads_named("tv-child-waiter", 0));
}

}  // namespace
