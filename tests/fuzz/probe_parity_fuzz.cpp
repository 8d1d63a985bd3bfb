// The probe in stretches against the one-pass probe on any bytes: unfollowed,
// with the ledger a follower notes going through the same bytes, and with the
// ledger of bytes that changed after being followed, under plans that cut the
// file at every element and in larger pieces, it must answer what the
// one-pass probe answers, the kind and the text alike.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "encoder/probe.hpp"
#include "encoder/verifier.hpp"

namespace {

using tv::encoder::ProbeResult;

int file_of(const std::uint8_t* data, std::size_t size) {
    int fd = ::memfd_create("probe-parity", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

std::string answer(const ProbeResult& r) {
    if (!r) {
        return std::string(tv::encoder::probe_failure_kind_name(r.error().kind)) + " \"" + r.error().message + "\"";
    }
    return "valid " + std::to_string(r->packets) + " packets, " + std::to_string(r->file_len) + " bytes, " +
           std::to_string(r->duration_secs) + " s";
}

std::shared_ptr<tv::encoder::VerifiedLedger> followed(int fd, std::size_t size) {
    auto ledger = std::make_shared<tv::encoder::VerifiedLedger>();
    tv::encoder::FollowCursor cursor(fd, ledger);
    cursor.advance(size);
    return ledger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > tv::encoder::kProbeMaxFileLen) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int fd = file_of(data, size);
    // The same bytes with one changed, as if the file had been written over
    // after the follower checked it.
    std::vector<std::uint8_t> changed(data, data + size);
    changed[size / 2] ^= 0x5A;
    int changed_fd = file_of(changed.data(), size);

    if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    const std::string one_pass = answer(tv::encoder::probe_file(fd, size, deadline));
    const auto own = followed(fd, size);
    const auto stale = followed(changed_fd, size);
    // Every element a stretch of its own, and stretches of several elements.
    const tv::encoder::ProbePlan plans[] = {{2, 1, {}, {}}, {3, 256, {}, {}}};
    for (const auto& plan : plans) {
        for (const tv::encoder::VerifiedLedger* ledger :
             {static_cast<tv::encoder::VerifiedLedger*>(nullptr), own.get(), stale.get()}) {
            const std::string stretched = answer(tv::encoder::probe_in_stretches(fd, size, deadline, ledger, plan));
            if (stretched != one_pass) {
                std::fprintf(stderr, "one pass: %s\nin stretches (%u threads, %llu bytes, %s): %s\n", one_pass.c_str(),
                             plan.threads, static_cast<unsigned long long>(plan.stretch_bytes),
                             ledger == nullptr     ? "unfollowed"
                             : ledger == own.get() ? "followed"
                                                   : "followed, changed",
                             stretched.c_str());
                std::abort();
            }
        }
    }
    ::close(changed_fd);
    ::close(fd);
    return 0;
}
