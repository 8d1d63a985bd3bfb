#pragma once
// Validation whose cost at the end of a recording does not grow with its
// length. Two halves:
// - A follower reads back, while the recording runs, each cluster the writer
//   has flushed, decodes it with the probe's own checks and notes in a ledger
//   what it held, with a CRC-32 of its bytes.
// - The stretched probe answers exactly what the one-pass probe (probe_file)
//   answers for the same file, but decodes the file in independent stretches,
//   split at top-level element boundaries, on several threads, and takes a
//   stretch of the ledger as decoded once its bytes prove unchanged on disk.
//   The stretches' sums are joined in file order with the checks that cross a
//   stretch boundary (monotonic timestamps, the packet cap); a stretch that
//   fails, or does not join, is decoded again in one pass from its start with
//   the state the stretches before it left, so the failure found and its text
//   are those of the one-pass probe.
#include "encoder/probe_types.hpp"
#include "platform/owned_fd.hpp"
#include "platform/thread_starter.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tv::encoder {

// What one stretch of whole top-level elements held when it was decoded.
struct VerifiedStretch {
    std::uint64_t begin = 0;  // file offsets
    std::uint64_t end = 0;
    std::uint32_t crc = 0;    // CRC-32 of the bytes [begin, end)
    std::uint64_t track = 0;  // the track number its packets were selected by
    std::uint64_t packets = 0;
    std::uint64_t decoded = 0;  // samples
    std::optional<std::int64_t> first_ts;
    std::optional<std::int64_t> last_ts;
};

// The stretches a follower verified, in file order. Shared between the
// follower's thread and the stop's probe.
class VerifiedLedger {
public:
    void add(const VerifiedStretch& stretch);
    std::vector<VerifiedStretch> snapshot() const;
    // The end of the last stretch added; 0 when none.
    std::uint64_t covered_end() const;

private:
    mutable std::mutex mutex_;
    std::vector<VerifiedStretch> stretches_;
};

// Everything before the first cluster of a recording of ours (EBML header,
// segment head, the room kept for the seek head, Info, Tracks with its 19-byte
// OpusHead) takes a few hundred bytes. A file whose first cluster lies further
// on was not laid out by our writer: it is decoded in one pass, which skips
// such a region as the one-pass probe does, instead of being split.
inline constexpr std::uint64_t kProbeMaxHeadBytes = 4096;
// A three-hour recording of ours has one cluster per second of audio, 10,800,
// and its Cues after them. The probe in stretches notes where at most this many
// top-level elements end (256 KiB); a file with more is decoded in one pass, so
// that walking it costs no more time or memory than the one-pass probe would.
inline constexpr std::size_t kProbeMaxWalkedElements = 32'768;

// How the stretched probe divides its work.
struct ProbePlan {
    unsigned threads = 0;                  // 0: one per CPU the process may run on, at most 16
    std::uint64_t stretch_bytes = 0;       // 0: the undecoded bytes spread over the threads
    std::function<void()> before_packet;   // runs before each packet's checks
    std::function<void()> before_element;  // runs before each top-level element is walked past
};

// Probes `fd` as if the file ended at `checked_len`, with the answers of
// probe_file. Reads with pread only: the file position is not used.
ProbeResult probe_in_stretches(int fd, std::uint64_t checked_len, ProbeDeadline deadline,
                               const VerifiedLedger* verified, const ProbePlan& plan = {});

// The follower's work, step by step: verifies the whole clusters that lie
// below a flushed length, in order, and adds each one to the ledger. It stops
// following for good at anything it does not expect (a failing cluster, an
// element of unknown size, one that is not a cluster): the probe at the end
// decodes whatever the ledger lacks.
class FollowCursor {
public:
    FollowCursor(int fd, std::shared_ptr<VerifiedLedger> ledger);
    ~FollowCursor();
    FollowCursor(const FollowCursor&) = delete;
    FollowCursor& operator=(const FollowCursor&) = delete;

    // Verifies what became whole below `flushed_end`; gives up the current
    // cluster as soon as `cancel` is set. False once following has stopped.
    bool advance(std::uint64_t flushed_end, const std::atomic<bool>* cancel = nullptr);

private:
    struct State;
    int fd_;
    std::shared_ptr<VerifiedLedger> ledger_;
    std::unique_ptr<State> state_;
};

// A thread, "probe-follow", that runs a FollowCursor each time the writer
// reports a flushed cluster, and sleeps otherwise.
class ArtifactFollower {
public:
    // Follows the file open at `fd` (a descriptor of its own). Null when no
    // thread could be started; the recording then goes on unfollowed.
    static std::unique_ptr<ArtifactFollower> start(platform::OwnedFd fd, std::shared_ptr<VerifiedLedger> ledger,
                                                   const platform::ThreadStarter& starter = {});
    ~ArtifactFollower();
    ArtifactFollower(const ArtifactFollower&) = delete;
    ArtifactFollower& operator=(const ArtifactFollower&) = delete;

    // The file holds whole clusters up to `end`. Called by the writer's thread.
    void flushed(std::uint64_t end);
    // Abandons the cluster in progress and joins the thread; later reports are
    // ignored. What was verified stays in the ledger.
    void stop();

private:
    ArtifactFollower(platform::OwnedFd fd, std::shared_ptr<VerifiedLedger> ledger);
    void run();

    platform::OwnedFd fd_;
    FollowCursor cursor_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t flushed_ = 0;
    bool stopping_ = false;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

}  // namespace tv::encoder
