#pragma once
// The screen-capture layer that system-audio capture is built on: shareable content
// with its displays, a content filter for one display, a stream configuration, and a
// stream with an audio output and a delegate. Audio arrives as sample buffers that
// carry an audio buffer list of 32-bit float samples.
//
// Guarantees every backend keeps:
//  - outputs are called on the backend's output queue (one thread at a time);
//  - the delegate hears about a stream that stopped without being asked to;
//  - after `release()` returns, no output or delegate callback runs any more and the
//    stream has let go of its output and delegate.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tv::platform::screen_capture {

struct Error {
    std::string description;
};

struct Display {
    uint64_t display_id = 0;
    std::string name;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct ShareableContent {
    std::vector<Display> displays;
    // Where the computer's output audio can be recorded (for the sound server: the
    // default sink's monitor source). Empty when there is none.
    std::string audio_source;
};

struct ContentFilter {
    Display display;
    std::vector<uint64_t> excluded_windows;
    std::string audio_source;
};

struct StreamConfiguration {
    bool captures_audio = false;
    uint32_t sample_rate = 48000;
    uint32_t channel_count = 2;
    uint32_t width = 1920;
    uint32_t height = 1080;
};

enum class OutputType { Screen, Audio };

struct AudioBuffer {
    const void* data = nullptr;
    uint32_t byte_size = 0;
    uint32_t channels = 1;
};

// One delivery of the stream. Only valid during the output callback.
class SampleBuffer {
public:
    virtual ~SampleBuffer() = default;
    // The audio buffer list, or nothing when the buffer carries none.
    virtual std::optional<std::span<const AudioBuffer>> audio_buffer_list() const = 0;
};

// Audio comes in whole buffers of 10 ms at the stream's rate; only the last one,
// handed on by stop_capture() before it returns, may be shorter.
class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void did_output_sample_buffer(const SampleBuffer& buffer, OutputType type) = 0;
};

class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    // The stream stopped; `error` is the reason the backend gave, if any.
    virtual void stream_did_stop(std::optional<std::string> error) = 0;
    virtual void did_stop_with_error(const Error& error) = 0;
    virtual void output_video_effect_did_stop() = 0;
};

class Stream {
public:
    virtual ~Stream() = default;
    virtual std::expected<void, Error> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type) = 0;
    virtual std::expected<void, Error> start_capture() = 0;
    virtual std::expected<void, Error> stop_capture() = 0;
    // Ends every callback and drops the output and delegate. Idempotent.
    virtual void release() = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::expected<ShareableContent, Error> shareable_content() = 0;
    virtual std::unique_ptr<Stream> create_stream(const ContentFilter& filter, const StreamConfiguration& config,
                                                  std::shared_ptr<StreamDelegate> delegate) = 0;
};

// The real backend of this machine: X11 displays and the sound server's output monitor.
std::shared_ptr<Backend> system_backend();

// A backend like system_backend() that calls `connected` on the asking thread
// each time shareable_content() has its connection to the sound server ready,
// before it asks the server anything: where a test changes the server.
std::shared_ptr<Backend> system_backend_for_test(std::function<void()> connected);

}  // namespace tv::platform::screen_capture
