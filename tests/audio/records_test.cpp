// Terminal records: JSON forms and shape rules; the other system-audio records.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "audio/dto.hpp"
#include "audio/terminal_record.hpp"

namespace tv::audio {
namespace {

// A record of capture request "abc", epoch 7, as the other fields leave it.
SystemAudioStopResult abc_7(CapturePlatform platform, Disposition disposition, Compatibility compatibility) {
    // Fields not set here keep their defaults, which the JSON tests show as a null path, a
    // duration of 0.0 and 0 bytes.
    SystemAudioStopResult r;
    r.capture_request_id = "abc";
    r.epoch = 7;
    // Must agree with the request id and epoch above, so a test that changes either one has to
    // change this text too.
    r.terminal_id = "terminal:abc:7";
    r.platform = platform;
    r.disposition = disposition;
    r.compatibility = compatibility;
    return r;
}

SystemAudioStopResult legacy_ok() {
    auto r = abc_7(CapturePlatform::Desktop, Disposition::LegacyUnverified, Compatibility::Legacy);
    r.encoder = {true, std::nullopt};
    r.probe = ProbeEvidence::valid("webm", "opus", 500, 84000, 10.0);
    r.path = "/tmp/tollivance-0/s-7-tab.webm";
    r.duration_secs = 10.0;
    r.bytes_written = 84000;
    return r;
}

// Valid for both platforms, which differ in two fields: Desktop has legacy compatibility and
// leaves the first packet unset, while Windows has no compatibility mark and says false.
SystemAudioStopResult stopped_before_start(CapturePlatform p) {
    auto r = abc_7(p, Disposition::StoppedBeforeStart,
                   p == CapturePlatform::Desktop ? Compatibility::Legacy : Compatibility::None);
    if (p == CapturePlatform::Windows) r.first_packet_observed = false;
    r.loss_reason = LossReason::StopBeforeStart;
    r.encoder = {true, std::nullopt};
    r.probe = ProbeEvidence::failure(ProbeKind::Empty, "stopped before capture admission for s");
    r.detail = "no system audio was captured";
    return r;
}

// Whether this record is valid depends on the reason. InitFailed, ShutdownTimeout and Unknown fit
// it as built. StopBeforeStart, WorkerExited and EndpointChanged do not, and ProbeFailed needs a
// different encoder and probe.
SystemAudioStopResult failed(LossReason reason) {
    auto r = abc_7(CapturePlatform::Desktop, Disposition::FailedUnverified, Compatibility::None);
    r.loss_reason = reason;
    r.encoder = {false, std::string("initialization did not complete")};
    r.probe = ProbeEvidence::missing("session s initialization did not complete");
    r.detail = "no display found";
    return r;
}

// Takes over the artifact fields of legacy_ok(). Unlike the legacy form, it states that a first
// packet was seen.
SystemAudioStopResult windows_clean() {
    auto r = legacy_ok();
    r.platform = CapturePlatform::Windows;
    r.disposition = Disposition::Clean;
    r.compatibility = Compatibility::None;
    r.first_packet_observed = true;
    return r;
}

// Compares the whole text, so a change in key order fails as well. Absent values are written as
// null and not left out.
TEST(StopResultJson, LegacyResultIsWrittenInKeyOrderWithNulls) {
    auto r = legacy_ok();
    EXPECT_EQ(to_json_text(r),
              R"({"schemaVersion":1,"captureRequestId":"abc","terminalId":"terminal:abc:7","epoch":7,)"
              R"("platform":"macos","disposition":"legacyUnverified","compatibility":"macosLegacyF1",)"
              R"("firstPacketObserved":null,"lossReason":null,"encoder":{"finalized":true,"error":null},)"
              R"("probe":{"kind":"valid","container":"webm","codec":"opus","frames":500,"bytes":84000,)"
              R"("durationSecs":10.0},"path":"/tmp/tollivance-0/s-7-tab.webm","durationSecs":10.0,)"
              R"("bytesWritten":84000,"detail":null})");
    // Unlike the other optional fields, retainedSignal has no null form: the text above lacks the
    // key altogether, and it appears after "detail" once a value is set. A peak of 0.5 is exact in
    // a float, so it prints without stray digits.
    r.retained_signal = encoder::SignalStats{48000, 47000, 0.5f};
    auto text = to_json_text(r);
    EXPECT_NE(text.find(R"("detail":null,"retainedSignal":{"samples":48000,"nonzeroSamples":47000,"peak":0.5}})"),
              std::string::npos)
        << text;
}

// A failed probe is written with kind and detail in place of the media fields of a valid one.
TEST(StopResultJson, FailureProbeCarriesKindAndDetailAndLargestEpochIsExact) {
    auto r = failed(LossReason::InitFailed);
    // kMaxEpoch is 9007199254740991, or 2^53 - 1. It has to come out digit for digit, both as a
    // number and inside the terminal id.
    r.epoch = kMaxEpoch;
    r.terminal_id = SystemAudioStopResult::terminal_id_for("abc", kMaxEpoch);
    EXPECT_EQ(to_json_text(r),
              R"({"schemaVersion":1,"captureRequestId":"abc","terminalId":"terminal:abc:9007199254740991",)"
              R"("epoch":9007199254740991,"platform":"macos","disposition":"failedUnverified",)"
              R"("compatibility":"none","firstPacketObserved":null,"lossReason":"initFailed",)"
              R"("encoder":{"finalized":false,"error":"initialization did not complete"},)"
              R"("probe":{"kind":"missing","detail":"session s initialization did not complete"},)"
              R"("path":null,"durationSecs":0.0,"bytesWritten":0,"detail":"no display found"})");
}

TEST(StopResultShape, TerminalIdentifier) {
    EXPECT_EQ(SystemAudioStopResult::terminal_id_for("abc", 7), "terminal:abc:7");
    auto r = legacy_ok();
    EXPECT_TRUE(SystemAudioStopResult::validate_shape(r));
    // The number would still read as 7, but the id is compared as text, so the leading zero makes
    // the record invalid.
    r.terminal_id = "terminal:abc:07";
    EXPECT_FALSE(SystemAudioStopResult::validate_shape(r));
}

// One record to check, with a name that identifies it when the check fails.
struct ShapeCase {
    const char* name;
    std::function<SystemAudioStopResult()> make;
    bool valid;
};

// Each case starts from a base record and usually changes one thing, so the result can be traced
// to a single rule.
TEST(StopResultShape, RulesAndBoundaries) {
    // Pairs a base record with an edit and returns a function that makes the edited copy.
    auto with = [](SystemAudioStopResult base, std::function<void(SystemAudioStopResult&)> f) {
        // Both are captured by value, since the function is called after with() has returned. Each
        // call edits a new copy, so the base stays as it was.
        return [base, f] {
            auto r = base;
            f(r);
            return r;
        };
    };
    const auto L = legacy_ok();
    // Limits are inclusive: kMaxArtifactBytes, 600000 frames and 10800.0 seconds pass, and the
    // next step up fails. Byte counts must match exactly, but durations may differ slightly:
    // against 10.0, 10.015 passes and 10.021 does not. Frames are not weighed against the
    // duration, as 500 frames pass with 10800 seconds. A duration of -0.0 counts as zero.
    const std::vector<ShapeCase> cases = {
        {"legacy base", with(L, [](auto&) {}), true},
        {"probe duration 0.015 off", with(L, [](auto& r) { r.probe.duration_secs = 10.015; }), true},
        {"probe duration 0.021 off", with(L, [](auto& r) { r.probe.duration_secs = 10.021; }), false},
        {"probe bytes at cap", with(L, [](auto& r) { r.probe.bytes = r.bytes_written = kMaxArtifactBytes; }), true},
        {"probe bytes over cap", with(L, [](auto& r) { r.probe.bytes = r.bytes_written = kMaxArtifactBytes + 1; }),
         false},
        {"probe bytes differ", with(L, [](auto& r) { r.probe.bytes = 83999; }), false},
        {"frames at cap", with(L, [](auto& r) { r.probe.frames = 600000; }), true},
        {"frames over cap", with(L, [](auto& r) { r.probe.frames = 600001; }), false},
        {"frames zero", with(L, [](auto& r) { r.probe.frames = 0; }), false},
        {"duration at cap", with(L, [](auto& r) { r.duration_secs = r.probe.duration_secs = 10800.0; }), true},
        {"duration over cap", with(L, [](auto& r) { r.duration_secs = r.probe.duration_secs = 10800.001; }), false},
        {"duration NaN", with(L, [](auto& r) { r.duration_secs = std::numeric_limits<double>::quiet_NaN(); }), false},
        {"container not webm", with(L, [](auto& r) { r.probe.container = "matroska"; }), false},
        {"codec not opus", with(L, [](auto& r) { r.probe.codec = "vorbis"; }), false},
        {"legacy with first packet", with(L, [](auto& r) { r.first_packet_observed = false; }), false},
        {"legacy with loss reason", with(L, [](auto& r) { r.loss_reason = LossReason::Unknown; }), false},
        {"legacy empty path", with(L, [](auto& r) { r.path = ""; }), false},
        {"legacy encoder error", with(L, [](auto& r) { r.encoder.error = "x"; }), false},
        {"legacy on windows", with(L, [](auto& r) { r.platform = CapturePlatform::Windows; }), false},
        {"epoch zero",
         with(L,
              [](auto& r) {
                  // The terminal id is changed along with the epoch, so the record is refused for
                  // the epoch's range and not for a mismatch between the two.
                  r.epoch = 0;
                  r.terminal_id = "terminal:abc:0";
              }),
         false},
        {"epoch over limit",
         with(L,
              [](auto& r) {
                  // One past the limit, 2^53, again with a terminal id that matches.
                  r.epoch = kMaxEpoch + 1;
                  r.terminal_id = "terminal:abc:9007199254740992";
              }),
         false},
        {"schema 2", with(L, [](auto& r) { r.schema_version = 2; }), false},
        {"empty id",
         with(L,
              [](auto& r) {
                  // The id is rebuilt from the empty request id, which leaves the empty id itself
                  // as the fault under test.
                  r.capture_request_id = "";
                  r.terminal_id = "terminal::7";
              }),
         false},
        {"bytes over 2^53", with(failed(LossReason::ShutdownTimeout), [](auto& r) { r.bytes_written = kMaxEpoch + 1; }),
         false},
        {"clean windows", with(windows_clean(), [](auto&) {}), true},
        {"clean with loss", with(windows_clean(), [](auto& r) { r.loss_reason = LossReason::WorkerExited; }), false},
        {"degraded worker exit",
         with(windows_clean(),
              [](auto& r) {
                  // A degraded record carries a loss reason, which a clean one must not have.
                  r.disposition = Disposition::Degraded;
                  r.loss_reason = LossReason::WorkerExited;
              }),
         true},
        {"degraded shutdown timeout",
         with(windows_clean(),
              [](auto& r) {
                  // Differs from the case above in the reason alone: a shutdown timeout does not
                  // go with a degraded recording.
                  r.disposition = Disposition::Degraded;
                  r.loss_reason = LossReason::ShutdownTimeout;
              }),
         false},
        {"stopped before start macos", [] { return stopped_before_start(CapturePlatform::Desktop); }, true},
        {"stopped before start windows", [] { return stopped_before_start(CapturePlatform::Windows); }, true},
        {"stopped before start macos with first packet false",
         with(stopped_before_start(CapturePlatform::Desktop), [](auto& r) { r.first_packet_observed = false; }), false},
        {"stopped before start with path",
         with(stopped_before_start(CapturePlatform::Desktop), [](auto& r) { r.path = "x"; }), false},
        {"stopped before start negative zero duration",
         with(stopped_before_start(CapturePlatform::Desktop), [](auto& r) { r.duration_secs = -0.0; }), true},
        {"failed initFailed", [] { return failed(LossReason::InitFailed); }, true},
        {"failed macosLegacyF1",
         with(failed(LossReason::InitFailed), [](auto& r) { r.compatibility = Compatibility::Legacy; }), false},
        {"failed stopBeforeStart", [] { return failed(LossReason::StopBeforeStart); }, false},
        {"failed workerExited", [] { return failed(LossReason::WorkerExited); }, false},
        {"failed no loss reason", with(failed(LossReason::InitFailed), [](auto& r) { r.loss_reason.reset(); }), false},
        {"failed endpointChanged on macos", [] { return failed(LossReason::EndpointChanged); }, false},
        {"failed shutdownTimeout", [] { return failed(LossReason::ShutdownTimeout); }, true},
        {"failed probeFailed with encoder error", [] { return failed(LossReason::ProbeFailed); }, false},
        {"failed probeFailed clean encoder",
         with(failed(LossReason::ProbeFailed),
              [](auto& r) {
                  // ProbeFailed means that the encoder finished and the probe then failed. The
                  // encoder must therefore be finalized without an error, and the same reason with
                  // the encoder error from failed() is refused.
                  r.encoder = {true, std::nullopt};
                  r.probe = ProbeEvidence::failure(ProbeKind::Malformed, "x");
              }),
         true},
        {"failed with valid probe",
         with(failed(LossReason::ShutdownTimeout),
              [](auto& r) { r.probe = ProbeEvidence::valid("webm", "opus", 1, 1, 1); }),
         false},
        {"failed unknown with epoch", [] { return failed(LossReason::Unknown); }, true},
        {"failed unknown without epoch",
         with(failed(LossReason::Unknown),
              [](auto& r) {
                  // Without an epoch the terminal id takes another form, built from the request id
                  // alone. The next case drops the epoch but keeps "terminal:abc:7", and is
                  // refused.
                  r.epoch.reset();
                  r.terminal_id = "local-fu:v1:abc";
              }),
         true},
        {"no epoch but terminal form", with(failed(LossReason::Unknown), [](auto& r) { r.epoch.reset(); }), false},
        {"failed unknown finalized", with(failed(LossReason::Unknown), [](auto& r) { r.encoder.finalized = true; }),
         false},
    };
    // The record is built here, when its case is checked, and the name is printed on failure.
    for (const auto& c : cases) EXPECT_EQ(SystemAudioStopResult::validate_shape(c.make()), c.valid) << c.name;
}

// Checks the text of each variant in full, including which fields are left out.
TEST(CommandRecords, EveryKindIsWrittenByteExact) {
    auto res = failed(LossReason::InitFailed);
    // A nested result must be the same text as one written on its own, so it is pasted into the
    // expected strings. Its own content is checked by the tests of the stop result.
    const std::string rj = to_json_text(res);
    struct Case {
        std::string got, want;
    };
    // A stale stop writes its missing epoch as null. The permission record uses snake_case keys,
    // unlike the others here. For a successor cleanup, the leading flag chooses between "retired"
    // and "ambiguous", the detail is written just for the latter, and the last member ("retired"
    // or "invalid_epoch") does not appear in the JSON.
    const std::vector<Case> cases = {
        {to_json_text(StartCaptureDto{StartLive{StartLive::Kind::LegacyLive, "c1", "s1", kMaxEpoch,
                                                CapturePlatform::Desktop, Compatibility::Legacy}}),
         R"({"kind":"legacyLive","captureRequestId":"c1","sessionId":"s1","epoch":9007199254740991,"platform":"macos","compatibility":"macosLegacyF1"})"},
        {to_json_text(StartCaptureDto{
             StartLive{StartLive::Kind::Waiting, "c1", "s1", 2, CapturePlatform::Windows, Compatibility::None}}),
         R"({"kind":"waiting","captureRequestId":"c1","sessionId":"s1","epoch":2,"platform":"windows","compatibility":"none"})"},
        {to_json_text(StartCaptureDto{
             StartLive{StartLive::Kind::Recording, "c1", "s1", 2, CapturePlatform::Windows, Compatibility::None}}),
         R"({"kind":"recording","captureRequestId":"c1","sessionId":"s1","epoch":2,"platform":"windows","compatibility":"none"})"},
        {to_json_text(StartCaptureDto{StartTerminal{"c1", res}}),
         R"({"kind":"terminal","captureRequestId":"c1","result":)" + rj + "}"},
        {to_json_text(StartCaptureDto{StartRejected{"c1", StartRejectReason::ProcessLockUnavailable, true}}),
         R"({"kind":"rejected","captureRequestId":"c1","reason":"processLockUnavailable","restartRequired":true})"},
        {to_json_text(StopCaptureDto{StopStale{"c1", std::nullopt, StaleReason::NoMatch}}),
         R"({"kind":"stale","captureRequestId":"c1","epoch":null,"reason":"noMatch"})"},
        {to_json_text(StopCaptureDto{StopStale{"c1", 3, StaleReason::RestartRequired}}),
         R"({"kind":"stale","captureRequestId":"c1","epoch":3,"reason":"restartRequired"})"},
        {to_json_text(StopCaptureDto{StopTerminal{"c1", res}}),
         R"({"kind":"terminal","captureRequestId":"c1","result":)" + rj + "}"},
        {to_json_text(SystemAudioTruthEvent{TruthFirstPacket{"c1", 4, CapturePlatform::Desktop, true}}),
         R"({"kind":"firstPacket","captureRequestId":"c1","epoch":4,"platform":"macos","silent":true})"},
        {to_json_text(SystemAudioTruthEvent{TruthLost{"c1", 4, CapturePlatform::Desktop, LossReason::Unknown}}),
         R"({"kind":"lost","captureRequestId":"c1","epoch":4,"platform":"macos","reason":"unknown"})"},
        {to_json_text(SystemAudioTruthEvent{TruthTerminal{"c1", res}}),
         R"({"kind":"terminal","captureRequestId":"c1","result":)" + rj + "}"},
        {to_json_text(PermissionStatus{true, false}), R"({"screen_recording":true,"was_previously_granted":false})"},
        {to_json_text(SuccessorCleanupDto{true, "c1", "s1", 5, "", "retired"}),
         R"({"kind":"retired","captureRequestId":"c1","sessionId":"s1","epoch":5})"},
        {to_json_text(SuccessorCleanupDto{false, "c1", "s1", 5, "cleanup epoch is invalid", "invalid_epoch"}),
         R"({"kind":"ambiguous","captureRequestId":"c1","sessionId":"s1","epoch":5,"detail":"cleanup epoch is invalid"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tv::audio
