/*
 * Caps the number of glibc's malloc arenas and trims its free memory, ignoring both results.
 */
#include "platform/memory.hpp"

#include <malloc.h>

namespace tv::platform {

namespace {
constexpr int kArenas = 2;
}

void bound_malloc_arenas() noexcept { (void)mallopt(M_ARENA_MAX, kArenas); }

void release_free_memory() noexcept { (void)malloc_trim(0); }

}  // namespace tv::platform
