// Builders of terminal results, and publication handing resources back.
#include "platform/screen_capture/fake_backend.hpp"
#include "state_support.hpp"

namespace tv::audio {
namespace {

using testing::StateTest;

// Checks how terminal results are built and what happens to a stream that is published too late.
// The builder tests are plain calls on values: a context, a loss reason, an encoder report and
// probe evidence go in, and the result is read both directly and through its JSON form. The
// publication test drives an AudioState through a fixed order of calls, admit, reserve, stop,
// publish and cancel, because each step needs the slot state left by the one before.
CaptureContext mac_context(std::optional<LossReason> loss = std::nullopt) {
    auto c = CaptureContext::create("abc", "sess", 7, CapturePlatform::Desktop);
    c.loss_reason = loss;
    return c;
}

TEST(Builders, FailedResultAdjustsTheLossReason) {
    struct Case {
        LossReason passed;
        std::optional<LossReason> in_context;
        std::optional<std::string> encoder_error;
        const char* loss;
        bool finalized;
        std::optional<std::string> error;
    };
    // A loss reason already in the context wins over the passed one, as Unknown does over
    // ShutdownTimeout. The encoder's own "enc" wins over "msg" as the error, except with
    // ProbeFailed, which counts as finalized and carries no error.
    const std::vector<Case> cases = {
        {LossReason::WorkerPanic, std::nullopt, std::nullopt, "encoderFinalizeFailed", false, "msg"},
        {LossReason::DataDiscontinuity, std::nullopt, std::nullopt, "encoderFinalizeFailed", false, "msg"},
        {LossReason::ProbeFailed, std::nullopt, std::string("enc"), "probeFailed", true, std::nullopt},
        {LossReason::ShutdownTimeout, std::nullopt, std::nullopt, "shutdownTimeout", false, "msg"},
        {LossReason::ShutdownTimeout, std::nullopt, std::string("enc"), "shutdownTimeout", false, "enc"},
        {LossReason::ShutdownTimeout, LossReason::Unknown, std::nullopt, "unknown", false, "msg"},
        {LossReason::EndpointChanged, std::nullopt, std::nullopt, "endpointChanged", false, "msg"},
    };
    for (const auto& c : cases) {
        encoder::StopResult report;
        report.error = c.encoder_error;
        // The report names a path so that the null "path" below shows the builder dropping it, not
        // just having none to copy.
        report.path = "/tmp/x.webm";
        auto r = failed_result(mac_context(c.in_context), c.passed, "msg", report, ProbeEvidence::missing("d"));
        auto j = to_json(r);
        EXPECT_EQ(j["lossReason"], c.loss) << j.dump();
        EXPECT_EQ(j["encoder"]["finalized"], c.finalized) << j.dump();
        EXPECT_EQ(r.encoder.error, c.error) << j.dump();
        EXPECT_EQ(j["path"], nullptr);
        EXPECT_EQ(j["compatibility"], "none");
        EXPECT_EQ(j["detail"], "msg");
        EXPECT_FALSE(j.contains("retainedSignal"));
    }
    auto w = CaptureContext::create("abc", "sess", 7, CapturePlatform::Windows);
    // The same EndpointChanged stayed unchanged in the table, where the context was a Desktop one
    // with no first packet observed.
    w.first_packet_observed = true;
    EXPECT_EQ(failed_result(w, LossReason::EndpointChanged, "m", {}, ProbeEvidence::missing("d")).loss_reason,
              LossReason::EncoderFinalizeFailed);
}

TEST(Builders, StopBeforeStartAndValidResult) {
    auto s = stop_before_start(mac_context());
    EXPECT_TRUE(SystemAudioStopResult::validate_shape(s));
    EXPECT_EQ(s.probe.detail, "stopped before capture admission for sess");
    EXPECT_EQ(s.detail, "no system audio was captured");

    encoder::StopResult report;
    report.path = "/tmp/sess-7-tab.webm";
    report.duration_secs = 10.0;
    report.bytes = 84000;
    report.stats = encoder::SignalStats{480000, 470000, 0.5f};
    struct Case {
        double probe_duration;
        uint64_t probe_bytes, frames;
        bool ok;
    };
    // The probe must agree with the report of 10.0 s and 84000 bytes. A difference of 0.02 s
    // passes and 0.03 s does not, one missing byte is enough to refuse, and so are 600001 frames.
    for (auto c : {Case{10.02, 84000, 500, true}, Case{10.03, 84000, 500, false}, Case{10.0, 83999, 500, false},
                   Case{10.0, 84000, 600001, false}}) {
        auto r = valid_result(mac_context(),
                              ProbeEvidence::valid("webm", "opus", c.frames, c.probe_bytes, c.probe_duration), report);
        ASSERT_EQ(r.has_value(), c.ok) << c.probe_duration << " " << c.probe_bytes << " " << c.frames;
        if (r) {
            EXPECT_TRUE(SystemAudioStopResult::validate_shape(*r));
            EXPECT_EQ(r->disposition, Disposition::LegacyUnverified);
            EXPECT_EQ(r->retained_signal, report.stats);
        }
    }
    // Duration and bytes agree here, so the encoder error alone refuses the result.
    auto with_error = report;
    with_error.error = "late";
    EXPECT_FALSE(valid_result(mac_context(), ProbeEvidence::valid("webm", "opus", 500, 84000, 10.0), with_error));
}

TEST_F(StateTest, PublicationAfterAStopHandsTheResourceBack) {
    AudioState s(options());
    platform::screen_capture::FakeBackend backend;
    ASSERT_TRUE(s.admit_start("a", "s1", CapturePlatform::Desktop));
    ASSERT_TRUE(s.reserve_initialization("a", 1));
    auto stop = s.begin_stop({"a", 1});
    ASSERT_TRUE(std::holds_alternative<stop_action::Initiated>(stop));
    auto stream = backend.create_stream({}, {}, nullptr);
    // Taken before the move, so that the pointer handed back can be compared with the one given
    // in.
    auto* raw = stream.get();
    auto back = s.publish_legacy_live("a", 1, std::move(stream));
    EXPECT_EQ(back.get(), raw);
    EXPECT_EQ(s.slot_state(), SlotState::Stopping);
    // Cancelling gives up the reservation made above. The latch wait has a deadline of now, so it
    // succeeds only if the count has already reached zero.
    EXPECT_TRUE(s.cancel_initialization("a", 1));
    EXPECT_TRUE(std::get<stop_action::Initiated>(stop).context.initialization_latch->wait_zero(
        std::chrono::steady_clock::now()));
    // A broken slot hands back too.
    test::TempDir own("tvaudio");
    // Declared after the directory, so it is destroyed first.
    test::ScopedEnv env("TMPDIR", own.path().c_str());
    AudioState t(options());
    ASSERT_TRUE(t.admit_start("b", "s1", CapturePlatform::Desktop));
    t.slot().mark_broken();
    auto s2 = backend.create_stream({}, {}, nullptr);
    EXPECT_TRUE(t.publish_legacy_live("b", 1, std::move(s2)));
}

}  // namespace
}  // namespace tv::audio
