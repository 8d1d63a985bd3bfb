// The update manifest's reader under fuzzing: every input is read as the body
// of "/latest.json" and, when taken, walked the way check and download walk it
// (the answer written out for the page, the version compared, the signature
// text decoded against a fixed key and its comment read). A crash, a sanitizer
// report, an escaping exception or an answer nested deeper than the reader
// allows is a finding.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/plugins/updater.hpp"

namespace {

using tv::platform::json;
namespace plugins = tv::framework::plugins;

// A test key; the corpus's signatures are made with its secret half, which is
// not kept.
constexpr const char* kPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHRlc3QgdXBkYXRlIGtleQpSV1FseXlyK3BxdWQ0Z1ZoMGdjb0NFTTRMc21GNHpJbXpWVjUvOUJyTXJTMEd5NHY5al"
    "FEYW4zWAo=";

int depth_of(const json& j) {
    int deepest = 0;
    if (j.is_structured())
        for (const auto& v : j) deepest = std::max(deepest, depth_of(v));
    return j.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto m = plugins::parse_update_manifest(body, plugins::kUpdatePlatformKey);
    if (!m) return 0;
    if (depth_of(m->raw) > plugins::kMaxManifestDepth) std::abort();
    (void)plugins::is_newer_version(m->version, "2.4.10");
    const json answer = {{"version", m->version}, {"rawJson", std::move(m->raw)}};
    (void)answer.dump();
    if (auto comment = plugins::verify_update_signature(kPubkey, m->signature, m->url))
        (void)plugins::check_trusted_comment(*comment, m->version, plugins::kUpdatePlatformKey);
    return 0;
}
