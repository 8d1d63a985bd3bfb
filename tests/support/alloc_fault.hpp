#pragma once
// A test program that links alloc_fault.cpp replaces the global operator new:
// it can make one allocation of a chosen thread fail, so a thread body meets
// the out-of-memory failure it must survive. Unarmed, it allocates as usual.
#include <string_view>

namespace tv::test {

// The next allocation made by a thread of this name (as the system holds it,
// at most 15 characters) throws a std::bad_alloc whose text is `what`.
void fail_next_allocation_on(std::string_view thread_name, const char* what);

}  // namespace tv::test
