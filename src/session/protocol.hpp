#pragma once
// Values the page and the service read from this program, in one place. They keep
// the spellings the service and the page already understand (the service checks
// uploaded recorder metadata against them, and the page branches on them), even
// where a spelling names another desktop: changing one here breaks a peer, not
// just this program.
#include <string_view>

namespace tv::session::protocol {

// The platform the page is told it runs on (its start-up data), and the "os" and
// "platform" of recorder metadata and system-audio records.
inline constexpr std::string_view kPlatform = "macos";

// The compatibility of a system-audio capture: none, or the legacy road whose
// first packet is not observed.
inline constexpr std::string_view kCompatibilityNone = "none";
inline constexpr std::string_view kCompatibilityLegacy = "macosLegacyF1";

// The kind of a start answer on the legacy road.
inline constexpr std::string_view kStartLegacyLive = "legacyLive";

// Dispositions of a track's terminal record.
inline constexpr std::string_view kDispositionClean = "clean";
inline constexpr std::string_view kDispositionDegraded = "degraded";
inline constexpr std::string_view kDispositionStoppedBeforeStart = "stoppedBeforeStart";
inline constexpr std::string_view kDispositionFailedUnverified = "failedUnverified";
inline constexpr std::string_view kDispositionLegacyUnverified = "legacyUnverified";

// The application event a second launch raises in the running program.
inline constexpr std::string_view kReopenEvent = "dock-reopen";

}  // namespace tv::session::protocol
