#pragma once
// Reads a finished recording back, within the length checked at the start,
// and decodes every packet of its Opus track against the recording contract:
// WebM, one 48 kHz mono Opus track with a valid OpusHead, bounded packets,
// monotonic timestamps, at most three hours.
#include "encoder/probe_types.hpp"

#include <cstdint>
#include <expected>
#include <span>

namespace tv::encoder {

class VerifiedLedger;

// Probes the open artifact `fd` (the caller keeps it). Works on a duplicate
// that shares the file position, which it moves to the start. Stretches of
// the file that `verified` holds, and that are unchanged on disk, are taken as
// decoded; the rest is decoded in stretches on several threads (verifier.hpp).
ProbeResult probe_webm_opus_handle(int fd, ProbeDeadline deadline, const VerifiedLedger* verified = nullptr);

// Probes `fd` as if the file ended at `checked_len`, from its current
// position, in one pass on the calling thread.
ProbeResult probe_file(int fd, std::uint64_t checked_len, ProbeDeadline deadline);

// Checks a CodecPrivate OpusHead: signature, pre-skip bound, version 1, mono,
// mapping family 0.
std::expected<void, ProbeFailure> validate_opus_head(std::span<const std::uint8_t> bytes);

// A reader over a file that behaves as if the file ended at the checked
// length. Reads and seeks act on the descriptor's (shared) file position.
class BoundedFile {
public:
    BoundedFile(int fd, std::uint64_t checked_len) : fd_(fd), checked_len_(checked_len) {}

    // At most `buffer.size()` bytes, never past the checked length; 0 at the end.
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer);
    // Fills the whole buffer, or fails with "failed to fill whole buffer".
    std::expected<void, IoError> read_exact(std::span<std::uint8_t> buffer);
    std::expected<std::uint64_t, IoError> seek_start(std::uint64_t offset);
    std::expected<std::uint64_t, IoError> seek_end(std::int64_t offset);
    std::expected<std::uint64_t, IoError> seek_current(std::int64_t offset);
    std::expected<std::uint64_t, IoError> position() const;
    std::uint64_t length() const { return checked_len_; }
    bool seekable() const { return true; }

private:
    std::expected<std::uint64_t, IoError> seek_to(__int128 target);
    int fd_;
    std::uint64_t checked_len_;
};

}  // namespace tv::encoder
