#include "audio/diagnostics.hpp"

#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace tv::audio {

namespace json_read = platform::json_read;

namespace {

constexpr size_t kMaxValueBytes = 96;

}  // namespace

std::string sanitize_system_audio_log_value(std::string_view value) {
    if (value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos) return "redacted";
    std::string out;
    size_t i = 0;
    while (i < value.size()) {
        const char32_t cp = platform::next_scalar(value, i).value_or(platform::kReplacementCharacter);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
        if (out.size() + platform::utf8_length(cp) > kMaxValueBytes) break;
        platform::append_utf8(out, cp);
    }
    if (out.empty()) return "none";
    return out;
}

std::string format_diagnostic_line(std::string_view event,
                                   const std::vector<std::pair<std::string_view, std::string>>& pairs) {
    std::string line(kDiagnosticTag);
    line += " event=";
    line += event;
    for (const auto& [k, v] : pairs) {
        line += ' ';
        line += k;
        line += '=';
        line += v;
    }
    return line;
}

void write_diagnostic_line(std::string_view event, const std::vector<std::pair<std::string_view, std::string>>& pairs) {
    try {
        platform::stderr_line(format_diagnostic_line(event, pairs));
    } catch (...) {
    }
}

// ---- the front-end's diagnostic events ----

namespace {

using json_read::Value;
using Kind = Value::Kind;

const std::vector<std::string_view> kEventNames = {"cleanup_record_loaded",      "successor_reconcile_requested",
                                                   "successor_reconcile_result", "cleanup_record_clear_result",
                                                   "start_blocked_frontend",     "start_invoke_decode",
                                                   "start_invoke_error"};
const std::vector<std::string_view> kVariantNames = {
    "CleanupRecordLoaded",  "SuccessorReconcileRequested", "SuccessorReconcileResult", "CleanupRecordClearResult",
    "StartBlockedFrontend", "StartInvokeDecode",           "StartInvokeError"};

const std::vector<std::string_view> kLoadStatus = {"none", "valid_epoch", "valid_null_epoch", "malformed",
                                                   "unreadable"};
const std::vector<std::string_view> kReconcileOutcome = {"retired", "ambiguous", "invalid", "invoke_error"};
const std::vector<std::string_view> kClearOutcome = {"cleared", "failed"};
const std::vector<std::string_view> kBlockReason = {"restart_required"};
const std::vector<std::string_view> kInvokeOutcome = {"waiting", "recording", "terminal", "rejected", "invalid"};

enum class FieldType { U64, OptU64, String, Enum };
struct FieldSpec {
    std::string_view key;
    FieldType type;
    const std::vector<std::string_view>* variants = nullptr;
};

const std::vector<std::vector<FieldSpec>>& variant_fields() {
    static const std::vector<std::vector<FieldSpec>> f = {
        {{"status", FieldType::Enum, &kLoadStatus}},
        {{"sequence", FieldType::U64}, {"captureRequestId", FieldType::String}, {"epoch", FieldType::OptU64}},
        {{"sequence", FieldType::U64},
         {"captureRequestId", FieldType::String},
         {"outcome", FieldType::Enum, &kReconcileOutcome}},
        {{"captureRequestId", FieldType::String}, {"outcome", FieldType::Enum, &kClearOutcome}},
        {{"captureRequestId", FieldType::String}, {"reason", FieldType::Enum, &kBlockReason}},
        {{"captureRequestId", FieldType::String}, {"outcome", FieldType::Enum, &kInvokeOutcome}},
        {{"captureRequestId", FieldType::String}},
    };
    return f;
}

struct FieldValue {
    uint64_t u = 0;
    std::optional<uint64_t> opt;
    std::string s;
};

std::expected<size_t, std::string> read_variant_name(const Value& v) {
    if (v.kind != Kind::String) return std::unexpected(json_read::invalid_type(v, "variant identifier"));
    for (size_t i = 0; i < kEventNames.size(); ++i)
        if (kEventNames[i] == v.text) return i;
    return std::unexpected(json_read::unknown_variant(v.text, kEventNames));
}

std::expected<std::string, std::string> read_enum(const Value& v, const std::vector<std::string_view>& names) {
    const std::string* name = nullptr;
    if (v.kind == Kind::String) {
        name = &v.text;
    } else if (v.kind == Kind::Object) {
        if (v.members.size() != 1) return std::unexpected(json_read::invalid_value(v, "map with a single key"));
        name = &v.members[0].first;
    } else {
        return std::unexpected(json_read::invalid_type(v, "string or map"));
    }
    bool known = false;
    for (auto n : names) known = known || n == *name;
    if (!known) return std::unexpected(json_read::unknown_variant(*name, names));
    if (v.kind == Kind::Object && v.members[0].second.kind != Kind::Null)
        return std::unexpected(json_read::invalid_type(v.members[0].second, "unit variant"));
    return *name;
}

std::expected<FieldValue, std::string> read_field(const Value& v, const FieldSpec& spec) {
    FieldValue out;
    switch (spec.type) {
        case FieldType::U64: {
            auto n = json_read::read_u64(v);
            if (!n) return std::unexpected(n.error());
            out.u = *n;
            break;
        }
        case FieldType::OptU64: {
            auto n = json_read::read_opt_u64(v);
            if (!n) return std::unexpected(n.error());
            out.opt = *n;
            break;
        }
        case FieldType::String: {
            auto s = json_read::read_string(v);
            if (!s) return std::unexpected(s.error());
            out.s = std::move(*s);
            break;
        }
        case FieldType::Enum: {
            auto s = read_enum(v, *spec.variants);
            if (!s) return std::unexpected(s.error());
            out.s = std::move(*s);
            break;
        }
    }
    return out;
}

FrontendSystemAudioDiagnosticEvent build(size_t variant, std::vector<FieldValue>& f) {
    using namespace frontend_diag;
    switch (variant) {
        case 0: return CleanupRecordLoaded{f[0].s};
        case 1: return SuccessorReconcileRequested{f[0].u, f[1].s, f[2].opt};
        case 2: return SuccessorReconcileResult{f[0].u, f[1].s, f[2].s};
        case 3: return CleanupRecordClearResult{f[0].s, f[1].s};
        case 4: return StartBlockedFrontend{f[0].s, f[1].s};
        case 5: return StartInvokeDecode{f[0].s, f[1].s};
        default: return StartInvokeError{f[0].s};
    }
}

std::string plural_elements(size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

}  // namespace

std::expected<FrontendSystemAudioDiagnosticEvent, std::string> read_frontend_diagnostic_event(const Value& value) {
    if (value.kind == Kind::Object) {
        // The tag first: every member is read before the variant's fields are.
        std::optional<size_t> variant;
        for (const auto& [k, v] : value.members) {
            if (k != "event") continue;
            if (variant) return std::unexpected(json_read::duplicate_field("event"));
            auto idx = read_variant_name(v);
            if (!idx) return std::unexpected(idx.error());
            variant = *idx;
        }
        if (!variant) return std::unexpected(json_read::missing_field("event"));
        const auto& specs = variant_fields()[*variant];
        std::vector<std::optional<FieldValue>> got(specs.size());
        for (const auto& [k, v] : value.members) {
            if (k == "event") continue;
            for (size_t i = 0; i < specs.size(); ++i) {
                if (specs[i].key != k) continue;
                if (got[i]) return std::unexpected(json_read::duplicate_field(k));
                auto f = read_field(v, specs[i]);
                if (!f) return std::unexpected(f.error());
                got[i] = std::move(*f);
            }
        }
        std::vector<FieldValue> fields;
        for (size_t i = 0; i < specs.size(); ++i) {
            if (!got[i]) {
                if (specs[i].type == FieldType::OptU64) {
                    got[i] = FieldValue{};
                } else {
                    return std::unexpected(json_read::missing_field(specs[i].key));
                }
            }
            fields.push_back(std::move(*got[i]));
        }
        return build(*variant, fields);
    }
    if (value.kind == Kind::Array) {
        if (value.items.empty()) return std::unexpected(json_read::missing_field("event"));
        auto idx = read_variant_name(value.items[0]);
        if (!idx) return std::unexpected(idx.error());
        const auto& specs = variant_fields()[*idx];
        size_t given = value.items.size() - 1;
        std::vector<FieldValue> fields;
        for (size_t i = 0; i < specs.size(); ++i) {
            if (i >= given)
                return std::unexpected(json_read::invalid_length(
                    i, "struct variant FrontendSystemAudioDiagnosticEvent::" + std::string(kVariantNames[*idx]) +
                           " with " + plural_elements(specs.size())));
            auto f = read_field(value.items[i + 1], specs[i]);
            if (!f) return std::unexpected(f.error());
            fields.push_back(std::move(*f));
        }
        if (given > specs.size())
            return std::unexpected(json_read::invalid_length(given, plural_elements(specs.size()) + " in sequence"));
        return build(*idx, fields);
    }
    return std::unexpected(json_read::invalid_type(value, "internally tagged enum FrontendSystemAudioDiagnosticEvent"));
}

std::string format_frontend_diagnostic_line(const FrontendSystemAudioDiagnosticEvent& event) {
    using namespace frontend_diag;
    auto id = [](const std::string& s) { return sanitize_system_audio_log_value(s); };
    return std::visit(
        [&](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, CleanupRecordLoaded>) {
                return format_diagnostic_line("cleanup_record_loaded", {{"status", e.status}});
            } else if constexpr (std::is_same_v<E, SuccessorReconcileRequested>) {
                return format_diagnostic_line("successor_reconcile_requested",
                                              {{"sequence", std::to_string(e.sequence)},
                                               {"capture_request_id", id(e.capture_request_id)},
                                               {"epoch", e.epoch ? std::to_string(*e.epoch) : std::string("none")}});
            } else if constexpr (std::is_same_v<E, SuccessorReconcileResult>) {
                return format_diagnostic_line("successor_reconcile_result",
                                              {{"sequence", std::to_string(e.sequence)},
                                               {"capture_request_id", id(e.capture_request_id)},
                                               {"outcome", e.outcome}});
            } else if constexpr (std::is_same_v<E, CleanupRecordClearResult>) {
                return format_diagnostic_line(
                    "cleanup_record_clear_result",
                    {{"capture_request_id", id(e.capture_request_id)}, {"outcome", e.outcome}});
            } else if constexpr (std::is_same_v<E, StartBlockedFrontend>) {
                return format_diagnostic_line("start_blocked_frontend",
                                              {{"capture_request_id", id(e.capture_request_id)}, {"reason", e.reason}});
            } else if constexpr (std::is_same_v<E, StartInvokeDecode>) {
                return format_diagnostic_line(
                    "start_invoke_decode", {{"capture_request_id", id(e.capture_request_id)}, {"outcome", e.outcome}});
            } else {
                return format_diagnostic_line("start_invoke_error", {{"capture_request_id", id(e.capture_request_id)}});
            }
        },
        event);
}

void log_system_audio_diagnostic(const FrontendSystemAudioDiagnosticEvent& event) {
    try {
        platform::stderr_line(format_frontend_diagnostic_line(event));
    } catch (...) {
    }
}

}  // namespace tv::audio
