#pragma once
// Lowers this process's address-space limit for a scope, so that code which
// believes a size declared by its input fails its allocation there instead of
// taking the machine's memory. Off under the sanitizers, whose shadow memory
// is mapped as it is needed.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TV_ADDRESS_SPACE_CAP_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TV_ADDRESS_SPACE_CAP_OFF 1
#endif

namespace tv::test {

class AddressSpaceCap {
public:
    // The limit: what the process maps now, plus `headroom` bytes.
    explicit AddressSpaceCap(std::uint64_t headroom) {
#ifndef TV_ADDRESS_SPACE_CAP_OFF
        if (::getrlimit(RLIMIT_AS, &saved_) != 0) return;
        std::uint64_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit capped = saved_;
        capped.rlim_cur = std::min<rlim_t>(saved_.rlim_max, pages * ::sysconf(_SC_PAGESIZE) + headroom);
        armed_ = ::setrlimit(RLIMIT_AS, &capped) == 0;
#else
        (void)headroom;
#endif
    }
    ~AddressSpaceCap() {
        if (armed_) ::setrlimit(RLIMIT_AS, &saved_);
    }
    AddressSpaceCap(const AddressSpaceCap&) = delete;
    AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

private:
    rlimit saved_{};
    bool armed_ = false;
};

}  // namespace tv::test
