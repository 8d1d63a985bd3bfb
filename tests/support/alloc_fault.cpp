/*
 * Arming stores a thread name and a message and then sets an atomic flag. The replacement operator
 * new tests that flag first and throws once when the calling thread's name matches; otherwise it
 * allocates with malloc and the usual new-handler loop.
 */
#include "support/alloc_fault.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<bool> g_armed{false};
char g_thread[16];
const char* g_what = "";

struct InjectedAllocationFailure : std::bad_alloc {
    const char* what() const noexcept override { return g_what; }
};

bool take_fault() {
    if (!g_armed.load(std::memory_order_acquire)) return false;
    char name[16] = {};
    prctl(PR_GET_NAME, name);  // a system call: allocates nothing
    // The name is compared first, so other threads leave the fault armed; the exchange lets just
    // one of several same-named threads take it.
    return std::strncmp(name, g_thread, sizeof name) == 0 && g_armed.exchange(false);
}

}  // namespace

namespace tv::test {

void fail_next_allocation_on(std::string_view thread_name, const char* what) {
    std::memset(g_thread, 0, sizeof g_thread);
    std::memcpy(g_thread, thread_name.data(), std::min<std::size_t>(thread_name.size(), 15));
    g_what = what;
    // Set last: the acquire load in take_fault then also sees the name and text.
    g_armed.store(true, std::memory_order_release);
}

}  // namespace tv::test

void* operator new(std::size_t n) {
    if (take_fault()) throw InjectedAllocationFailure();
    if (n == 0) n = 1;
    for (;;) {
        if (void* p = std::malloc(n)) return p;
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
