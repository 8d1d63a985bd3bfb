// Threads of the program start named, and a start the system refuses comes back
// as a value, with the body dropped unrun.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "platform/thread_name.hpp"
#include "platform/thread_starter.hpp"

namespace {

using tv::platform::start_named_thread;
using tv::platform::ThreadBody;
using tv::platform::ThreadStarter;

TEST(ThreadStarter, TheThreadBearsItsNameBeforeItsBodyRuns) {
    struct Case {
        const char* name;
        // Linux keeps 15 bytes of a thread name, so "session-limit-supervisor" is cut to
        // "session-limit-s".
        const char* held;  // what the system keeps
    };
    const Case cases[] = {
        {"probe-follow", "probe-follow"},
        {"session-limit-supervisor", "session-limit-s"},
    };
    for (const auto& c : cases) {
        std::string seen;
        // The name is read as the body's first act, so naming the thread from outside after its
        // start could come too late. The join below must precede the read of `seen`, which the
        // thread writes by reference.
        auto t = start_named_thread(c.name, [&] { seen = tv::platform::current_thread_name(); });
        ASSERT_TRUE(t.has_value()) << t.error();
        t->join();
        EXPECT_EQ(seen, c.held) << c.name;
    }
}

TEST(ThreadStarter, ARefusedStartIsAnsweredWithItsTextAndDropsTheBody) {
    struct Case {
        const char* label;
        // Takes the place of the real thread start, so a refusal can be produced without
        // exhausting the system.
        ThreadStarter starter;
        const char* text;
    };
    const Case cases[] = {
        {"no thread to give",
         [](ThreadBody) -> std::thread {
             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
         },
         "Resource temporarily unavailable"},
        {"no memory", [](ThreadBody) -> std::thread { throw std::bad_alloc(); }, "std::bad_alloc"},
    };
    for (const auto& c : cases) {
        // The body captures a copy of this pointer. A count back at 1 after the refusal proves
        // that every copy of the body was destroyed, even though the starter left by an exception.
        auto held = std::make_shared<int>(0);
        bool ran = false;
        auto t = start_named_thread(
            "refused", [&ran, held] { ran = held != nullptr; }, c.starter);
        ASSERT_FALSE(t.has_value()) << c.label;
        EXPECT_EQ(t.error(), c.text) << c.label;
        EXPECT_FALSE(ran) << c.label;
        EXPECT_EQ(held.use_count(), 1) << c.label << ": the body is kept somewhere";
    }
}

}  // namespace
