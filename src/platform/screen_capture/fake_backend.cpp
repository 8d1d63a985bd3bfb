/*
 * Plays a capture stream without any real screen or sound: a script decides what succeeds, and
 * each stream's state sits in a core shared between the stream object and the test. The code under
 * test drives the stream, while the test pushes buffers and stop reports through the core, which
 * run the output or delegate right on the calling thread. Two locks guard a core: one is held for
 * the length of a callback, the other only while state is read or changed. Where both are needed,
 * the callback lock comes first.
 */
#include "platform/screen_capture/fake_backend.hpp"

#include <cstring>

namespace tv::platform::screen_capture {

namespace {

class FakeSampleBuffer final : public SampleBuffer {
public:
    explicit FakeSampleBuffer(std::optional<std::vector<AudioBuffer>> list) : list_(std::move(list)) {}
    std::optional<std::span<const AudioBuffer>> audio_buffer_list() const override {
        // No list at all and a list with no entries stay distinct: the first gives nullopt, the
        // second an empty span. The span points into this object, so it must not outlive it.
        if (!list_) return std::nullopt;
        return std::span<const AudioBuffer>(*list_);
    }

private:
    std::optional<std::vector<AudioBuffer>> list_;
};

}  // namespace

class FakeStream final : public Stream {
public:
    explicit FakeStream(std::shared_ptr<FakeStreamCore> core) : core_(std::move(core)) {}
    ~FakeStream() override { release(); }

    std::expected<void, Error> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type) override {
        std::lock_guard lk(core_->mu_);
        if (core_->fail_add_output_ || type != OutputType::Audio)
            return std::unexpected(Error{"the output could not be added"});
        // A second audio output replaces the first.
        core_->output_ = std::move(output);
        return {};
    }
    std::expected<void, Error> start_capture() override {
        std::lock_guard lk(core_->mu_);
        // A scripted failure leaves the stream unstarted, so buffers delivered afterwards are
        // turned away.
        if (core_->start_error_) return std::unexpected(*core_->start_error_);
        core_->started_ = true;
        return {};
    }
    std::expected<void, Error> stop_capture() override {
        std::lock_guard lk(core_->mu_);
        // Counted before the scripted failure is looked at, so refused stops count too. A refused
        // stop also leaves started_ as it was, and buffers keep flowing.
        ++core_->stop_calls_;
        if (core_->stop_error_) return std::unexpected(*core_->stop_error_);
        core_->started_ = false;
        core_->stopped_ = true;
        return {};
    }
    void release() override {
        std::shared_ptr<StreamOutput> out;
        std::shared_ptr<StreamDelegate> del;
        {
            // Not to be reached from inside an output or delegate callback: that thread already
            // holds this non-recursive lock.
            std::lock_guard cb(core_->callback_mu_);  // waits for a running callback
            std::lock_guard lk(core_->mu_);
            // Makes the destructor harmless after an explicit release.
            if (core_->released_) return;
            core_->released_ = true;
            core_->started_ = false;
            out = std::move(core_->output_);
            del = std::move(core_->delegate_);
        }
        // Dropped outside the locks: their destructors may take locks of their own.
    }

private:
    std::shared_ptr<FakeStreamCore> core_;
};

FakeBackend::FakeBackend() = default;

std::expected<ShareableContent, Error> FakeBackend::shareable_content() {
    // Failed fetches count as well.
    ++fetches_;
    std::lock_guard lk(mu_);
    if (script_.content_error) return std::unexpected(*script_.content_error);
    return ShareableContent{script_.displays, script_.audio_source};
}

std::unique_ptr<Stream> FakeBackend::create_stream(const ContentFilter& filter, const StreamConfiguration& config,
                                                   std::shared_ptr<StreamDelegate> delegate) {
    auto core = std::make_shared<FakeStreamCore>();
    core->filter = filter;
    core->config = config;
    core->delegate_ = std::move(delegate);
    {
        // The failures are copied into the core here, so a later set_script() changes only streams
        // made after it. Content, by contrast, is read from the script at every fetch.
        std::lock_guard lk(mu_);
        core->fail_add_output_ = script_.fail_add_output;
        core->start_error_ = script_.start_error;
        core->stop_error_ = script_.stop_error;
        // The list shares ownership, so a test can still query a core after its stream is
        // destroyed.
        streams_.push_back(core);
    }
    return std::make_unique<FakeStream>(core);
}

void FakeBackend::set_script(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
}

std::vector<std::shared_ptr<FakeStreamCore>> FakeBackend::streams() {
    std::lock_guard lk(mu_);
    return streams_;
}

std::shared_ptr<FakeStreamCore> FakeBackend::last_stream() {
    std::lock_guard lk(mu_);
    return streams_.empty() ? nullptr : streams_.back();
}

// The capture thread's side: a buffer reaches the output only while the stream is
// started and not released, one callback at a time.
bool FakeStreamCore::to_output(const SampleBuffer& buffer, OutputType type) {
    std::lock_guard cb(callback_mu_);
    std::shared_ptr<StreamOutput> out;
    {
        std::lock_guard lk(mu_);
        if (!started_ || released_ || !output_) return false;
        // The copy lets mu_ go before the callback runs, so the output may call stop_capture() or
        // started() from inside it without locking itself out.
        out = output_;
    }
    out->did_output_sample_buffer(buffer, type);
    return true;
}

// A stop report reaches the delegate until the stream is released, and ends the
// capture.
bool FakeStreamCore::to_delegate(const std::function<void(StreamDelegate&)>& report) {
    std::lock_guard cb(callback_mu_);
    std::shared_ptr<StreamDelegate> del;
    {
        std::lock_guard lk(mu_);
        if (released_ || !delegate_) return false;
        del = delegate_;
        // Cleared before the report, so the delegate already sees a stream that is not started.
        // stopped_ stays untouched: it records only a successful stop_capture().
        started_ = false;
    }
    report(*del);
    return true;
}

// The buffer points at the caller's samples without copying, which holds because the output runs
// before this returns. 480 samples give 1920 bytes unless `bytes` says otherwise; that changes the
// stated size, not the data.
bool FakeStreamCore::deliver(const std::vector<float>& samples, std::optional<uint32_t> bytes) {
    std::vector<AudioBuffer> list{
        AudioBuffer{samples.data(), bytes.value_or(static_cast<uint32_t>(samples.size() * sizeof(float))), 1}};
    return to_output(FakeSampleBuffer(std::move(list)), OutputType::Audio);
}

bool FakeStreamCore::deliver_buffers(const std::vector<std::vector<float>>& buffers) {
    std::vector<AudioBuffer> list;
    list.reserve(buffers.size());
    // An empty inner vector becomes a null pointer with size 0, and still takes its place in the
    // list.
    for (const auto& b : buffers)
        list.push_back(AudioBuffer{b.empty() ? nullptr : b.data(), static_cast<uint32_t>(b.size() * sizeof(float)), 1});
    return to_output(FakeSampleBuffer(std::move(list)), OutputType::Audio);
}

bool FakeStreamCore::deliver_screen() {
    static const float frame[4] = {1, 1, 1, 1};
    // Goes to the output registered for audio, since to_output() passes the type on without
    // checking it.
    return to_output(FakeSampleBuffer(std::vector<AudioBuffer>{AudioBuffer{frame, sizeof frame, 1}}),
                     OutputType::Screen);
}

bool FakeStreamCore::deliver_without_buffer_list() {
    return to_output(FakeSampleBuffer(std::nullopt), OutputType::Audio);
}

bool FakeStreamCore::report_stop(std::optional<std::string> error) {
    // Moving out of the captured error is fine because to_delegate() runs the report at most once,
    // before it returns.
    return to_delegate([&](StreamDelegate& d) { d.stream_did_stop(std::move(error)); });
}

bool FakeStreamCore::report_error(const std::string& description) {
    return to_delegate([&](StreamDelegate& d) { d.did_stop_with_error(Error{description}); });
}

bool FakeStreamCore::started() const {
    std::lock_guard lk(mu_);
    return started_;
}
bool FakeStreamCore::stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
}
bool FakeStreamCore::released() const {
    std::lock_guard lk(mu_);
    return released_;
}
int FakeStreamCore::stop_calls() const {
    std::lock_guard lk(mu_);
    return stop_calls_;
}

}  // namespace tv::platform::screen_capture
