#include "encoder/verifier.hpp"

#include "encoder/probe_decode.hpp"
#include "platform/errno_text.hpp"
#include "platform/thread_starter.hpp"

#include <webm/status.h>

#include <sched.h>
#include <unistd.h>
#include <zlib.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <span>

namespace tv::encoder {

namespace {

using detail::DecodeCarry;
using detail::DecodeGate;
using detail::DecodeOutcome;

constexpr std::uint32_t kEbmlId = 0x1A45DFA3;
constexpr std::uint32_t kSegmentId = 0x18538067;
constexpr std::uint32_t kClusterId = 0x1F43B675;
constexpr std::uint32_t kSeekHeadId = 0x114D9B74;
constexpr std::uint32_t kInfoId = 0x1549A966;
constexpr std::uint32_t kTracksId = 0x1654AE6B;
constexpr std::uint32_t kCuesId = 0x1C53BB6B;
constexpr std::uint32_t kVoidId = 0xEC;
constexpr unsigned kMaxThreads = 16;
constexpr std::uint64_t kMinStretchBytes = std::uint64_t{64} * 1024;
constexpr std::size_t kCrcChunk = 1 << 20;
// Neighbouring checked clusters are noted as one stretch up to this size: the
// ledger stays small, and a stretch found changed at the end costs at most
// this much decoding again.
constexpr std::uint64_t kLedgerStretchBytes = 1 << 20;

std::expected<std::size_t, IoError> pread_some(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
    while (true) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(IoError{IoError::Kind::Os, platform::errno_text(errno)});
    }
}

// Reads [begin, end) whole; false on a short read or an error.
bool pread_all(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = pread_some(fd, buffer.subspan(done), offset + done);
        if (!n || *n == 0) return false;
        done += *n;
    }
    return true;
}

// The ID and size of an element, as the parser reads them.
struct ElementHead {
    std::uint32_t id = 0;
    std::uint64_t size = 0;
    bool unknown_size = false;
    std::uint64_t size_pos = 0;
    int size_width = 0;
    std::uint64_t data_start = 0;
};

// The element starting at `pos`, when its ID and size lie below `limit` and
// are well formed.
std::optional<ElementHead> read_element_head(int fd, std::uint64_t pos, std::uint64_t limit) {
    std::uint8_t b[12];
    if (pos >= limit) return std::nullopt;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof b, limit - pos));
    auto got = pread_some(fd, std::span(b, want), pos);
    if (!got || *got < 2) return std::nullopt;
    std::size_t n = *got;
    int id_len = std::countl_zero(b[0]) + 1;
    if (id_len > 4 || static_cast<std::size_t>(id_len) >= n) return std::nullopt;
    ElementHead h;
    for (int i = 0; i < id_len; ++i) h.id = (h.id << 8) | b[i];
    std::uint8_t first = b[id_len];
    int size_len = std::countl_zero(first) + 1;
    if (size_len > 8 || static_cast<std::size_t>(id_len) + static_cast<std::size_t>(size_len) > n) return std::nullopt;
    std::uint64_t value = first & (0xFFu >> size_len);
    for (int i = 1; i < size_len; ++i) value = (value << 8) | b[id_len + i];
    h.size_pos = pos + static_cast<std::uint64_t>(id_len);
    h.size_width = size_len;
    h.data_start = h.size_pos + static_cast<std::uint64_t>(size_len);
    h.unknown_size = value == (std::uint64_t{1} << (7 * size_len)) - 1;
    h.size = value;
    return h;
}

// Where the segment's parts lie: its size field, and the top-level elements
// from the first cluster on.
struct Layout {
    std::uint64_t size_pos = 0;
    int size_width = 0;
    std::optional<std::uint64_t> segment_size;  // absent: unknown size
    std::uint64_t data_start = 0;
    std::uint64_t first_cluster = 0;

    // The end of the segment's data below `limit`.
    std::uint64_t end_below(std::uint64_t limit) const {
        if (!segment_size || *segment_size > limit - data_start) return limit;
        return data_start + *segment_size;
    }
};

// The EBML header, then the segment, then the elements our writer puts before
// its first cluster (a seek head, Voids, Info, Tracks), all whole below
// `limit`, the cluster starting within kProbeMaxHeadBytes. None when the file
// is laid out otherwise (or not yet written that far).
std::optional<Layout> read_layout(int fd, std::uint64_t limit) {
    auto ebml = read_element_head(fd, 0, limit);
    if (!ebml || ebml->id != kEbmlId || ebml->unknown_size || ebml->size > limit - ebml->data_start) {
        return std::nullopt;
    }
    auto seg = read_element_head(fd, ebml->data_start + ebml->size, limit);
    if (!seg || seg->id != kSegmentId) return std::nullopt;
    Layout l;
    l.size_pos = seg->size_pos;
    l.size_width = seg->size_width;
    if (!seg->unknown_size) l.segment_size = seg->size;
    l.data_start = seg->data_start;
    std::uint64_t end = l.end_below(limit);
    std::uint64_t pos = l.data_start;
    while (true) {
        if (pos > kProbeMaxHeadBytes) return std::nullopt;
        auto h = read_element_head(fd, pos, end);
        if (!h || h->unknown_size || h->size > end - h->data_start) return std::nullopt;
        if (h->id == kClusterId) break;
        if (h->id != kSeekHeadId && h->id != kVoidId && h->id != kInfoId && h->id != kTracksId) return std::nullopt;
        pos = h->data_start + h->size;
    }
    l.first_cluster = pos;
    return l;
}

// Appends the ends of the whole, known-size elements from `pos` on that lie
// below `end` and that our writer puts there (clusters, Voids, Cues); stops at
// the first element that is not one of them. Such an element can end a segment
// of unknown size, which a stretch's segment of known size would not: it is
// left to the stretch that runs to the file's end, whose segment keeps its
// size. False when it gave up first: more than kProbeMaxWalkedElements
// elements, or the deadline passed.
bool walk_elements(int fd, std::uint64_t pos, std::uint64_t end, const DecodeGate& gate,
                   const std::function<void()>& before_element, std::vector<std::uint64_t>& bounds) {
    while (true) {
        if (before_element) before_element();
        if (gate.passed()) return false;
        auto h = read_element_head(fd, pos, end);
        if (!h || h->unknown_size || h->size > end - h->data_start) return true;
        if (h->id != kClusterId && h->id != kVoidId && h->id != kCuesId) return true;
        if (bounds.size() > kProbeMaxWalkedElements) return false;
        pos = h->data_start + h->size;
        bounds.push_back(pos);
    }
}

// The bytes before the first cluster as one stretch's parser sees them: the
// one copy all stretches share, read through a segment size of the stretch's
// own.
struct StretchHead {
    std::span<const std::uint8_t> bytes;
    std::size_t size_pos = 0;
    std::array<std::uint8_t, 8> size{};
    std::size_t size_width = 0;  // 0: the size as the file has it
};

// The head with the segment's size rewritten so that the segment holds
// exactly the header and [begin, end): the parser then sees the stretch as the
// segment's whole content. Without `end` the stretch runs to the end of the
// file and the size keeps its distance to it. None when the size field is too
// narrow for the value.
std::optional<StretchHead> head_for(const Layout& l, std::span<const std::uint8_t> head, std::uint64_t begin,
                                    std::optional<std::uint64_t> end) {
    StretchHead out{head};
    std::uint64_t value = 0;
    if (end) {
        value = (l.first_cluster - l.data_start) + (*end - begin);
    } else if (!l.segment_size) {
        return out;
    } else {
        value = *l.segment_size - (begin - l.first_cluster);
    }
    const int w = l.size_width;
    if (w < 8 && value >= (std::uint64_t{1} << (7 * w)) - 1) return std::nullopt;
    if (w == 8 && value >= (std::uint64_t{1} << 56) - 1) return std::nullopt;
    out.size_pos = static_cast<std::size_t>(l.size_pos);
    out.size_width = static_cast<std::size_t>(w);
    for (int i = w - 1; i >= 0; --i) {
        out.size[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
    out.size[0] |= static_cast<std::uint8_t>(0x80u >> (w - 1));
    return out;
}

// A stretch of the file as the parser's whole input: the header bytes (in
// memory), then [begin, end) of the file, read with pread or taken from
// `body` when the caller has them.
class StretchSource final : public detail::ProbeSource {
public:
    StretchSource(int fd, const StretchHead& head, std::uint64_t begin, std::uint64_t end,
                  std::span<const std::uint8_t> body = {})
        : fd_(fd), head_(head), begin_(begin), end_(end), body_(body) {}

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
        if (pos_ >= length()) return 0;
        std::uint64_t left = length() - pos_;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        std::size_t n = 0;
        if (pos_ < head_.bytes.size()) {
            n = std::min(want, head_.bytes.size() - static_cast<std::size_t>(pos_));
            std::memcpy(buffer.data(), head_.bytes.data() + pos_, n);
            for (std::size_t i = 0; i < head_.size_width; ++i) {
                const std::size_t at = head_.size_pos + i;
                if (at >= pos_ && at - pos_ < n) buffer[at - static_cast<std::size_t>(pos_)] = head_.size[i];
            }
        } else {
            std::uint64_t at = pos_ - head_.bytes.size();
            if (!body_.empty()) {
                n = want;
                std::memcpy(buffer.data(), body_.data() + at, n);
            } else {
                auto got = pread_some(fd_, buffer.first(want), begin_ + at);
                if (!got) return got;
                n = *got;
            }
        }
        pos_ += n;
        return n;
    }
    std::expected<std::uint64_t, IoError> seek_start(std::uint64_t offset) override {
        if (offset > length())
            return std::unexpected(IoError{IoError::Kind::UnexpectedEof, "seek beyond checked artifact"});
        pos_ = offset;
        return pos_;
    }
    std::expected<std::uint64_t, IoError> position() const override { return pos_; }
    std::uint64_t length() const override { return head_.bytes.size() + (end_ - begin_); }

private:
    int fd_;
    StretchHead head_;
    std::uint64_t begin_;
    std::uint64_t end_;
    std::span<const std::uint8_t> body_;
    std::uint64_t pos_ = 0;
};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// CRC-32 of the file's bytes [begin, end); none when they cannot be read.
std::optional<std::uint32_t> crc_of(int fd, std::uint64_t begin, std::uint64_t end) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCrcChunk, end - begin)));
    uLong crc = ::crc32(0L, Z_NULL, 0);
    for (std::uint64_t at = begin; at < end;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
        if (!pread_all(fd, std::span(buffer.data(), n), at)) return std::nullopt;
        crc = ::crc32(crc, buffer.data(), static_cast<uInt>(n));
        at += n;
    }
    return static_cast<std::uint32_t>(crc);
}

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Runs work(0 .. count-1) on up to `threads` threads, the caller's included.
void run_parallel(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    auto drain = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                work(i);
            } catch (const std::exception&) {
                // The task's result stays unset, which its user takes as not checked.
            }
        }
    };
    std::vector<std::thread> helpers;
    std::size_t wanted = std::min<std::size_t>(threads, count);
    if (wanted > 1) helpers.reserve(wanted - 1);  // no allocation once a helper runs
    for (std::size_t t = 1; t < wanted; ++t) {
        auto helper = platform::start_named_thread("probe-decode", [&] { drain(); });
        if (!helper) break;  // fewer helpers; the caller's thread still takes every task left
        helpers.push_back(std::move(*helper));
    }
    drain();
    for (auto& h : helpers) h.join();
}

// Decodes one stretch; a failure of the decoding itself (memory) is a failed
// outcome, so that the one-pass decoding answers for it.
DecodeOutcome decode_stretch(detail::ProbeSource& source, const DecodeGate& gate, const DecodeCarry& carry) {
    try {
        return detail::decode_packets(source, gate, carry);
    } catch (const std::bad_alloc&) {
        DecodeOutcome o;
        o.failure = ProbeFailure::parser("out of memory");
        return o;
    } catch (const std::exception& e) {
        DecodeOutcome o;
        o.failure = ProbeFailure::parser(e.what());
        return o;
    }
}

// One stretch of the stretched probe.
struct Stretch {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;  // the file's end when `to_end`
    bool to_end = false;
    const VerifiedStretch* known = nullptr;  // unchanged on disk: not decoded
    DecodeOutcome outcome;
    bool skipped = false;
};

// Splits the elements bounds[from..to] into stretches of about `target`
// bytes; the last one runs to the file's end when `to_end`.
void split_run(const std::vector<std::uint64_t>& bounds, std::size_t from, std::size_t to, bool to_end,
               std::uint64_t target, std::uint64_t file_end, std::vector<Stretch>& out) {
    std::size_t start = from;
    for (std::size_t i = from + 1; i <= to; ++i) {
        if (bounds[i] - bounds[start] >= target && (i < to || to_end)) {
            out.push_back(Stretch{bounds[start], bounds[i]});
            start = i;
        }
    }
    if (to_end) {
        out.push_back(Stretch{bounds[start], file_end, true});
    } else if (start < to) {
        out.push_back(Stretch{bounds[start], bounds[to]});
    }
}

ProbeResult stretched(int fd, std::uint64_t len, const DecodeGate& gate, const VerifiedLedger* verified,
                      const ProbePlan& plan) {
    auto one_pass_from = [&](const StretchHead& head, std::uint64_t begin, const DecodeCarry& carry) {
        StretchSource source(fd, head, begin, len);
        return detail::probe_verdict(detail::decode_packets(source, gate, carry), len);
    };
    const StretchHead no_head;
    auto layout = read_layout(fd, len);
    if (!layout) return one_pass_from(no_head, 0, {});
    const Layout& l = *layout;

    std::vector<std::uint8_t> head(static_cast<std::size_t>(l.first_cluster));
    if (!pread_all(fd, head, 0)) return one_pass_from(no_head, 0, {});
    auto header_only = head_for(l, head, l.first_cluster, l.first_cluster);
    if (!header_only) return one_pass_from(no_head, 0, {});
    // The header alone: its failures are the one-pass probe's first ones.
    DecodeOutcome header;
    {
        StretchSource source(fd, *header_only, l.first_cluster, l.first_cluster);
        header = decode_stretch(source, gate, {});
    }
    if (!header.clean()) return one_pass_from(no_head, 0, {});

    std::vector<std::uint64_t> bounds{l.first_cluster};
    if (!walk_elements(fd, l.first_cluster, l.end_below(len), gate, plan.before_element, bounds)) {
        return one_pass_from(no_head, 0, {});
    }
    // The index of a bound (the bounds rise strictly), or none.
    auto bound_index = [&](std::uint64_t offset) -> std::optional<std::size_t> {
        auto it = std::lower_bound(bounds.begin(), bounds.end(), offset);
        if (it == bounds.end() || *it != offset) return std::nullopt;
        return static_cast<std::size_t>(it - bounds.begin());
    };

    const unsigned threads = std::clamp(plan.threads != 0 ? plan.threads : usable_cpus(), 1u, kMaxThreads);

    // Stretches of the ledger that start and end on this file's element
    // bounds, for the selected track, and whose bytes are unchanged.
    std::vector<VerifiedStretch> noted;
    if (verified != nullptr) {
        for (auto& s : verified->snapshot()) {
            if (s.track == header.track && s.begin < s.end && bound_index(s.begin) && bound_index(s.end)) {
                noted.push_back(s);
            }
        }
    }
    std::vector<char> unchanged(noted.size(), 0);
    run_parallel(noted.size(), threads, [&](std::size_t i) {
        if (gate.passed()) return;
        auto crc = crc_of(fd, noted[i].begin, noted[i].end);
        unchanged[i] = crc && *crc == noted[i].crc;
    });
    std::map<std::uint64_t, const VerifiedStretch*> known;
    for (std::size_t i = 0; i < noted.size(); ++i) {
        if (unchanged[i]) known.emplace(noted[i].begin, &noted[i]);
    }

    // The stretches in file order: the known ones as they are, the rest cut
    // into pieces for the threads; the last piece runs to the file's end.
    std::uint64_t known_bytes = 0;
    for (auto& [begin, s] : known) known_bytes += s->end - s->begin;
    std::uint64_t target = plan.stretch_bytes;
    if (target == 0) {
        std::uint64_t undecoded = len > known_bytes ? len - known_bytes : 0;
        target = std::max<std::uint64_t>(kMinStretchBytes, undecoded / (threads * 4ULL) + 1);
    }
    std::vector<Stretch> stretches;
    const std::size_t last = bounds.size() - 1;
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < last;) {
        auto k = known.find(bounds[i]);
        if (k == known.end()) {
            ++i;
            continue;
        }
        if (run_start < i) split_run(bounds, run_start, i, false, target, len, stretches);
        Stretch s{bounds[i], k->second->end};
        s.known = k->second;
        stretches.push_back(s);
        i = *bound_index(k->second->end);
        run_start = i;
    }
    split_run(bounds, run_start, last, true, target, len, stretches);

    std::atomic<std::size_t> first_failed{SIZE_MAX};
    run_parallel(stretches.size(), threads, [&](std::size_t i) {
        Stretch& s = stretches[i];
        if (s.known) return;
        if (i > first_failed.load()) {
            s.skipped = true;
            return;
        }
        auto stretch_head = head_for(l, head, s.begin, s.to_end ? std::nullopt : std::optional(s.end));
        if (stretch_head) {
            StretchSource source(fd, *stretch_head, s.begin, s.end);
            s.outcome = decode_stretch(source, gate, {});
        }
        if (!s.outcome.clean()) {
            std::size_t seen = first_failed.load();
            while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
            }
        }
    });

    // Joined in file order.
    DecodeCarry carry;
    for (const Stretch& s : stretches) {
        std::uint64_t packets = s.known ? s.known->packets : s.outcome.packets;
        std::uint64_t decoded = s.known ? s.known->decoded : s.outcome.decoded;
        const auto& first = s.known ? s.known->first_ts : s.outcome.first_ts;
        const auto& last_ts = s.known ? s.known->last_ts : s.outcome.last_ts;
        bool joins = (s.known || (!s.skipped && s.outcome.clean() && s.outcome.track == header.track)) &&
                     !(carry.previous_ts && first && *first < *carry.previous_ts) &&
                     packets <= kProbeMaxPackets - std::min(carry.packets, kProbeMaxPackets);
        if (!joins) {
            auto from_here = head_for(l, head, s.begin, std::nullopt);
            if (!from_here) return one_pass_from(no_head, 0, {});
            return one_pass_from(*from_here, s.begin, carry);
        }
        carry.packets += packets;
        carry.decoded = sat_add(carry.decoded, decoded);
        if (last_ts) carry.previous_ts = last_ts;
    }
    DecodeOutcome whole;
    whole.status = webm::Status::kOkCompleted;
    whole.packets = carry.packets;
    whole.decoded = carry.decoded;
    return detail::probe_verdict(whole, len);
}

}  // namespace

// ---- the ledger ----------------------------------------------------------

void VerifiedLedger::add(const VerifiedStretch& stretch) {
    std::lock_guard lock(mutex_);
    if (!stretches_.empty()) {
        VerifiedStretch& last = stretches_.back();
        const bool joins = last.end == stretch.begin && last.track == stretch.track &&
                           !(last.last_ts && stretch.first_ts && *stretch.first_ts < *last.last_ts);
        if (joins && stretch.end - last.begin <= kLedgerStretchBytes) {
            last.crc = static_cast<std::uint32_t>(
                ::crc32_combine(last.crc, stretch.crc, static_cast<z_off_t>(stretch.end - stretch.begin)));
            last.end = stretch.end;
            last.packets += stretch.packets;
            last.decoded = sat_add(last.decoded, stretch.decoded);
            if (!last.first_ts) last.first_ts = stretch.first_ts;
            if (stretch.last_ts) last.last_ts = stretch.last_ts;
            return;
        }
    }
    stretches_.push_back(stretch);
}

std::vector<VerifiedStretch> VerifiedLedger::snapshot() const {
    std::lock_guard lock(mutex_);
    return stretches_;
}

std::uint64_t VerifiedLedger::covered_end() const {
    std::lock_guard lock(mutex_);
    return stretches_.empty() ? 0 : stretches_.back().end;
}

// ---- the stretched probe -------------------------------------------------

ProbeResult probe_in_stretches(int fd, std::uint64_t checked_len, ProbeDeadline deadline,
                               const VerifiedLedger* verified, const ProbePlan& plan) {
    try {
        DecodeGate gate{deadline, nullptr, plan.before_packet};
        return stretched(fd, checked_len, gate, verified, plan);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ProbeFailure::parser("out of memory"));
    } catch (const std::exception& e) {
        return std::unexpected(ProbeFailure::parser(e.what()));
    }
}

// ---- the follower --------------------------------------------------------

struct FollowCursor::State {
    std::optional<Layout> layout;
    std::vector<std::uint8_t> head;
    std::uint64_t pos = 0;
    bool stopped = false;
    std::vector<std::uint8_t> body;
};

FollowCursor::FollowCursor(int fd, std::shared_ptr<VerifiedLedger> ledger)
    : fd_(fd), ledger_(std::move(ledger)), state_(std::make_unique<State>()) {}

FollowCursor::~FollowCursor() = default;

bool FollowCursor::advance(std::uint64_t flushed_end, const std::atomic<bool>* cancel) {
    State& st = *state_;
    if (st.stopped) return false;
    auto cancelled = [&] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
    try {
        if (!st.layout) {
            st.layout = read_layout(fd_, flushed_end);
            if (!st.layout) return true;  // the first cluster is not whole yet
            st.head.resize(static_cast<std::size_t>(st.layout->first_cluster));
            if (!pread_all(fd_, st.head, 0)) {
                st.stopped = true;
                return false;
            }
            st.pos = st.layout->first_cluster;
        }
        const Layout& l = *st.layout;
        const std::uint64_t end_limit = l.end_below(flushed_end);
        const DecodeGate gate{ProbeDeadline::max(), cancel, {}};
        while (!cancelled()) {
            auto h = read_element_head(fd_, st.pos, end_limit);
            if (!h) return true;
            if (h->id != kClusterId || h->unknown_size) {
                st.stopped = true;
                return false;
            }
            if (h->size > end_limit - h->data_start) return true;
            const std::uint64_t end = h->data_start + h->size;
            auto stretch_head = head_for(l, st.head, st.pos, end);
            st.body.resize(static_cast<std::size_t>(end - st.pos));
            if (!stretch_head || !pread_all(fd_, st.body, st.pos)) {
                st.stopped = true;
                return false;
            }
            // Decoded from the very bytes the CRC covers.
            StretchSource source(fd_, *stretch_head, st.pos, end, st.body);
            DecodeOutcome o = decode_stretch(source, gate, {});
            if (cancelled()) return true;
            if (!o.clean()) {
                st.stopped = true;
                return false;
            }
            VerifiedStretch v{st.pos,
                              end,
                              static_cast<std::uint32_t>(
                                  ::crc32(::crc32(0L, Z_NULL, 0), st.body.data(), static_cast<uInt>(st.body.size()))),
                              o.track,
                              o.packets,
                              o.decoded,
                              o.first_ts,
                              o.last_ts};
            ledger_->add(v);
            st.pos = end;
        }
        return true;
    } catch (const std::exception&) {
        st.stopped = true;
        return false;
    }
}

ArtifactFollower::ArtifactFollower(platform::OwnedFd fd, std::shared_ptr<VerifiedLedger> ledger)
    : fd_(std::move(fd)), cursor_(fd_.get(), std::move(ledger)) {}

std::unique_ptr<ArtifactFollower> ArtifactFollower::start(platform::OwnedFd fd, std::shared_ptr<VerifiedLedger> ledger,
                                                          const platform::ThreadStarter& starter) {
    if (!fd.valid() || !ledger) return nullptr;
    std::unique_ptr<ArtifactFollower> f(new ArtifactFollower(std::move(fd), std::move(ledger)));
    auto started = platform::start_named_thread(
        "probe-follow", [p = f.get()] { p->run(); }, starter);
    if (!started) return nullptr;
    f->thread_ = std::move(*started);
    return f;
}

ArtifactFollower::~ArtifactFollower() { stop(); }

void ArtifactFollower::flushed(std::uint64_t end) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || end <= flushed_) return;
        flushed_ = end;
    }
    wake_.notify_one();
}

void ArtifactFollower::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cancel_.store(true, std::memory_order_relaxed);
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void ArtifactFollower::run() {
    std::uint64_t done = 0;
    while (true) {
        std::uint64_t end = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || flushed_ > done; });
            if (stopping_) return;
            end = flushed_;
        }
        if (!cursor_.advance(end, &cancel_)) return;
        done = end;
    }
}

}  // namespace tv::encoder
