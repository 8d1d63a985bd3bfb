#pragma once
// A deterministic screen-capture backend for tests: content and failures are
// scripted, and the test delivers sample buffers and stop reports itself (on the
// thread it calls from, which plays the output queue).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/screen_capture/screen_capture.hpp"

namespace tv::platform::screen_capture {

class FakeStreamCore;

class FakeBackend final : public Backend {
public:
    struct Script {
        std::optional<Error> content_error;
        std::vector<Display> displays{Display{1, "fake-display", 1920, 1080}};
        std::string audio_source = "fake.monitor";
        bool fail_add_output = false;
        std::optional<Error> start_error;
        std::optional<Error> stop_error;
    };

    FakeBackend();
    explicit FakeBackend(Script script) : script_(std::move(script)) {}

    std::expected<ShareableContent, Error> shareable_content() override;
    std::unique_ptr<Stream> create_stream(const ContentFilter& filter, const StreamConfiguration& config,
                                          std::shared_ptr<StreamDelegate> delegate) override;

    void set_script(Script s);
    // The streams made so far, in order.
    std::vector<std::shared_ptr<FakeStreamCore>> streams();
    std::shared_ptr<FakeStreamCore> last_stream();
    int content_fetches() const { return fetches_.load(); }

private:
    mutable std::mutex mu_;
    Script script_;
    std::vector<std::shared_ptr<FakeStreamCore>> streams_;
    std::atomic<int> fetches_{0};
};

// The test's side of one fake stream.
class FakeStreamCore {
public:
    ContentFilter filter;
    StreamConfiguration config;

    // Runs the audio output for one buffer of `samples` when the stream is started
    // and not released. `bytes` trims or pads the buffer's byte size (default: all).
    bool deliver(const std::vector<float>& samples, std::optional<uint32_t> bytes = std::nullopt);
    bool deliver_buffers(const std::vector<std::vector<float>>& buffers);
    bool deliver_screen();
    bool deliver_without_buffer_list();
    // Reports a stop that nobody asked for, as the backend would.
    bool report_stop(std::optional<std::string> error);
    bool report_error(const std::string& description);

    bool started() const;
    bool stopped() const;
    bool released() const;
    int stop_calls() const;

private:
    friend class FakeBackend;
    friend class FakeStream;
    bool to_output(const SampleBuffer& buffer, OutputType type);
    bool to_delegate(const std::function<void(StreamDelegate&)>& report);
    mutable std::mutex mu_;   // state below
    std::mutex callback_mu_;  // held while a callback runs; release takes it
    std::shared_ptr<StreamOutput> output_;
    std::shared_ptr<StreamDelegate> delegate_;
    bool fail_add_output_ = false;
    std::optional<Error> start_error_;
    std::optional<Error> stop_error_;
    bool started_ = false;
    bool stopped_ = false;
    bool released_ = false;
    int stop_calls_ = 0;
};

}  // namespace tv::platform::screen_capture
