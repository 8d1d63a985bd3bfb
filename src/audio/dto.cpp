/*
 * Turns the system-audio answers into ordered JSON and reads command arguments back out of parsed
 * JSON values. Each variant form is told apart by a "kind" key, and the terminal forms nest the
 * same stop-result object, which in turn nests the probe's evidence. Keys come out in the order
 * they are assigned, so moving an assignment changes the output. On the way in, a reader gives
 * read_struct a table of keys and types; that hands each value to read_one and returns fields by
 * table position, which the reader then picks by index. The first failure ends the read and its
 * text is passed up unchanged.
 */
#include "audio/dto.hpp"

#include "session/protocol.hpp"

#include <array>

namespace tv::audio {

namespace json_read = platform::json_read;

using platform::ordered_json;

namespace {
// An absent number becomes null, so the key itself still appears in the output.
ordered_json opt_u64(const std::optional<uint64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
}  // namespace

platform::ordered_json to_json(const ProbeEvidence& p) {
    platform::ordered_json j = platform::ordered_json::object();
    j["kind"] = to_string(p.kind);
    // Only a valid probe has measurements to report; every other kind carries its detail text
    // instead, so a consumer must look at "kind" before reading the rest.
    if (p.kind == ProbeKind::Valid) {
        j["container"] = p.container;
        j["codec"] = p.codec;
        j["frames"] = p.frames;
        j["bytes"] = p.bytes;
        j["durationSecs"] = p.duration_secs;
    } else {
        j["detail"] = p.detail;
    }
    return j;
}

// Optional fields are written as null when empty, which keeps their keys present in every record;
// the retained signal at the end is the exception.
platform::ordered_json to_json(const SystemAudioStopResult& r) {
    using platform::ordered_json;
    ordered_json j = ordered_json::object();
    j["schemaVersion"] = r.schema_version;
    j["captureRequestId"] = r.capture_request_id;
    j["terminalId"] = r.terminal_id;
    j["epoch"] = r.epoch ? ordered_json(*r.epoch) : ordered_json(nullptr);
    j["platform"] = to_string(r.platform);
    j["disposition"] = to_string(r.disposition);
    j["compatibility"] = to_string(r.compatibility);
    j["firstPacketObserved"] = r.first_packet_observed ? ordered_json(*r.first_packet_observed) : ordered_json(nullptr);
    j["lossReason"] = r.loss_reason ? ordered_json(to_string(*r.loss_reason)) : ordered_json(nullptr);
    ordered_json enc = ordered_json::object();
    enc["finalized"] = r.encoder.finalized;
    enc["error"] = r.encoder.error ? ordered_json(*r.encoder.error) : ordered_json(nullptr);
    j["encoder"] = std::move(enc);
    j["probe"] = to_json(r.probe);
    j["path"] = r.path ? ordered_json(*r.path) : ordered_json(nullptr);
    j["durationSecs"] = r.duration_secs;
    j["bytesWritten"] = r.bytes_written;
    j["detail"] = r.detail ? ordered_json(*r.detail) : ordered_json(nullptr);
    // Left out altogether when absent, unlike the null fields above, so a consumer has to test for
    // the key.
    if (r.retained_signal) j["retainedSignal"] = encoder::signal_stats_json(*r.retained_signal);
    return j;
}

// The last alternative is fetched with std::get rather than tested for. A fourth alternative added
// to the variant would still compile, land in that branch and throw std::bad_variant_access, so it
// needs its own test here. The stop and truth forms below are built the same way.
ordered_json to_json(const StartCaptureDto& d) {
    ordered_json j = ordered_json::object();
    if (auto* live = std::get_if<StartLive>(&d)) {
        // LegacyLive is whatever is neither Waiting nor Recording; its text comes from the session
        // protocol's constant, not from a literal here.
        j["kind"] = live->kind == StartLive::Kind::Waiting     ? "waiting"
                    : live->kind == StartLive::Kind::Recording ? "recording"
                                                               : session::protocol::kStartLegacyLive;
        j["captureRequestId"] = live->capture_request_id;
        j["sessionId"] = live->session_id;
        j["epoch"] = live->epoch;
        j["platform"] = to_string(live->platform);
        j["compatibility"] = to_string(live->compatibility);
    } else if (auto* t = std::get_if<StartTerminal>(&d)) {
        j["kind"] = "terminal";
        j["captureRequestId"] = t->capture_request_id;
        j["result"] = to_json(t->result);
    } else {
        const auto& r = std::get<StartRejected>(d);
        j["kind"] = "rejected";
        j["captureRequestId"] = r.capture_request_id;
        j["reason"] = to_string(r.reason);
        j["restartRequired"] = r.restart_required;
    }
    return j;
}

ordered_json to_json(const StopCaptureDto& d) {
    ordered_json j = ordered_json::object();
    if (auto* s = std::get_if<StopStale>(&d)) {
        j["kind"] = "stale";
        j["captureRequestId"] = s->capture_request_id;
        // A stale answer may have no epoch, in which case null is written; the live and truth
        // forms hold a plain number.
        j["epoch"] = opt_u64(s->epoch);
        j["reason"] = to_string(s->reason);
    } else {
        const auto& t = std::get<StopTerminal>(d);
        j["kind"] = "terminal";
        j["captureRequestId"] = t.capture_request_id;
        j["result"] = to_json(t.result);
    }
    return j;
}

ordered_json to_json(const SystemAudioTruthEvent& d) {
    ordered_json j = ordered_json::object();
    if (auto* f = std::get_if<TruthFirstPacket>(&d)) {
        j["kind"] = "firstPacket";
        j["captureRequestId"] = f->capture_request_id;
        j["epoch"] = f->epoch;
        j["platform"] = to_string(f->platform);
        j["silent"] = f->silent;
    } else if (auto* l = std::get_if<TruthLost>(&d)) {
        j["kind"] = "lost";
        j["captureRequestId"] = l->capture_request_id;
        j["epoch"] = l->epoch;
        j["platform"] = to_string(l->platform);
        j["reason"] = to_string(l->reason);
    } else {
        const auto& t = std::get<TruthTerminal>(d);
        j["kind"] = "terminal";
        j["captureRequestId"] = t.capture_request_id;
        j["result"] = to_json(t.result);
    }
    return j;
}

ordered_json to_json(const PermissionStatus& d) {
    ordered_json j = ordered_json::object();
    // These two keys are in snake_case, while the other forms built here use camelCase; renaming
    // them to match would break whoever reads them.
    j["screen_recording"] = d.screen_recording;
    j["was_previously_granted"] = d.was_previously_granted;
    return j;
}

ordered_json to_json(const SuccessorCleanupDto& d) {
    ordered_json j = ordered_json::object();
    // The "detail" key exists only for "ambiguous". The reason code in the struct is deliberately
    // not written, since it belongs to the diagnostic line.
    j["kind"] = d.retired ? "retired" : "ambiguous";
    j["captureRequestId"] = d.capture_request_id;
    j["sessionId"] = d.session_id;
    j["epoch"] = d.epoch;
    if (!d.retired) j["detail"] = d.detail;
    return j;
}

// ---- readers ----

namespace {

using json_read::Value;
using Kind = Value::Kind;

// OptU64 differs from U64 in two ways: its value goes through the optional reader, and its key may
// be missing from an object.
enum class F { String, U64, OptU64 };
struct FieldSpec {
    std::string_view key;
    F type;
};
// Holds one value of whichever type the spec names. Only the matching member is set; the others
// keep their defaults, so a caller must read the member that fits its spec.
struct Field {
    std::string s;
    uint64_t u = 0;
    std::optional<uint64_t> opt;
};

std::expected<Field, std::string> read_one(const Value& v, F type) {
    Field f;
    if (type == F::String) {
        auto s = json_read::read_string(v);
        if (!s) return std::unexpected(s.error());
        f.s = std::move(*s);
    } else if (type == F::U64) {
        auto n = json_read::read_u64(v);
        if (!n) return std::unexpected(n.error());
        f.u = *n;
    } else {
        // Two layers come back: the outer one says whether reading failed, the inner one whether
        // there is a number.
        auto n = json_read::read_opt_u64(v);
        if (!n) return std::unexpected(n.error());
        f.opt = *n;
    }
    return f;
}

// A struct in object or array form: object members are read in their order
// (unknown keys ignored, a repeated field refused); arrays hold every field.
template <size_t N>
std::expected<std::array<Field, N>, std::string> read_struct(const Value& v, std::string_view name,
                                                             const std::array<FieldSpec, N>& specs) {
    std::array<Field, N> out;
    if (v.kind == Kind::Object) {
        std::array<bool, N> seen{};
        // Errors follow the input's own order: a malformed "epoch" is reported even if
        // "captureRequestId" is missing, because missing keys are looked for only after this loop.
        for (const auto& [k, val] : v.members) {
            for (size_t i = 0; i < N; ++i) {
                if (specs[i].key != k) continue;
                // Tested before the value is read, so a repeated key is reported as a duplicate
                // even when its second value is malformed.
                if (seen[i]) return std::unexpected(json_read::duplicate_field(k));
                auto f = read_one(val, specs[i].type);
                if (!f) return std::unexpected(f.error());
                out[i] = std::move(*f);
                seen[i] = true;
            }
        }
        // Missing keys are reported in table order. With only "captureRequestId" given, the stop
        // arguments are accepted with an empty epoch, while the successor arguments fail on
        // "sessionId" first.
        for (size_t i = 0; i < N; ++i)
            if (!seen[i] && specs[i].type != F::OptU64) return std::unexpected(json_read::missing_field(specs[i].key));
        return out;
    }
    if (v.kind == Kind::Array) {
        for (size_t i = 0; i < N; ++i) {
            // Position is all an array has, so even an optional field needs its item: one item for
            // the two stop arguments fails with length 1 against "struct StopCaptureArgs with 2
            // elements".
            if (i >= v.items.size())
                return std::unexpected(json_read::invalid_length(
                    i, "struct " + std::string(name) + " with " + std::to_string(N) + " elements"));
            auto f = read_one(v.items[i], specs[i].type);
            if (!f) return std::unexpected(f.error());
            out[i] = std::move(*f);
        }
        // Surplus items are noticed only after the first N have been read, so a bad value among
        // those is reported first. Three items for two fields give length 3.
        if (v.items.size() > N)
            return std::unexpected(json_read::invalid_length(v.items.size(), "fewer elements in array"));
        return out;
    }
    return std::unexpected(json_read::invalid_type(v, "struct " + std::string(name)));
}

}  // namespace

std::expected<StopCaptureArgs, std::string> read_stop_capture_args(const Value& v) {
    // The indexes used in the return below follow this order; reordering the table means changing
    // them too.
    static constexpr std::array<FieldSpec, 2> specs{{{"captureRequestId", F::String}, {"epoch", F::OptU64}}};
    auto f = read_struct(v, "StopCaptureArgs", specs);
    if (!f) return std::unexpected(f.error());
    return StopCaptureArgs{std::move((*f)[0].s), (*f)[1].opt};
}

std::expected<SuccessorCleanupArgs, std::string> read_successor_cleanup_args(const Value& v) {
    // The epoch is U64 here, so unlike the stop arguments it cannot be left out of an object.
    static constexpr std::array<FieldSpec, 3> specs{
        {{"captureRequestId", F::String}, {"sessionId", F::String}, {"epoch", F::U64}}};
    auto f = read_struct(v, "SuccessorCleanupArgs", specs);
    if (!f) return std::unexpected(f.error());
    return SuccessorCleanupArgs{std::move((*f)[0].s), std::move((*f)[1].s), (*f)[2].u};
}

}  // namespace tv::audio
