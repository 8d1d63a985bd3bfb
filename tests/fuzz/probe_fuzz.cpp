// The artifact probe against any bytes: it must answer, a report or a
// failure, without a crash, without undefined behaviour, and without asking
// for memory that a file of that size cannot justify.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "encoder/probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = ::memfd_create("probe-input", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    auto r = tv::encoder::probe_webm_opus_handle(fd, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ::close(fd);
    // The probe answers a failed allocation as a parse failure. For inputs of
    // a few kilobytes that can only mean a declared size was believed.
    if (!r && r.error().message == "out of memory") std::abort();
    return 0;
}
