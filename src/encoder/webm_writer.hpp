#pragma once
// Writes one recording as a WebM file with a single Opus track: set up on an
// open descriptor, receives Opus packets as timed keyframe blocks, and is
// finalised with its duration, seek information and cues.
#include "platform/owned_fd.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace tv::encoder {

// The 19-byte Opus identification header stored as the track's CodecPrivate.
std::array<std::uint8_t, 19> opus_head(std::uint8_t channels, std::uint16_t pre_skip, std::uint32_t sample_rate);

// Length of the artifact: through `retained` when given and readable, else by
// `path`. Error: "File metadata: {}".
std::expected<std::uint64_t, std::string> artifact_len(const platform::OwnedFd* retained, const std::string& path);

class WebmWriter {
public:
    // Takes ownership of `fd` (closed on every failure). The descriptor must be
    // seekable for a finished file.
    static std::expected<std::unique_ptr<WebmWriter>, std::string> from_file(int fd, std::string path,
                                                                             std::uint32_t sample_rate,
                                                                             std::uint8_t channels,
                                                                             std::uint16_t pre_skip);

    WebmWriter(const WebmWriter&) = delete;
    WebmWriter& operator=(const WebmWriter&) = delete;
    // Without finalize: the file stays as last written, without its final
    // sizes, seek information and duration; the descriptor is closed.
    ~WebmWriter();

    // Adds one packet as a keyframe block. Failure kinds: "BadParam" when the
    // block is refused, "Unknown" when the segment is no longer open.
    std::expected<void, std::string> add_frame(std::span<const std::uint8_t> packet, std::uint64_t timestamp_ns);

    // Completes the file; `duration_ms` 0 leaves the duration as set up.
    // Closes the given descriptor in every case.
    std::expected<void, std::string> finalize(std::uint64_t duration_ms);

    // Called on the writing thread with the file's length each time a whole
    // cluster has been written to the file.
    void on_cluster_flushed(std::function<void(std::uint64_t written_end)> observer);

    // The finished file's length through the retained descriptor (or the path).
    std::expected<std::uint64_t, std::string> artifact_len() const;
    // Closes the retained descriptor.
    void release_retained() { retained_.reset(); }

    std::uint64_t frames_written() const { return frames_written_; }
    std::uint64_t track_number() const { return track_number_; }
    const std::string& path() const { return path_; }

    struct Segment;

private:
    WebmWriter() = default;

    std::string path_;
    std::unique_ptr<Segment> segment_;
    platform::OwnedFd retained_;
    std::uint64_t track_number_ = 0;
    std::uint64_t frames_written_ = 0;
};

}  // namespace tv::encoder
