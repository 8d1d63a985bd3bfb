/*
 * Pins the JSON text of the start, stop and cancel records of a microphone capture. Each record is
 * built from a lifecycle value, turned into JSON and compared as one whole string, so key order,
 * null fields and number format are all part of the check. The stop cases start from one good
 * resolution and change a few fields, which shows what each field does to the record.
 */
#include <gtest/gtest.h>

#include "mic/dto.hpp"
#include "platform/json_util.hpp"

using namespace tv::mic::dto;
using namespace tv::mic::lifecycle;
using tv::encoder::SignalStats;

namespace {

// Compact output with keys in insertion order; the comparisons below depend on both.
std::string dump(const tv::platform::ordered_json& j) { return j.dump(); }

// The defaults serve kinds whose record takes neither a refusal nor a detail from the outcome.
ConstructOutcome outcome(ConstructKind k, Refusal r = {}, std::string detail = {}) {
    return ConstructOutcome{k, std::nullopt, r, std::move(detail)};
}

TEST(MicRecords, StartRecords) {
    struct Case {
        ConstructOutcome outcome;
        std::string json;
    };
    std::vector<Case> cases;
    cases.push_back({outcome(ConstructKind::Superseded), R"j({"kind":"superseded"})j"});
    cases.push_back({outcome(ConstructKind::StoppedBeforeStart), R"j({"kind":"stoppedBeforeStart"})j"});
    // The outcome carries no detail here, so this sentence is supplied by the conversion. The next
    // case passes its own detail through unchanged.
    cases.push_back(
        {outcome(ConstructKind::DisposedBeforeLive),
         R"j({"kind":"failedUnverified","detail":"recording construction was disposed before it went live"})j"});
    cases.push_back({outcome(ConstructKind::FailedUnverified, {}, "recording bridge worker spawn failed"),
                     R"j({"kind":"failedUnverified","detail":"recording bridge worker spawn failed"})j"});
    // The second number decides the reason: 1 gives "recorderRestartRequired", while 0 and 2 give
    // "constructionBusy". Flipping the flag changes nothing, as the rows for 0 and 1 show.
    const std::pair<Refusal, const char*> refusals[] = {
        {{false, 0}, "constructionBusy"}, {{false, 1}, "recorderRestartRequired"},
        {{true, 0}, "constructionBusy"},  {{true, 1}, "recorderRestartRequired"},
        {{true, 2}, "constructionBusy"},
    };
    for (const auto& [r, reason] : refusals)
        cases.push_back(
            {outcome(ConstructKind::Refused, r), std::string("{\"kind\":\"refused\",\"reason\":\"") + reason + "\"}"});
    // The session id passed in appears in none of these records.
    for (const auto& c : cases) EXPECT_EQ(dump(StartCaptureDto::from_outcome("S\u00e9", c.outcome).to_json()), c.json);
    // The non-ASCII letter in the id must come out as itself, not as an escape sequence.
    StartCaptureDto rec{StartCaptureDto::Kind::Recording, "S\u00e9", 7, {}, {}};
    EXPECT_EQ(dump(rec.to_json()), "{\"kind\":\"recording\",\"sessionId\":\"S\u00e9\",\"epoch\":7}");
}

// A kept recording of ten seconds: 480000 samples come out as a duration of 10.0, so the
// conversion counts 48000 a second.
TerminalResolution kept_resolution() {
    TerminalResolution r;
    r.evidence = evidence::Path{"/t/S-mic-0.webm"};
    // These signal figures differ from the ones in the integrity below (470000 against 479000
    // nonzero, peak 0.5 against 0.1), so swapping retainedSignal and ingestSignal would show.
    r.encoder_report =
        StopSummary{SignalStats{480000, 470000, 0.5f}, "/t/S-mic-0.webm", std::nullopt, 480000, 84000, false};
    BridgeIntegrity i{};
    i.forwarded_samples = 480000;
    i.ingest_samples = 480000;
    i.nonzero_samples = 479000;
    // Must print as 0.1. Simply widening this float to a double would print 0.10000000149011612.
    i.peak = 0.1f;
    r.integrity = i;
    r.kind = ResolutionKind::Kept;
    r.disposal = Disposal::Settled;
    return r;
}

TEST(MicRecords, StopRecords) {
    struct Case {
        const char* name;
        // Edits a fresh kept resolution in place; fields it leaves alone keep their good values.
        std::function<void(TerminalResolution&)> change;
        std::string json;
    };
    const std::
        vector<Case>
            cases =
                {
                    {"kept without loss", [](auto&) {},
                     R"j({"path":"/t/S-mic-0.webm","duration_secs":10.0,"bytes_written":84000,"error":null,"disposition":{"kind":"kept","artifact":{"path":"/t/S-mic-0.webm"},"integrity":null,"ingestSignal":{"samples":480000,"nonzeroSamples":479000,"peak":0.1},"retainedSignal":{"samples":480000,"nonzeroSamples":470000,"peak":0.5}}})j"},
                    {"kept with dropped samples",
                     [](auto& r) {
                         // This flag brings the integrity block into the record. In the unbreached
                         // case above the block is null, although ingestSignal is still filled
                         // from the same data.
                         r.integrity->breached = true;
                         r.integrity->dropped_messages = 1;
                         r.integrity->dropped_samples = 480;
                         r.integrity->first_drop_sample_ix = 96000;
                         // Gives a duration of 24000 / 48000 = 0.5, while retainedSignal still
                         // says 480000 samples: the length comes from the timeline and not from
                         // the signal count.
                         r.encoder_report->timeline_samples = 24000;
                     },
                     R"j({"path":"/t/S-mic-0.webm","duration_secs":0.5,"bytes_written":84000,"error":"recording kept but 480 sample(s) were dropped across 1 buffer(s)","disposition":{"kind":"kept","artifact":{"path":"/t/S-mic-0.webm"},"integrity":{"breached":true,"producerAbandoned":false,"droppedMessages":1,"droppedSamples":480,"firstDropSampleIx":96000,"forwardedSamples":480000},"ingestSignal":{"samples":480000,"nonzeroSamples":479000,"peak":0.1},"retainedSignal":{"samples":480000,"nonzeroSamples":470000,"peak":0.5}}})j"},
                    {"kept, input ended while live",
                     [](auto& r) {
                         r.integrity->breached = true;
                         // Selects the "ended unexpectedly" message, which still quotes the
                         // dropped samples, here 0.
                         r.integrity->producer_abandoned = true;
                         // A count of zero still gives an ingestSignal object; it becomes null
                         // when the integrity itself is absent, as in the next case.
                         r.integrity.value().ingest_samples = 0;
                         // Without a report the duration and size fall to 0 and retainedSignal is
                         // null, but the recording stays kept, because its path comes from the
                         // evidence.
                         r.encoder_report.reset();
                     },
                     R"j({"path":"/t/S-mic-0.webm","duration_secs":0.0,"bytes_written":0,"error":"recording kept but the audio input ended unexpectedly; 0 sample(s) may be missing","disposition":{"kind":"kept","artifact":{"path":"/t/S-mic-0.webm"},"integrity":{"breached":true,"producerAbandoned":true,"droppedMessages":0,"droppedSamples":0,"firstDropSampleIx":null,"forwardedSamples":480000},"ingestSignal":{"samples":0,"nonzeroSamples":479000,"peak":0.1},"retainedSignal":null}})j"},
                    {"kept without integrity or report",
                     [](auto& r) {
                         // Missing integrity is not treated as a loss: the error stays null and
                         // the record stays kept.
                         r.integrity.reset();
                         r.encoder_report.reset();
                     },
                     R"j({"path":"/t/S-mic-0.webm","duration_secs":0.0,"bytes_written":0,"error":null,"disposition":{"kind":"kept","artifact":{"path":"/t/S-mic-0.webm"},"integrity":null,"ingestSignal":null,"retainedSignal":null}})j"},
                    {"kept but evidence is not a path", [](auto& r) { r.evidence = evidence::Unknown{}; },
                     R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"recording finalized but its artifact could not be verified present","disposition":{"kind":"failedUnverified","detail":"recording finalized but its artifact could not be verified present","retention":null}})j"},
                    {"deleted",
                     [](auto& r) {
                         r.kind = ResolutionKind::Deleted;
                         // Copied into deletionVerified. The next case leaves it false and
                         // otherwise gives the same cancelled record, although nothing had been
                         // created.
                         r.deletion_verified = true;
                         r.evidence = evidence::NoArtifact{};
                     },
                     R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"recording was cancelled and deleted","disposition":{"kind":"cancelled","deletionVerified":true}})j"},
                    {"nothing created", [](auto& r) { r.kind = ResolutionKind::NothingCreated; }, R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"recording was cancelled and deleted","disposition":{"kind":"cancelled","deletionVerified":false}})j"},
                    {"unverified, metadata only",
                     [](auto& r) {
                         // The evidence still holds a path and the report still holds a length,
                         // but the record shows neither: path is null, and duration and size are
                         // 0.
                         r.kind = ResolutionKind::Unverified;
                         // Comes out as the retention. The settled disposal of the base resolution
                         // gives null there, as the case with unknown evidence shows.
                         r.disposal = Disposal::MetadataOnly;
                     },
                     R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"recording could not be verified and was not kept","disposition":{"kind":"failedUnverified","detail":"recording could not be verified and was not kept","retention":"metadataOnly"}})j"},
                    {"unverified with the encoder's error, in flight",
                     [](auto& r) {
                         r.kind = ResolutionKind::Unverified;
                         r.disposal = Disposal::InFlightTask;
                         // The encoder's own error replaces the general sentence, both in the
                         // error and in the detail.
                         r.encoder_report->error = "disk full";
                     },
                     R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"disk full","disposition":{"kind":"failedUnverified","detail":"disk full","retention":"inFlightTask"}})j"},
                };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so one case's changes cannot reach the next.
        auto r = kept_resolution();
        c.change(r);
        EXPECT_EQ(dump(StopCaptureDto::from_resolution(r).to_json()), c.json);
    }
    // These two records need no resolution, yet they have the same top-level keys as the others,
    // with a null path and zero length and size.
    EXPECT_EQ(
        dump(StopCaptureDto::stopped_before_start().to_json()),
        R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"no recording was in progress","disposition":{"kind":"stoppedBeforeStart"}})j");
    EXPECT_EQ(
        dump(StopCaptureDto::provisional().to_json()),
        R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"recording still resolving","disposition":{"kind":"provisional"}})j");
}

TEST(MicRecords, CancelRecords) {
    // In the too-late cases the number decides "kept": 0 gives true, 1 and 2 give false.
    const std::vector<std::pair<CancelAck, std::string>> cases = {
        {cancel_ack::DeletionPending{}, R"j({"kind":"deletionPending"})j"},
        {cancel_ack::AlreadyDeleted{}, R"j({"kind":"alreadyDeleted"})j"},
        {cancel_ack::TooLateToDelete{0}, R"j({"kind":"tooLateToDelete","committed":{"kept":true}})j"},
        {cancel_ack::TooLateToDelete{1}, R"j({"kind":"tooLateToDelete","committed":{"kept":false}})j"},
        {cancel_ack::TooLateToDelete{2}, R"j({"kind":"tooLateToDelete","committed":{"kept":false}})j"},
        {cancel_ack::FailedToSchedule{"unknown session"},
         R"j({"kind":"failedToSchedule","detail":"unknown session"})j"},
    };
    for (const auto& [ack, json] : cases) EXPECT_EQ(dump(CancelCaptureDto::from_ack(ack).to_json()), json);
}

}  // namespace
