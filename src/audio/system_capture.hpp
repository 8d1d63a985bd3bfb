#pragma once
// The system-audio capture road: the start sequence with the slot transitions it
// takes and the runtime-loss supervisor (system_capture.cpp), the stream's audio
// output and delegate (system_capture_stream.cpp), the cleanup thread
// (system_capture_cleanup.cpp), and the stop command with the settling of a
// cleanup task into one committed terminal result (system_capture_stop.cpp).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/capture_state.hpp"
#include "framework/api.hpp"
#include "pcm/level_meter.hpp"
#include "platform/screen_capture/screen_capture.hpp"
#include "platform/thread_starter.hpp"

namespace tv::audio {

// ---- a channel of texts (delegate to supervisor) ----
class TextChannel {
public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<TextChannel> ch);
        Sender(const Sender& o);
        Sender& operator=(const Sender&) = delete;
        ~Sender();
        bool send(std::string text) const;

    private:
        std::shared_ptr<TextChannel> ch_;
    };
    // The next text; nothing once every sender is gone and the queue is empty.
    std::optional<std::string> recv();
    static std::pair<Sender, std::shared_ptr<TextChannel>> create();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    int senders_ = 0;
    bool receiver_gone_ = false;
    friend class Sender;

public:
    void close_receiver();
};

// The stream's audio output: meter, bridge, first packet.
class AudioHandler final : public platform::screen_capture::StreamOutput {
public:
    AudioHandler(std::string capture_request_id, std::shared_ptr<EncoderGate> bridge, framework::ChannelPtr on_level,
                 framework::ChannelPtr on_truth, uint64_t epoch);
    void did_output_sample_buffer(const platform::screen_capture::SampleBuffer& buffer,
                                  platform::screen_capture::OutputType type) override;

private:
    std::string capture_request_id_;
    std::shared_ptr<EncoderGate> bridge_;
    pcm::LastLevelTime last_level_{0};
    std::vector<float> spare_;  // callback thread only
    framework::ChannelPtr on_truth_;
    framework::ChannelPtr on_level_;
    uint64_t epoch_;
    std::atomic<bool> first_packet_{false};
};

// The stream's delegate: forwards the first stop report to the supervisor.
class StreamDelegate final : public platform::screen_capture::StreamDelegate {
public:
    explicit StreamDelegate(const TextChannel::Sender& sender) : sender_(sender) {}
    void stream_did_stop(std::optional<std::string> error) override;
    void did_stop_with_error(const platform::screen_capture::Error& error) override;
    void output_video_effect_did_stop() override {}

private:
    void forward(std::string text);
    TextChannel::Sender sender_;
    std::atomic<bool> forwarded_{false};
};

// The phases of a start after its admission, in order. A stop may win the race
// before any of them; each phase that finds it has lost answers that.
enum class StartPhase {
    ReserveInitialization,  // claim the initialization for this epoch
    TakeOwnership,          // take the transfer that parks resources a loser leaves
    ListContent,            // ask the desktop for its shareable content
    CheckDisplay,           // the content must hold a display
    Configure,              // the stream's filter and configuration
    CreateArtifact,         // the epoch's file, created exclusively
    StartEncoder,           // the encoder pipeline on that file
    CloneSender,            // the sender the audio callback writes to
    PublishPipeline,        // the pipeline into the capture slot
    MakeHandler,            // the audio output handler
    ReserveAgain,           // the initialization is still ours before the stream
    CreateStream,           // the stream with its delegate
    AddOutput,              // the audio output on the stream
    StartStream,            // start capturing
    SpawnSupervisor,        // the runtime-loss supervisor thread
    PublishLive,            // the live stream into the slot
};
inline constexpr StartPhase kFirstStartPhase = StartPhase::ReserveInitialization;
inline constexpr StartPhase kLastStartPhase = StartPhase::PublishLive;

// What the start sequence asks of its surroundings besides the backend. Real
// callers pass none: phases are not observed and the supervisor runs on a
// detached thread of its own.
struct StartPorts {
    // Runs before each phase (tests race a stop against it).
    std::function<void(StartPhase)> before_phase;
    // Starts the supervisor's thread, which then runs detached.
    platform::ThreadStarter start_thread;
};

// The body of `start_capture`. Error: the session-identifier rule's text.
std::expected<StartCaptureDto, std::string> start_capture(AudioState& state, platform::screen_capture::Backend& backend,
                                                          const std::string& capture_request_id,
                                                          const std::string& session_id,
                                                          const framework::ChannelPtr& on_level,
                                                          const framework::ChannelPtr& on_truth,
                                                          const StartPorts* ports = nullptr);

StartCaptureDto fail_start(AudioState& state, const std::string& capture_request_id, const std::string& session_id,
                           uint64_t epoch, LossReason loss_reason, std::string message);

void supervise_runtime_loss(AudioState state, const std::shared_ptr<TextChannel>& details,
                            const std::string& capture_request_id, const framework::ChannelPtr& on_truth,
                            uint64_t epoch);

// Ends a capture whose context a stopper took over, on the thread "system-audio-cleanup",
// which then runs `release_memory` (the recording's buffers are gone by then).
std::unique_ptr<CleanupTask> spawn_legacy_cleanup(CaptureContext context, bool stopped_before_start,
                                                  SteadyTime first_deadline, SteadyTime final_deadline,
                                                  std::function<void()> release_memory,
                                                  const CleanupTask::ThreadStarter& starter = nullptr);

// Turns a running cleanup task into one committed terminal result, waiting at most
// until `final_deadline` (and past `first_deadline` only for a task that is
// validating). Error: "terminal commit lost the exact capture epoch".
std::expected<SystemAudioStopResult, std::string> settle_cleanup_task_with_artifact_validation(
    AudioState& state, CaptureContext context, std::unique_ptr<CleanupTask> task, SteadyTime first_deadline,
    SteadyTime final_deadline);
// The same, each wait for the task going through `waiter` (the runtime's timers:
// no thread waits); `done` receives the answer.
using SettleAnswer = std::expected<SystemAudioStopResult, std::string>;
void settle_cleanup_task_with_artifact_validation(AudioState state, CaptureContext context,
                                                  std::unique_ptr<CleanupTask> task, SteadyTime first_deadline,
                                                  SteadyTime final_deadline, framework::WaiterPtr waiter,
                                                  framework::Done<SettleAnswer> done);

inline constexpr const char* kCommitLost = "terminal commit lost the exact capture epoch";

// The body of `stop_capture`. Error: the commit's error text. Its waits (the
// cleanup, up to 3 s and for a validating artifact 30 s more; a concurrent stop's
// latch, up to 3 s) go through `waiter`: with the runtime's timers no thread
// waits. `done` receives the answer.
using StopAnswer = std::expected<StopCaptureDto, std::string>;
void stop_capture(AudioState state, const StopCaptureArgs& args, framework::WaiterPtr waiter,
                  framework::Done<StopAnswer> done);
// The same on the calling thread.
StopAnswer stop_capture(AudioState& state, const StopCaptureArgs& args);

}  // namespace tv::audio
