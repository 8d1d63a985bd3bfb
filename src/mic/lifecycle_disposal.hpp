#pragma once
// Shutting input streams down, each on a thread of its own under the join
// deadline: committed streams ("mic-stream-disposal") and streams built but
// never committed ("mic-construct-disposal"). A stream that no thread can take
// is kept in the registry's quarantine, never dropped half-open.
#include <cstdint>
#include <memory>
#include <optional>

#include "mic/lifecycle_context.hpp"

namespace tv::mic::lifecycle {

struct LiveResources {
    std::unique_ptr<NativeStream> stream;
    std::optional<ArtifactCreationPermit> permit;
    ConstructReservation reservation;
    std::uint64_t generation;
};

void spawn_stream_disposal(const std::shared_ptr<Ctx>& ctx, DisposalReservation reservation, std::uint64_t generation,
                           std::unique_ptr<NativeStream> stream);
void spawn_construct_disposal(const std::shared_ptr<Ctx>& ctx, DisposalReservation reservation,
                              std::uint64_t generation, std::unique_ptr<NativeStream> stream);
// Committed resources that cannot be installed: shut the stream down and report
// the artifact as never created.
void transfer_uninstalled(const std::shared_ptr<Ctx>& ctx, LiveResources resources);

}  // namespace tv::mic::lifecycle
