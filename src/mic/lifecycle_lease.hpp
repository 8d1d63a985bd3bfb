#pragma once
// The hardware lease: at most one construction of an input stream or one
// shutdown of a committed stream holds the microphone at a time. Each lease has
// a generation (the capture's epoch). Once wedged, the hardware stays unusable
// until the program restarts.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "mic/lifecycle_core.hpp"

namespace tv::mic::lifecycle {

namespace coord {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Constructing {
    std::uint64_t generation;
    bool operator==(const Constructing&) const = default;
};
struct Committed {
    std::uint64_t generation;
    bool operator==(const Committed&) const = default;
};
struct Disposing {
    std::uint64_t generation;
    bool operator==(const Disposing&) const = default;
};
struct Wedged {
    std::string reason;
    std::uint64_t generation;
    bool operator==(const Wedged&) const = default;
};
}  // namespace coord

using CoordState = std::variant<coord::Idle, coord::Constructing, coord::Committed, coord::Disposing, coord::Wedged>;

struct Lease {
    std::uint64_t generation;
};

enum class LeaseError : std::uint8_t { Timeout = 0, Wedged = 1, GenerationExhausted = 2 };

// Outcome of a construction: success (nullopt) or the error text.
using ConstructOutcomeText = std::optional<std::string>;

class HardwareCoordinator {
public:
    explicit HardwareCoordinator(std::shared_ptr<Clock> clock);

    std::expected<Lease, LeaseError> acquire_construct(std::uint64_t wait_ms);
    std::optional<std::string> dispose_construct(std::uint64_t generation, const ConstructOutcomeText& error);
    std::optional<std::string> wedge(std::uint64_t generation, const std::string& reason);
    bool commit(std::uint64_t generation);
    bool begin_disposal(std::uint64_t generation);
    std::optional<std::string> finish_disposal(std::uint64_t generation);
    // Waits while the stream of `generation` is being shut down (Disposing), at
    // most `wait_ms` on the coordinator's clock; true once it no longer is.
    bool wait_disposal_over(std::uint64_t generation, std::uint64_t wait_ms);

    bool is_wedged();
    CoordState state();

    // Test hook: the next generation to hand out.
    void set_next_generation_for_test(std::uint64_t next);

private:
    std::shared_ptr<Clock> clock_;
    std::mutex mu_;
    CoordState state_ = coord::Idle{};
    std::uint64_t next_generation_ = 1;
    bool exhausted_ = false;
    std::condition_variable cv_;
};

// The process-wide coordinator (created on first use with its own clock).
std::shared_ptr<HardwareCoordinator> hardware_coordinator();

}  // namespace tv::mic::lifecycle
