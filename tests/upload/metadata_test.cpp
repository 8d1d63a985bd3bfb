#include <gtest/gtest.h>

#include "platform/json_util.hpp"
#include "upload/recorder_metadata.hpp"

namespace {
using tv::platform::json;

std::string meta(const char* system_audio, std::vector<std::string> streams = {"tab", "mic"}) {
    std::optional<json> sa;
    if (system_audio) sa = json::parse(system_audio);
    return tv::platform::dump_compact(
        tv::upload::build_recorder_metadata(streams, 9.5, 1000, std::nullopt, std::nullopt, sa));
}

TEST(RecorderMetadata, MembersInByteOrderAndTheSummaryRules) {
    const std::string head =
        R"({"appVersion":"2.4.10","micBytes":null,"micDurationSecs":null,"os":"macos","participatingStreams":["tab","mic"],)";
    const std::string tail = R"("tabBytes":1000,"tabDurationSecs":9.5})";
    const std::string legacy =
        R"("disposition":"legacyUnverified","compatibility":"macosLegacyF1","firstPacketObserved":null,"lossReason":null)";
    auto summary = [&](const std::string& members) { return "{" + members + "}"; };
    const std::string not_uploadable_legacy =
        R"("systemAudio":{"bytes":null,"compatibility":"macosLegacyF1","disposition":"legacyUnverified","durationSecs":null,"firstPacketObserved":null,"lossReason":null,"uploadable":false},)";
    // A clean summary with the member text `from` written as `to`.
    auto clean_but = [](const std::string& from, const std::string& to) {
        std::string text =
            R"({"disposition":"clean","compatibility":"none","firstPacketObserved":true,"lossReason":null,"uploadable":true})";
        return text.replace(text.find(from), from.size(), to);
    };
    struct Case {
        const char* name;
        std::optional<std::string> input;
        std::string system_audio_member;  // "" = left out
    };
    const Case cases[] = {
        {"absent", std::nullopt, ""},
        {"null", "null", ""},
        {"a string", "\"clean\"", ""},
        {"an array", "[]", ""},
        {"legacy, uploadable", summary(legacy + R"(,"uploadable":true,"durationSecs":60,"bytes":500000,"path":"/x")"),
         R"("systemAudio":{"bytes":500000,"compatibility":"macosLegacyF1","disposition":"legacyUnverified","durationSecs":60.0,"firstPacketObserved":null,"lossReason":null,"uploadable":true},)"},
        {"bytes with a fraction", summary(legacy + R"(,"uploadable":true,"durationSecs":60,"bytes":500000.0)"),
         not_uploadable_legacy},
        {"bytes above the limit", summary(legacy + R"(,"uploadable":true,"durationSecs":60,"bytes":134217729)"),
         not_uploadable_legacy},
        {"duration above the limit", summary(legacy + R"(,"uploadable":true,"durationSecs":10800.5,"bytes":5)"),
         not_uploadable_legacy},
        {"duration zero", summary(legacy + R"(,"uploadable":true,"durationSecs":0,"bytes":5)"), not_uploadable_legacy},
        {"input says not uploadable", summary(legacy + R"(,"uploadable":false,"durationSecs":60,"bytes":5)"),
         not_uploadable_legacy},
        {"legacy with a first packet",
         R"({"disposition":"legacyUnverified","compatibility":"macosLegacyF1","firstPacketObserved":false,"lossReason":null,"uploadable":true,"durationSecs":60,"bytes":5})",
         R"("systemAudio":{"bytes":null,"compatibility":"macosLegacyF1","disposition":"legacyUnverified","durationSecs":null,"firstPacketObserved":false,"lossReason":null,"uploadable":false},)"},
        {"clean, uploadable",
         R"({"disposition":"clean","compatibility":"none","firstPacketObserved":true,"lossReason":null,"uploadable":true,"durationSecs":1.25,"bytes":7})",
         R"("systemAudio":{"bytes":7,"compatibility":"none","disposition":"clean","durationSecs":1.25,"firstPacketObserved":true,"lossReason":null,"uploadable":true},)"},
        {"degraded is never uploadable",
         R"({"disposition":"degraded","compatibility":"none","firstPacketObserved":true,"lossReason":"workerExited","uploadable":true,"durationSecs":1,"bytes":7})",
         R"("systemAudio":{"bytes":null,"compatibility":"none","disposition":"degraded","durationSecs":null,"firstPacketObserved":true,"lossReason":"workerExited","uploadable":false},)"},
        {"no firstPacketObserved", clean_but(R"("firstPacketObserved":true,)", ""), ""},
        {"no lossReason", clean_but(R"("lossReason":null,)", ""), ""},
        {"disposition in other case", clean_but(R"("disposition":"clean")", R"("disposition":"Clean")"), ""},
        {"unknown loss reason", clean_but(R"("lossReason":null)", R"("lossReason":"UNKNOWN")"), ""},
        {"compatibility macos", clean_but(R"("compatibility":"none")", R"("compatibility":"macos")"), ""},
        {"uploadable not a boolean", clean_but(R"("uploadable":true)", R"("uploadable":"yes")"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(meta(c.input ? c.input->c_str() : nullptr), head + c.system_audio_member + tail);
    }
}

TEST(RecorderMetadata, StreamsAsGivenAndAbsentNumbersAsNull) {
    auto m = tv::upload::build_recorder_metadata({"mic", "tab", "tab", "other"}, std::nullopt, std::nullopt, 3.0, 42,
                                                 std::nullopt);
    EXPECT_EQ(
        tv::platform::dump_compact(m),
        R"({"appVersion":"2.4.10","micBytes":42,"micDurationSecs":3.0,"os":"macos","participatingStreams":["mic","tab","tab","other"],"tabBytes":null,"tabDurationSecs":null})");
}

}  // namespace
