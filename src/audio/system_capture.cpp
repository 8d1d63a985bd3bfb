// The start of a system-audio capture, read front to back: its admission into the
// capture slot, the slot transition each phase of the start takes, the
// runtime-loss supervisor with the slot transition it takes, the failed start,
// and the start sequence itself.
#include "audio/system_capture.hpp"

#include <unistd.h>

#include <thread>

#include "platform/caught_failure.hpp"
#include "session/session_id.hpp"

namespace tv::audio {

namespace sc = platform::screen_capture;
using Clk = std::chrono::steady_clock;

// ---- admission ----

CaptureEpoch admitted_epoch(std::string capture_request_id, std::string session_id, uint64_t epoch,
                            CapturePlatform platform) {
    CaptureEpoch c;
    c.capture_request_id = std::move(capture_request_id);
    c.session_id = std::move(session_id);
    c.epoch = epoch;
    c.platform = platform;
    // Only a desktop capture is marked Legacy. The cleanup builds its result from a fresh call
    // with Desktop, so the mark comes out the same at the start and at the end.
    c.compatibility = platform == CapturePlatform::Desktop ? Compatibility::Legacy : Compatibility::None;
    // For Desktop the field keeps its default. Other platforms begin with an explicit false.
    if (platform != CapturePlatform::Desktop) c.first_packet_observed = false;
    return c;
}

CaptureContext CaptureContext::create(std::string capture_request_id, std::string session_id, uint64_t epoch,
                                      CapturePlatform platform) {
    CaptureContext c;
    // Assigns only the CaptureEpoch base of the context. The stream, pipeline, bridge and
    // reservation count keep their initial values until the publish steps fill them.
    static_cast<CaptureEpoch&>(c) =
        admitted_epoch(std::move(capture_request_id), std::move(session_id), epoch, platform);
    // These three are shared pointers because a stop can take the context away while the start is
    // still running. Both sides then still meet on the same latch and the same transfer.
    c.initialization_latch = std::make_shared<InitializationLatch>();
    c.terminal_latch = std::make_shared<TerminalLatch>();
    c.cleanup_transfer = std::make_shared<CleanupTransfer>();
    return c;
}

// Returns nothing when the lock is held and a rejection otherwise. An attempt that succeeds with
// an outcome other than Held is also a rejection, so callers must not take a successful
// try_acquire for ownership.
std::optional<StartRejected> AudioState::acquire_process_lock_for_start(const std::string& id) {
    // One attempt, one line: a broken lock state is answered as unavailable.
    ProcessLockOutcome outcome = ProcessLockOutcome::StateUnavailable;
    std::optional<ProcessLockError> error;
    bool held = false;
    {
        // The guard lives only in this block, so the log line below is written after the lock
        // state has been released.
        auto g = lock_->lock();
        if (!g.broken()) {
            auto r = g->try_acquire();
            if (r) {
                outcome = *r;
                held = *r == ProcessLockOutcome::Held;
            } else {
                outcome = r.error().outcome;
                error = std::move(r.error());
            }
        }
    }
    log_process_lock_outcome("start_admission", id, outcome, error);
    if (!held) return StartRejected{id, StartRejectReason::ProcessLockUnavailable, true};
    return std::nullopt;
}

std::expected<uint64_t, StartRejected> AudioState::admit_start(const std::string& id, const std::string& session_id,
                                                               CapturePlatform platform) {
    if (auto refused = acquire_process_lock_for_start(id)) return std::unexpected(*refused);
    // Both run before the gate is locked here, so the capacity check below sees the quarantine
    // count they leave behind.
    reap_quarantine();
    prune_terminals();

    // The gate is locked before the slot, and both stay locked until the return. The epoch taken
    // from the gate and the context put into the slot therefore belong together, and two starts
    // cannot both find the slot empty.
    auto gate = gate_->lock();
    if (gate.broken()) return std::unexpected(StartRejected{id, StartRejectReason::InvalidState, true});
    if (gate->exhausted || gate->quarantined >= gate->quarantine_capacity)
        return std::unexpected(StartRejected{id, StartRejectReason::QuarantineExhausted, true});
    if (gate->reconciliation_token) return std::unexpected(StartRejected{id, StartRejectReason::Busy, false});
    auto slot = slot_->lock();
    if (slot.broken()) return std::unexpected(StartRejected{id, StartRejectReason::InvalidState, false});
    if (slot->state != SlotState::Empty) return std::unexpected(StartRejected{id, StartRejectReason::Busy, false});
    // With next_epoch at 7, this start gets 7 and the gate moves on to 8. The refusals above leave
    // the number untouched. The start that gets kMaxEpoch is the last one: the next finds a number
    // outside the range, sets exhausted and is refused, and later starts are stopped by the
    // exhausted check.
    uint64_t e = gate->next_epoch;
    if (e >= 1 && e <= kMaxEpoch) {
        gate->next_epoch = e + 1;
        slot->context = CaptureContext::create(id, session_id, e, platform);
        slot->state = SlotState::Initializing;
        return e;
    }
    gate->exhausted = true;
    return std::unexpected(StartRejected{id, StartRejectReason::QuarantineExhausted, true});
}

// ---- the slot transitions of the start's phases ----

namespace {
bool initializing_or_stopping(const AudioCaptureSlot& s) {
    return s.state == SlotState::Initializing || s.state == SlotState::Stopping;
}
}  // namespace

// Claims the right to do native work for this epoch; a cleanup waits on the latch until such
// claims are given back. The start claims twice, before listing content and again before creating
// the stream, because publishing the pipeline gives the first claim back. In Stopping the state
// alone does not refuse, so the latch's own reserve decides.
bool AudioState::reserve_initialization(std::string_view id, uint64_t epoch) {
    auto slot = slot_->lock();
    if (slot.broken() || !initializing_or_stopping(*slot) || !slot->context || !slot->context->matches(id, epoch))
        return false;
    if (!slot->context->initialization_latch->reserve()) return false;
    // The count stops at its maximum instead of wrapping to zero, which would read as no
    // reservation at all.
    if (slot->context->reservations < UINT64_MAX) ++slot->context->reservations;
    return true;
}

// Gives back one claim of reserve_initialization without publishing anything. It must also work in
// Stopping, because a start that lost to a stop still holds its claim and the stop's cleanup waits
// for it.
bool AudioState::cancel_initialization(std::string_view id, uint64_t epoch) {
    auto slot = slot_->lock();
    if (slot.broken() || !initializing_or_stopping(*slot) || !slot->context || !slot->context->matches(id, epoch))
        return false;
    slot->context->initialization_latch->complete();
    if (slot->context->reservations > 0) --slot->context->reservations;
    return true;
}

// Hands out a shared reference to the transfer, so the start can still park resources after a stop
// has taken the context out of the slot. Null means the slot no longer belongs to this epoch's
// start.
std::shared_ptr<CleanupTransfer> AudioState::initialization_owner(std::string_view id, uint64_t epoch) {
    auto slot = slot_->lock();
    if (slot.broken() || !initializing_or_stopping(*slot) || !slot->context || !slot->context->matches(id, epoch))
        return nullptr;
    return slot->context->cleanup_transfer;
}

// On success the slot owns the pipeline and the caller gets the bridge for its audio handler. On
// refusal the pipeline travels back as the error value, so the caller stays responsible for
// aborting it. Unlike the reservation calls, this one refuses in Stopping and once a stop is
// requested.
std::expected<std::shared_ptr<EncoderGate>, encoder::EncoderPipeline> AudioState::publish_pipeline(
    std::string_view id, uint64_t epoch, encoder::EncoderPipeline pipeline, encoder::PcmSender sender) {
    // Declared outside the locked block so that a replaced pipeline or bridge is destroyed after
    // the slot is unlocked, not while other threads wait for it.
    std::optional<encoder::EncoderPipeline> dropped_pipeline;
    std::shared_ptr<EncoderGate> dropped_bridge;
    std::shared_ptr<EncoderGate> bridge;
    {
        auto slot = slot_->lock();
        if (slot.broken() || slot->state != SlotState::Initializing || !slot->context ||
            !slot->context->matches(id, epoch) || slot->context->stop_requested)
            return std::unexpected(std::move(pipeline));
        auto& ctx = *slot->context;
        bridge = EncoderGate::create(epoch, std::move(sender), bridge_ports_);
        dropped_pipeline = std::move(ctx.pipeline);
        ctx.pipeline.emplace(std::move(pipeline));
        dropped_bridge = std::move(ctx.bridge);
        ctx.bridge = bridge;
        // Publication ends the claim under the same lock that stores the pipeline. A cleanup that
        // sees the latch fall to zero therefore finds the pipeline in the context.
        if (ctx.reservations > 0) --ctx.reservations;
        ctx.initialization_latch->complete();
    }
    return bridge;
}

// Null means the slot took the stream. A returned stream means the start lost and must stop and
// release it itself.
std::unique_ptr<sc::Stream> AudioState::publish_legacy_live(std::string_view id, uint64_t epoch,
                                                            std::unique_ptr<sc::Stream> stream) {
    std::unique_ptr<sc::Stream> dropped;
    {
        auto slot = slot_->lock();
        if (slot.broken() || slot->state != SlotState::Initializing || !slot->context ||
            !slot->context->matches(id, epoch) || slot->context->stop_requested)
            return stream;
        auto& ctx = *slot->context;
        dropped = std::move(ctx.stream);
        ctx.stream = std::move(stream);
        if (ctx.reservations > 0) --ctx.reservations;
        ctx.initialization_latch->complete();
        // Set under the same lock as the stream, so no one sees LegacyLive without a stream. From
        // here on publish_pipeline and publish_legacy_live refuse this slot.
        slot->state = SlotState::LegacyLive;
    }
    return nullptr;
}

// ---- supervisor ----

std::optional<CaptureContext> AudioState::worker_exit(std::string_view id, uint64_t epoch, LossReason reason) {
    auto slot = slot_->lock();
    if (slot.broken()) return std::nullopt;
    // The event applies only if this epoch still owns the slot. When a stop was first, nothing
    // changes and the supervisor gets no context, so a single party runs the cleanup.
    auto outcome = apply_epoch_event_to_slot(*slot, id, epoch, epoch_event::WorkerExited{reason});
    if (!outcome.changed || slot->state != SlotState::Stopping) return std::nullopt;
    // The resources move to the caller, and a marker with the capture's identity takes their place
    // before the lock is released. The slot stays occupied until a terminal is committed, which
    // keeps a new start out meanwhile.
    CaptureContext live = std::move(*slot->context);
    live.initialization_latch->cancel();
    slot->context = live.marker();
    return live;
}

void supervise_runtime_loss(AudioState state, const std::shared_ptr<TextChannel>& details,
                            const std::string& capture_request_id, const framework::ChannelPtr& on_truth,
                            uint64_t epoch) {
    // Blocks for the life of the capture. It ends with a text when the delegate reports a stop, or
    // with nothing once every sender is gone, in which case there is no loss to report.
    auto detail = details->recv();
    details->close_receiver();
    if (!detail) return;
    auto live = state.worker_exit(capture_request_id, epoch, LossReason::Unknown);
    if (!live) return;
    write_diagnostic_line("macos_runtime_loss",
                          {{"capture_request_id", sanitize_system_audio_log_value(capture_request_id)},
                           {"epoch", std::to_string(epoch)},
                           {"detail", sanitize_system_audio_log_value(*detail)}});
    // Sent before the cleanup begins, so the page learns of the loss at once and gets the terminal
    // later. The channel may be null, and then both messages are skipped.
    if (on_truth)
        on_truth->send(to_json_text(SystemAudioTruthEvent{
            TruthLost{capture_request_id, epoch, CapturePlatform::Desktop, LossReason::Unknown}}));
    // Taken before the context is moved into the cleanup, because settling still needs the
    // capture's identity.
    auto marker = live->marker();
    // The second deadline counts from the first, not from now. With first at 3 s and final_extra
    // at 30 s they lie 3 s and 33 s ahead.
    auto first = Clk::now() + state.timings().first;
    auto final_deadline = first + state.timings().final_extra;
    // False means the capture was live, so the cleanup finishes and validates the recording
    // instead of abandoning it.
    auto task = spawn_legacy_cleanup(std::move(*live), false, first, final_deadline, state.release_memory());
    auto result =
        settle_cleanup_task_with_artifact_validation(state, std::move(marker), std::move(task), first, final_deadline);
    // A commit that lost the epoch yields an error, and no terminal is sent from here.
    if (result && on_truth)
        on_truth->send(to_json_text(SystemAudioTruthEvent{TruthTerminal{capture_request_id, std::move(*result)}}));
}

// ---- fail_start ----

StartCaptureDto fail_start(AudioState& state, const std::string& id, const std::string& session_id, uint64_t epoch,
                           LossReason loss_reason, std::string message) {
    // A failed start ends through the same transition as a stop command, so the two cannot both
    // take the resources. The action tells which case holds: the epoch is gone, its result already
    // exists, another stop is at work, or this call has to clean up.
    auto action = state.begin_stop(StopRequest{id, epoch});
    if (std::holds_alternative<stop_action::Stale>(action))
        return StartRejected{id, StartRejectReason::InvalidState, true};
    if (auto* r = std::get_if<stop_action::Replayed>(&action)) return StartTerminal{id, std::move(r->result)};
    // The other stop owns the resources, so this call only waits for its result, and for no longer
    // than latch_wait.
    if (auto* a = std::get_if<stop_action::AlreadyStopping>(&action)) {
        if (auto r = a->latch->wait_until(Clk::now() + state.timings().latch_wait))
            return StartTerminal{id, std::move(*r)};
        return StartRejected{id, StartRejectReason::QuarantineExhausted, true};
    }
    // A reference into the action, whose context is moved away below. The marker has to be taken
    // first.
    auto& live = std::get<stop_action::Initiated>(action).context;
    auto marker = live.marker();
    auto deadline = Clk::now() + state.timings().first;
    auto task = spawn_legacy_cleanup(std::move(live), true, deadline, deadline + state.timings().final_extra,
                                     state.release_memory());
    // The answer is built from what the start knows, not from the cleanup's verdict, which is not
    // read here. For StopBeforeStart the message is dropped, because a stop that won is not a
    // failure.
    SystemAudioStopResult result =
        loss_reason == LossReason::StopBeforeStart
            ? stop_before_start(marker)
            : failed_result(marker, loss_reason, std::move(message),
                            encoder::StopResult::error_only("initialization did not complete"),
                            ProbeEvidence::missing("session " + session_id + " initialization did not complete"));
    std::unique_ptr<CleanupTask> quarantined;
    // A task that is not done by the deadline still owns native resources. It is handed to the
    // commit for quarantine instead of being waited for any longer.
    if (task->requires_quarantine() || !task->wait_until(deadline)) {
        quarantined = std::move(task);
    } else {
        // Dropped, not joined: its thread still gives the allocator's free pages
        // back, and the answer does not wait for that.
        task.reset();
    }
    // Copied because the commit consumes the result.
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
    // The hook runs with no slot lock held, so a test can run a complete stop between two phases.
    auto phase = [&](StartPhase p) {
        if (ports && ports->before_phase) ports->before_phase(p);
    };
    // Both identifiers are checked before admission, so a bad one uses up neither an epoch nor the
    // slot. These are the only two cases that return the error side; everything later is an answer
    // in the DTO.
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
    // The cancel flag says whether this start holds a reservation at that moment. It is false only
    // where reserve_initialization has just refused. The claim must be given back before
    // fail_start, whose cleanup waits for it: left open, the wait would run past the deadline and
    // the task would end in quarantine.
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
    // Jobs must be parked before fail is called. The cleanup drains the transfer once the latch is
    // at zero, and fail is what gives the last claim back.
    auto park = [&](ReleaseJob job) { transfer->register_job(std::move(job)); };

    phase(StartPhase::ListContent);
    auto content = backend.shareable_content();
    if (!content) return fail(true, LossReason::InitFailed, "permission/content: " + content.error().description);
    phase(StartPhase::CheckDisplay);
    // The filter below takes the front display, which requires a non-empty list.
    if (content->displays.empty()) return fail(true, LossReason::InitFailed, "no display found");
    phase(StartPhase::Configure);
    sc::ContentFilter filter{content->displays.front(), {}, content->audio_source};
    sc::StreamConfiguration config;
    config.captures_audio = true;
    // The same 48000 and 1 appear in the EncoderConfig below, so a change here has to be made
    // there too.
    config.sample_rate = 48000;
    config.channel_count = 1;
    // Only the audio output is ever added to the stream, so the picture is kept tiny.
    config.width = 2;
    config.height = 2;

    phase(StartPhase::CreateArtifact);
    auto artifact = create_artifact_exclusive(session_id, epoch);
    if (!artifact) return fail(true, LossReason::InitFailed, artifact.error());
    phase(StartPhase::StartEncoder);
    // Followed, so that the stop's probe has only the last clusters to decode.
    auto pipeline = encoder::EncoderPipeline::new_with_file(encoder::EncoderConfig{960, 48000, 64000, 1}, artifact->fd,
                                                            artifact->path.string(), encoder::Following::On);
    // The artifact flag is still false here, so fail would leave the file in place. It is unlinked
    // by hand.
    if (!pipeline) {
        ::unlink(artifact->path.c_str());
        return fail(true, LossReason::InitFailed, pipeline.error());
    }
    // From here on fail removes the file, unless the terminal names a path.
    artifact_made = true;
    phase(StartPhase::CloneSender);
    // Cloned while the pipeline is still local, since the next phase moves it into the slot.
    auto sender = pipeline->clone_sender();
    if (!sender) {
        // The shared pointer makes the job copyable although it owns a pipeline that is moved.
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
    // After publication no claim is held, so a stop could have run its whole cleanup by now. The
    // new claim makes a later cleanup wait while the stream is being created.
    if (!state.reserve_initialization(id, epoch)) {
        handler.reset();
        return fail(false, LossReason::StopBeforeStart, "Stop won before SCStream initialization");
    }
    phase(StartPhase::CreateStream);
    auto [detail_sender, detail_receiver] = TextChannel::create();
    auto delegate = std::make_shared<StreamDelegate>(detail_sender);
    std::unique_ptr<sc::Stream> stream = backend.create_stream(filter, config, delegate);
    // The stream should be what keeps the delegate alive. Once the delegate and the local sender
    // are gone, the supervisor's recv can end.
    delegate.reset();
    // Does nothing without a stream, so it also serves the case where create_stream returned null.
    // The job stops the capture before it releases the stream.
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
    // Drops the local reference, so the handler and its hold on the bridge do not outlast the
    // stream because of this function.
    handler.reset();
    phase(StartPhase::StartStream);
    if (auto started = stream->start_capture(); !started) {
        park_stream();
        return fail(true, LossReason::InitFailed, "start capture: " + started.error().description);
    }
    phase(StartPhase::SpawnSupervisor);
    // Started after the capture, yet a stop reported in between is not lost: the text waits in the
    // channel's queue. The thread gets its own copies of the state and identifiers, because it
    // outlives this call.
    auto supervisor = platform::start_named_thread(
        "system-audio-supervisor",
        [state, receiver = detail_receiver, id, on_truth, epoch]() mutable {
            // An exception that left the thread's function would terminate the process.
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
    // A thread object destroyed while joinable terminates the process. A custom starter may return
    // one that is not joinable, and detaching that would throw.
    if (supervisor->joinable()) supervisor->detach();
    detail_receiver.reset();
    phase(StartPhase::PublishLive);
    // The stream already runs at this point. If the slot has left Initializing or a stop was
    // requested, the stream comes back and is parked for the cleanup to stop.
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
