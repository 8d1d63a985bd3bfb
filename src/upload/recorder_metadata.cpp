/*
 * Builds the metadata map of a recording from the track figures and, when given, a system-audio
 * summary. That summary comes in as free JSON, so it is not copied whole: its members are checked
 * and a new object is built from the known ones. A summary with a wrong shape is dropped, while
 * one with the right shape but unfit figures stays in, with those figures nulled and uploadable
 * set to false.
 */
#include "upload/recorder_metadata.hpp"

#include "session/protocol.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#ifndef TV_PRODUCT_VERSION
#error "TV_PRODUCT_VERSION must be defined by the build"
#endif

namespace tv::upload {
using platform::json;

namespace {

namespace protocol = session::protocol;

constexpr std::array<std::string_view, 5> kDispositions = {
    protocol::kDispositionClean, protocol::kDispositionDegraded, protocol::kDispositionFailedUnverified,
    protocol::kDispositionLegacyUnverified, protocol::kDispositionStoppedBeforeStart};
constexpr std::array<std::string_view, 2> kCompatibilities = {protocol::kCompatibilityNone,
                                                              protocol::kCompatibilityLegacy};
constexpr std::array<std::string_view, 12> kLossReasons = {
    "initFailed",      "firstPacketTimeout",    "stopBeforeStart", "dataDiscontinuity",
    "workerExited",    "workerPanic",           "endpointChanged", "encoderConsumerClosed",
    "shutdownTimeout", "encoderFinalizeFailed", "probeFailed",     "unknown"};

template <size_t N>
bool one_of(const std::string& v, const std::array<std::string_view, N>& set) {
    return std::any_of(set.begin(), set.end(), [&](std::string_view s) { return v == s; });
}

// Absent figures are written as null rather than left out. The separate integer overload keeps
// byte counts integers in the JSON.
json number_or_null(std::optional<double> v) { return v ? json(*v) : json(nullptr); }
json number_or_null(std::optional<uint64_t> v) { return v ? json(*v) : json(nullptr); }

std::optional<json> rebuild_system_audio(const json& in) {
    if (!in.is_object()) return std::nullopt;
    auto get = [&](const char* k) -> const json* {
        auto it = in.find(k);
        return it == in.end() ? nullptr : &*it;
    };
    const json* disposition = get("disposition");
    const json* compatibility = get("compatibility");
    const json* uploadable = get("uploadable");
    const json* first_packet = get("firstPacketObserved");
    const json* loss = get("lossReason");
    // These five members must all be present; only firstPacketObserved and lossReason may be null.
    // The type tests come before get, which throws on a mismatched type.
    if (!disposition || !disposition->is_string() || !compatibility || !compatibility->is_string() || !uploadable ||
        !uploadable->is_boolean() || !first_packet || !(first_packet->is_null() || first_packet->is_boolean()) ||
        !loss || !(loss->is_null() || (loss->is_string() && one_of(loss->get<std::string>(), kLossReasons)))) {
        return std::nullopt;
    }
    const std::string disp = disposition->get<std::string>();
    const std::string compat = compatibility->get<std::string>();
    if (!one_of(disp, kDispositions) || !one_of(compat, kCompatibilities)) return std::nullopt;

    // Two combinations can carry figures: clean with no compatibility mode, a first packet seen
    // and no loss, or legacy-unverified with legacy compatibility and both observations null.
    // Other known values are still reported, but as not uploadable.
    bool combination = (disp == protocol::kDispositionClean && compat == protocol::kCompatibilityNone &&
                        first_packet->is_boolean() && first_packet->get<bool>() && loss->is_null()) ||
                       (disp == protocol::kDispositionLegacyUnverified && compat == protocol::kCompatibilityLegacy &&
                        first_packet->is_null() && loss->is_null());
    bool ok = combination && uploadable->get<bool>();
    double duration = 0;
    uint64_t bytes = 0;
    if (ok) {
        const json* d = get("durationSecs");
        ok = d && d->is_number();
        if (ok) {
            duration = d->get<double>();
            ok = std::isfinite(duration) && duration > 0 && duration <= kMaxTrackSeconds;
        }
    }
    if (ok) {
        const json* b = get("bytes");
        // The sign is tested before the unsigned read, since -1 read as uint64_t would become a
        // huge count. A value written as 5.0 is a floating-point number and does not pass.
        ok = b && b->is_number_integer() && (b->is_number_unsigned() || b->get<int64_t>() >= 0);
        if (ok) {
            bytes = b->get<uint64_t>();
            ok = bytes >= 1 && bytes <= kMaxTrackBytes;
        }
    }
    // The figures stand or fall together: a clean summary with durationSecs 12.5 and bytes 0
    // passes the duration check, fails the byte minimum of 1, and leaves with both figures null
    // and uploadable false.
    json out = json::object();
    out["bytes"] = ok ? json(bytes) : json(nullptr);
    out["compatibility"] = compat;
    out["disposition"] = disp;
    out["durationSecs"] = ok ? json(duration) : json(nullptr);
    out["firstPacketObserved"] = *first_packet;
    out["lossReason"] = *loss;
    out["uploadable"] = ok;
    return out;
}

}  // namespace

json build_recorder_metadata(const std::vector<std::string>& participating_streams,
                             std::optional<double> tab_duration_secs, std::optional<uint64_t> tab_bytes,
                             std::optional<double> mic_duration_secs, std::optional<uint64_t> mic_bytes,
                             std::optional<json> system_audio) {
    json m = json::object();
    m["appVersion"] = TV_PRODUCT_VERSION;
    m["os"] = protocol::kPlatform;
    m["participatingStreams"] = participating_streams;
    m["tabDurationSecs"] = number_or_null(tab_duration_secs);
    m["tabBytes"] = number_or_null(tab_bytes);
    m["micDurationSecs"] = number_or_null(mic_duration_secs);
    m["micBytes"] = number_or_null(mic_bytes);
    if (system_audio) {
        if (auto summary = rebuild_system_audio(*system_audio)) m["systemAudio"] = std::move(*summary);
    }
    return m;
}

}  // namespace tv::upload
