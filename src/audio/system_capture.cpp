// The start sequence of a system-audio capture, the stream's audio output and
// delegate, and the runtime-loss supervisor.
#include "audio/system_capture.hpp"

#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/caught_failure.hpp"
#include "session/session_id.hpp"

namespace tv::audio {

namespace sc = platform::screen_capture;
using Clk = std::chrono::steady_clock;

// ---- TextChannel ----

TextChannel::Sender::Sender(std::shared_ptr<TextChannel> ch) : ch_(std::move(ch)) {
    std::lock_guard lk(ch_->mu_);
    ++ch_->senders_;
}
TextChannel::Sender::Sender(const Sender& o) : ch_(o.ch_) {
    std::lock_guard lk(ch_->mu_);
    ++ch_->senders_;
}
TextChannel::Sender::~Sender() {
    std::lock_guard lk(ch_->mu_);
    --ch_->senders_;
    ch_->cv_.notify_all();
}
bool TextChannel::Sender::send(std::string text) const {
    std::lock_guard lk(ch_->mu_);
    if (ch_->receiver_gone_) return false;
    ch_->queue_.push_back(std::move(text));
    ch_->cv_.notify_all();
    return true;
}

std::optional<std::string> TextChannel::recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    auto t = std::move(queue_.front());
    queue_.pop_front();
    return t;
}

void TextChannel::close_receiver() {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    queue_.clear();
}

std::pair<TextChannel::Sender, std::shared_ptr<TextChannel>> TextChannel::create() {
    auto ch = std::make_shared<TextChannel>();
    return {Sender(ch), ch};
}

// ---- AudioHandler ----

AudioHandler::AudioHandler(std::string capture_request_id, std::shared_ptr<EncoderGate> bridge,
                           framework::ChannelPtr on_level, framework::ChannelPtr on_truth, uint64_t epoch)
    : capture_request_id_(std::move(capture_request_id)),
      bridge_(std::move(bridge)),
      on_truth_(std::move(on_truth)),
      on_level_(std::move(on_level)),
      epoch_(epoch) {}

void AudioHandler::did_output_sample_buffer(const sc::SampleBuffer& buffer, sc::OutputType type) {
    if (type != sc::OutputType::Audio) return;
    auto list = buffer.audio_buffer_list();
    if (!list) return;
    for (size_t i = 0; i < list->size(); ++i) {
        const auto& b = (*list)[i];
        if (!b.data || b.byte_size == 0) continue;
        size_t n = b.byte_size / 4;
        if (n == 0) continue;
        // The block's storage: the one a refused send left here, else one the
        // encoder has finished with (no allocation once the stream runs).
        std::vector<float> samples = spare_.capacity() >= n ? std::move(spare_) : bridge_->block(n);
        samples.resize(n);
        std::memcpy(samples.data(), b.data, n * sizeof(float));
        bool silent = true;
        for (float s : samples) {
            if (!(s == 0.0f)) {
                silent = false;
                break;
            }
        }
        if (on_level_) pcm::maybe_send_level(last_level_, samples, "system", *on_level_);
        auto outcome = bridge_->admit_and_send(std::move(samples));
        // admit_and_send takes the block only when it sends it: a refused block
        // stays here with its storage.
        // NOLINTNEXTLINE(bugprone-use-after-move): a refused block is not moved from
        if (samples.capacity()) spare_ = std::move(samples);  // not sent: kept for the next block
        if (outcome && *outcome == EncoderGate::Outcome::Sent) {
            bool expected = false;
            if (first_packet_.compare_exchange_strong(expected, true) && on_truth_)
                on_truth_->send(to_json_text(SystemAudioTruthEvent{
                    TruthFirstPacket{capture_request_id_, epoch_, CapturePlatform::Desktop, silent}}));
        }
    }
}

// ---- StreamDelegate ----

void StreamDelegate::forward(std::string text) {
    bool expected = false;
    if (!forwarded_.compare_exchange_strong(expected, true)) return;
    sender_.send(std::move(text));
}

void StreamDelegate::stream_did_stop(std::optional<std::string> error) {
    forward("stream_did_stop: " + (error ? *error : std::string("no native detail")));
}

void StreamDelegate::did_stop_with_error(const sc::Error& error) {
    forward("did_stop_with_error: " + error.description);
}

// ---- supervisor ----

void supervise_runtime_loss(AudioState state, const std::shared_ptr<TextChannel>& details,
                            const std::string& capture_request_id, const framework::ChannelPtr& on_truth,
                            uint64_t epoch) {
    auto detail = details->recv();
    details->close_receiver();
    if (!detail) return;
    auto live = state.worker_exit(capture_request_id, epoch, LossReason::Unknown);
    if (!live) return;
    write_diagnostic_line("macos_runtime_loss",
                          {{"capture_request_id", sanitize_system_audio_log_value(capture_request_id)},
                           {"epoch", std::to_string(epoch)},
                           {"detail", sanitize_system_audio_log_value(*detail)}});
    if (on_truth)
        on_truth->send(to_json_text(SystemAudioTruthEvent{
            TruthLost{capture_request_id, epoch, CapturePlatform::Desktop, LossReason::Unknown}}));
    auto marker = live->marker();
    auto first = Clk::now() + state.timings().first;
    auto final_deadline = first + state.timings().final_extra;
    auto task = spawn_legacy_cleanup(std::move(*live), false, first, final_deadline);
    auto result =
        settle_cleanup_task_with_artifact_validation(state, std::move(marker), std::move(task), first, final_deadline);
    if (result && on_truth)
        on_truth->send(to_json_text(SystemAudioTruthEvent{TruthTerminal{capture_request_id, std::move(*result)}}));
}

// ---- fail_start ----

StartCaptureDto fail_start(AudioState& state, const std::string& id, const std::string& session_id, uint64_t epoch,
                           LossReason loss_reason, std::string message) {
    auto action = state.begin_stop(StopRequest{id, epoch});
    if (std::holds_alternative<stop_action::Stale>(action))
        return StartRejected{id, StartRejectReason::InvalidState, true};
    if (auto* r = std::get_if<stop_action::Replayed>(&action)) return StartTerminal{id, std::move(r->result)};
    if (auto* a = std::get_if<stop_action::AlreadyStopping>(&action)) {
        if (auto r = a->latch->wait_until(Clk::now() + state.timings().latch_wait))
            return StartTerminal{id, std::move(*r)};
        return StartRejected{id, StartRejectReason::QuarantineExhausted, true};
    }
    auto& live = std::get<stop_action::Initiated>(action).context;
    auto marker = live.marker();
    auto deadline = Clk::now() + state.timings().first;
    auto task = spawn_legacy_cleanup(std::move(live), true, deadline, deadline + state.timings().final_extra);
    SystemAudioStopResult result =
        loss_reason == LossReason::StopBeforeStart
            ? stop_before_start(marker)
            : failed_result(marker, loss_reason, std::move(message),
                            encoder::StopResult::error_only("initialization did not complete"),
                            ProbeEvidence::missing("session " + session_id + " initialization did not complete"));
    std::unique_ptr<CleanupTask> quarantined;
    if (task->requires_quarantine() || !task->wait_until(deadline)) {
        quarantined = std::move(task);
    } else {
        CleanupTask::join(std::move(task));
    }
    auto answer = result;
    if (!state.commit_terminal_with_cleanup(std::move(marker), std::move(result), std::move(quarantined))) {
        // A terminal that was not stored cannot be replayed or acknowledged: the
        // capture is left stopping, so the page is told to restart instead.
        return StartRejected{id, StartRejectReason::InvalidState, true};
    }
    return StartTerminal{id, std::move(answer)};
}

// ---- start sequence ----

std::expected<StartCaptureDto, std::string> start_capture(AudioState& state, sc::Backend& backend,
                                                          const std::string& id, const std::string& session_id,
                                                          const framework::ChannelPtr& on_level,
                                                          const framework::ChannelPtr& on_truth,
                                                          const StartPorts* ports) {
    auto phase = [&](StartPhase p) {
        if (ports && ports->before_phase) ports->before_phase(p);
    };
    if (auto ok = session::validate_session_id(session_id); !ok) return std::unexpected(ok.error());
    // The stop's commit needs the identifier: an empty one would leave the slot
    // occupied for the life of the process.
    if (id.empty()) return std::unexpected(std::string("captureRequestId must not be empty"));
    auto admitted = state.admit_start(id, session_id, CapturePlatform::Desktop);
    if (!admitted) return StartCaptureDto{admitted.error()};
    const uint64_t epoch = *admitted;

    // A start that does not go live leaves no file behind that its terminal result
    // does not name. (A result that does name it came from a cleanup that
    // finished the recording; an answer without a result leaves the file to that
    // cleanup's result.)
    bool artifact_made = false;
    auto fail = [&](bool cancel, LossReason loss, std::string message) -> StartCaptureDto {
        if (cancel) state.cancel_initialization(id, epoch);
        auto answer = fail_start(state, id, session_id, epoch, loss, std::move(message));
        const auto* terminal = std::get_if<StartTerminal>(&answer);
        if (artifact_made && terminal && !terminal->result.path) (void)remove_epoch_artifact(session_id, epoch);
        return answer;
    };
    const char* kStopBeforeNative = "Stop won before native macOS initialization";

    phase(StartPhase::ReserveInitialization);
    if (!state.reserve_initialization(id, epoch)) return fail(false, LossReason::StopBeforeStart, kStopBeforeNative);
    phase(StartPhase::TakeOwnership);
    auto transfer = state.initialization_owner(id, epoch);
    if (!transfer) return fail(true, LossReason::StopBeforeStart, kStopBeforeNative);
    auto park = [&](ReleaseJob job) { transfer->register_job(std::move(job)); };

    phase(StartPhase::ListContent);
    auto content = backend.shareable_content();
    if (!content) return fail(true, LossReason::InitFailed, "permission/content: " + content.error().description);
    phase(StartPhase::CheckDisplay);
    if (content->displays.empty()) return fail(true, LossReason::InitFailed, "no display found");
    phase(StartPhase::Configure);
    sc::ContentFilter filter{content->displays.front(), {}, content->audio_source};
    sc::StreamConfiguration config;
    config.captures_audio = true;
    config.sample_rate = 48000;
    config.channel_count = 1;
    config.width = 2;
    config.height = 2;

    phase(StartPhase::CreateArtifact);
    auto artifact = create_artifact_exclusive(session_id, epoch);
    if (!artifact) return fail(true, LossReason::InitFailed, artifact.error());
    phase(StartPhase::StartEncoder);
    // Followed, so that the stop's probe has only the last clusters to decode.
    auto pipeline = encoder::EncoderPipeline::new_with_file(encoder::EncoderConfig{960, 48000, 64000, 1}, artifact->fd,
                                                            artifact->path.string(), encoder::Following::On,
                                                            encoder::Capture::Output);
    if (!pipeline) {
        ::unlink(artifact->path.c_str());
        return fail(true, LossReason::InitFailed, pipeline.error());
    }
    artifact_made = true;
    phase(StartPhase::CloneSender);
    auto sender = pipeline->clone_sender();
    if (!sender) {
        auto p = std::make_shared<encoder::EncoderPipeline>(std::move(*pipeline));
        park([p] { (void)std::move(*p).abort(); });
        return fail(true, LossReason::InitFailed, "failed to clone encoder sender");
    }
    phase(StartPhase::PublishPipeline);
    auto published = state.publish_pipeline(id, epoch, std::move(*pipeline), std::move(*sender));
    if (!published) {
        auto p = std::make_shared<encoder::EncoderPipeline>(std::move(published.error()));
        park([p] { (void)std::move(*p).abort(); });
        return fail(true, LossReason::StopBeforeStart, "Stop won before encoder publication");
    }
    phase(StartPhase::MakeHandler);
    auto handler = std::make_shared<AudioHandler>(id, *published, on_level, on_truth, epoch);
    phase(StartPhase::ReserveAgain);
    if (!state.reserve_initialization(id, epoch)) {
        handler.reset();
        return fail(false, LossReason::StopBeforeStart, "Stop won before SCStream initialization");
    }
    phase(StartPhase::CreateStream);
    auto [detail_sender, detail_receiver] = TextChannel::create();
    auto delegate = std::make_shared<StreamDelegate>(detail_sender);
    std::unique_ptr<sc::Stream> stream = backend.create_stream(filter, config, delegate);
    delegate.reset();
    auto park_stream = [&] {
        if (!stream) return;
        std::shared_ptr<sc::Stream> s(std::move(stream));
        park([s] {
            (void)s->stop_capture();
            s->release();
        });
    };
    phase(StartPhase::AddOutput);
    if (!stream || !stream->add_stream_output(handler, sc::OutputType::Audio)) {
        handler.reset();
        park_stream();
        return fail(true, LossReason::InitFailed, "failed to add audio output handler");
    }
    handler.reset();
    phase(StartPhase::StartStream);
    if (auto started = stream->start_capture(); !started) {
        park_stream();
        return fail(true, LossReason::InitFailed, "start capture: " + started.error().description);
    }
    phase(StartPhase::SpawnSupervisor);
    auto supervisor = platform::start_named_thread(
        "system-audio-supervisor",
        [state, receiver = detail_receiver, id, on_truth, epoch]() mutable {
            try {
                supervise_runtime_loss(std::move(state), receiver, id, on_truth, epoch);
            } catch (...) {
                platform::report_caught_failure("system-audio-supervisor");
            }
        },
        ports ? ports->start_thread : nullptr);
    if (!supervisor) {
        detail_receiver->close_receiver();
        park_stream();
        return fail(true, LossReason::InitFailed,
                    "failed to spawn macOS system-audio supervisor: " + supervisor.error());
    }
    if (supervisor->joinable()) supervisor->detach();
    detail_receiver.reset();
    phase(StartPhase::PublishLive);
    if (auto back = state.publish_legacy_live(id, epoch, std::move(stream))) {
        stream = std::move(back);
        park_stream();
        return fail(true, LossReason::StopBeforeStart, "Stop won after SCStream start");
    }
    transfer.reset();
    return StartCaptureDto{
        StartLive{StartLive::Kind::LegacyLive, id, session_id, epoch, CapturePlatform::Desktop, Compatibility::Legacy}};
}

}  // namespace tv::audio
