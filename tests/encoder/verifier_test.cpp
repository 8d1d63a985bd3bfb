#include "encoder/verifier.hpp"

#include "encoder/pipeline.hpp"
#include "encoder/probe.hpp"
#include "support.hpp"
#include "support/address_space_cap.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace tv::encoder {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr EncoderConfig kConfig{960, 48000, 64000, 1};

ProbeDeadline later() { return Clock::now() + std::chrono::seconds(60); }

// Speech-like test signal: a wandering tone under noise, so that every packet
// differs from every other.
std::vector<float> signal(std::size_t n, std::size_t offset) {
    std::vector<float> s(n);
    std::uint32_t x = 0x9E3779B9u ^ static_cast<std::uint32_t>(offset);
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        float t = static_cast<float>(offset + i) / 48000.0f;
        float noise = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
        s[i] = 0.3f * std::sin(t * (900.0f + 300.0f * std::sin(t * 1.7f))) + 0.1f * noise;
    }
    return s;
}

// Records `seconds` of the signal with the product's pipeline.
struct Recorded {
    StopResult stop;
    std::shared_ptr<ArtifactHandle> handle;
};

std::uint64_t packets_noted(const VerifiedLedger& ledger) {
    std::uint64_t n = 0;
    for (const auto& s : ledger.snapshot()) n += s.packets;
    return n;
}

Recorded record(const std::filesystem::path& path, int seconds, Following following,
                std::uint64_t wait_for_packets = 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    auto p = EncoderPipeline::new_with_file(kConfig, fd, path.string(), following);
    EXPECT_TRUE(p) << p.error();
    Recorded r;
    r.handle = p->artifact_handle();
    auto sender = p->clone_sender();
    for (int s = 0; s < seconds; ++s) {
        sender->send(PcmMessage{PcmMessage::Samples{signal(48000, static_cast<std::size_t>(s) * 48000)}});
    }
    // The follower works on its own thread; wait (as long as it takes) until
    // it has checked the clusters the test relies on.
    while (r.handle->verified && packets_noted(*r.handle->verified) < wait_for_packets) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.stop = std::move(*p).finish();
    EXPECT_FALSE(r.stop.error) << *r.stop.error;
    return r;
}

Bytes read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The bytes of a fresh unfollowed recording of `seconds`.
Bytes recording_of(int seconds) {
    tv::test::TempDir dir("enc-verify-rec");
    record(dir / "good.webm", seconds, Following::Off);
    return read_all(dir / "good.webm");
}

// The offsets where clusters start.
std::vector<std::size_t> cluster_starts(const Bytes& b) {
    const std::uint8_t id[] = {0x1F, 0x43, 0xB6, 0x75};
    std::vector<std::size_t> out;
    for (auto it = b.begin(); (it = std::search(it, b.end(), std::begin(id), std::end(id))) != b.end(); ++it) {
        out.push_back(static_cast<std::size_t>(it - b.begin()));
    }
    return out;
}

// The size of the element whose size field is at `at`, and the field's length.
std::pair<std::uint64_t, std::size_t> element_size(const Bytes& b, std::size_t at) {
    int len = std::countl_zero(b[at]) + 1;
    std::uint64_t v = b[at] & (0xFFu >> len);
    for (int i = 1; i < len; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return {v, static_cast<std::size_t>(len)};
}

// The offset of the first SimpleBlock's packet in the cluster at `cluster`
// (whose children have one-byte IDs).
std::size_t first_packet_in(const Bytes& b, std::size_t cluster) {
    std::size_t at = cluster + 4 + element_size(b, cluster + 4).second;
    while (b[at] != 0xA3) {
        auto [size, len] = element_size(b, at + 1);
        at += 1 + len + size;
    }
    return at + 1 + element_size(b, at + 1).second + 4;  // track, timecode, flags
}

// An undecodable packet (code 3 with no frames) in place of the first one of
// the cluster, without changing any length.
Bytes with_bad_packet(Bytes b, std::size_t cluster) {
    std::size_t p = first_packet_in(b, cluster);
    b[p] |= 0x03;
    b[p + 1] = 0x00;
    return b;
}

// The cluster's timecode set to 0: its blocks run backwards from the ones
// before.
Bytes with_zero_timecode(Bytes b, std::size_t cluster) {
    std::size_t at = cluster + 4;
    at += static_cast<std::size_t>(std::countl_zero(b[at]) + 1);
    EXPECT_EQ(b[at], 0xE7);
    int len = b[at + 1] & 0x7F;
    for (int i = 0; i < len; ++i) b[at + 2 + static_cast<std::size_t>(i)] = 0;
    return b;
}

// A Void element of `total` bytes in all: its ID, an 8-byte size and zeros.
Bytes void_of(std::uint64_t total) {
    Bytes v{0xEC, 0x01};
    for (int i = 6; i >= 0; --i) v.push_back(static_cast<std::uint8_t>((total - 9) >> (8 * i)));
    v.resize(static_cast<std::size_t>(total), 0);
    return v;
}

// `n` empty Void elements.
Bytes empty_voids(std::size_t n) {
    Bytes v;
    for (std::size_t i = 0; i < n; ++i) v.insert(v.end(), {0xEC, 0x80});
    return v;
}

// The segment's 8-byte size grown by `by`, as when elements are put into it.
void grow_segment(Bytes& b, std::uint64_t by) {
    const std::uint8_t id[] = {0x18, 0x53, 0x80, 0x67};
    std::size_t at =
        static_cast<std::size_t>(std::search(b.begin(), b.end(), std::begin(id), std::end(id)) - b.begin()) + 4;
    auto [size, len] = element_size(b, at);
    ASSERT_EQ(len, 8u);
    size += by;
    for (std::size_t i = 1; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(size >> (8 * (7 - i)));
}

// `insert` placed at `at`, inside the segment.
Bytes with_inserted(Bytes b, std::size_t at, const Bytes& insert) {
    grow_segment(b, insert.size());
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
    return b;
}

// The segment's size made unknown, as while recording, and a sampling rate
// (an element of a track's) put at `at`: the parser ends a segment of unknown
// size at an element that cannot be its child, and skips what follows.
Bytes with_ended_segment(Bytes b, std::size_t at) {
    const std::uint8_t id[] = {0x18, 0x53, 0x80, 0x67};
    auto size_at = std::search(b.begin(), b.end(), std::begin(id), std::end(id)) + 4;
    std::fill(size_at + 1, size_at + 8, 0xFF);
    const Bytes rate{0xB5, 0x88, 0x40, 0xE7, 0x70, 0, 0, 0, 0, 0};
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), rate.begin(), rate.end());
    return b;
}

struct Answer {
    bool valid = false;
    std::string kind;
    std::string message;
    std::uint64_t packets = 0;
    std::uint64_t file_len = 0;
    double duration = 0;
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
    if (a.valid) return os << "valid " << a.packets << " packets, " << a.duration << " s, " << a.file_len << " bytes";
    return os << a.kind << " \"" << a.message << "\"";
}

Answer answer_of(const ProbeResult& r) {
    if (r) return {true, "", "", r->packets, r->file_len, r->duration_secs};
    return {false, std::string(probe_failure_kind_name(r.error().kind)), r.error().message};
}

class Files : public test::ScratchFiles {
public:
    Files() : ScratchFiles("enc-verify") {}
};

// What a follower notes going through `bytes` as the writer left them.
std::shared_ptr<VerifiedLedger> followed(Files& files, const Bytes& bytes) {
    auto ledger = std::make_shared<VerifiedLedger>();
    int fd = files.write(bytes);
    FollowCursor cursor(fd, ledger);
    cursor.advance(bytes.size());
    return ledger;
}

// The one-pass probe's answer, and the stretched probe's under several
// plans, unfollowed and with the ledgers given.
void expect_same_answers(Files& files, const Bytes& file, const std::vector<std::shared_ptr<VerifiedLedger>>& ledgers) {
    int fd = files.write(file);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    const Answer one_pass = answer_of(probe_file(fd, file.size(), later()));
    const ProbePlan plans[] = {{1, 0, {}}, {4, 1, {}}, {3, 5000, {}}, {}};
    for (const auto& plan : plans) {
        SCOPED_TRACE(testing::Message() << plan.threads << " threads, stretches of " << plan.stretch_bytes);
        EXPECT_EQ(answer_of(probe_in_stretches(fd, file.size(), later(), nullptr, plan)), one_pass);
        for (const auto& ledger : ledgers) {
            EXPECT_EQ(answer_of(probe_in_stretches(fd, file.size(), later(), ledger.get(), plan)), one_pass);
        }
    }
    EXPECT_EQ(answer_of(probe_webm_opus_handle(fd, later())), one_pass);
}

TEST(Verifier, GivesTheOnePassAnswersForGoodDamagedAndTruncatedFiles) {
    Files files;
    const Bytes good = recording_of(6);
    const auto clusters = cluster_starts(good);
    ASSERT_GE(clusters.size(), 5u);
    const auto pristine = followed(files, good);
    ASSERT_GT(pristine->covered_end(), clusters.back());

    struct Case {
        std::string name;
        Bytes file;
    };
    std::vector<Case> cases = {
        {"good", good},
        {"bad packet in the first cluster", with_bad_packet(good, clusters[0])},
        {"bad packet in a middle cluster", with_bad_packet(good, clusters[3])},
        {"timestamps back at a cluster boundary", with_zero_timecode(good, clusters[2])},
        {"cut inside the header", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(clusters[0]) - 7)},
        {"cut at a cluster boundary", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(clusters[3]))},
        {"cut inside a cluster", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(clusters[3]) + 900)},
        {"cut inside the cues", Bytes(good.begin(), good.end() - 5)},
        {"segment of unknown size ended before its first cluster", with_ended_segment(good, clusters[0])},
        {"segment of unknown size ended after its second cluster", with_ended_segment(good, clusters[2])},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unfollowed; followed over the very file; followed over the good file
        // that was changed after being checked.
        expect_same_answers(files, c.file, {followed(files, c.file), pristine});
    }
}

TEST(Verifier, AFollowedRecordingLeavesOnlyItsTailToDecodeAndAChangedClusterIsDecodedAgain) {
    tv::test::TempDir dir("enc-verify-rec");
    auto path = dir / "followed.webm";
    // Five one-second clusters; the last is written only when the file is
    // finalised, after the follower has stopped.
    auto rec = record(path, 5, Following::On, 200);
    ASSERT_TRUE(rec.handle->verified);
    const std::uint64_t noted = packets_noted(*rec.handle->verified);

    std::lock_guard lock(rec.handle->mutex);
    int fd = rec.handle->fd.get();
    std::atomic<std::uint64_t> decoded_at_stop{0};
    ProbePlan counting{0, 0, [&] { ++decoded_at_stop; }};
    auto report = probe_in_stretches(fd, rec.stop.bytes, later(), rec.handle->verified.get(), counting);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->packets, 250u);
    EXPECT_EQ(report->file_len, rec.stop.bytes);
    EXPECT_EQ(decoded_at_stop.load(), report->packets - noted);
    EXPECT_LE(decoded_at_stop.load(), 50u);
    EXPECT_EQ(answer_of(probe_webm_opus_handle(fd, later(), rec.handle->verified.get())), answer_of(report));

    // The first packet of the second cluster, checked while recording, changed
    // on disk.
    Bytes bytes = read_all(path);
    const auto clusters = cluster_starts(bytes);
    std::size_t at = first_packet_in(bytes, clusters.at(1));
    ASSERT_LT(at, rec.handle->verified->covered_end());
    Bytes bad = with_bad_packet(bytes, clusters[1]);
    ASSERT_EQ(::pwrite(fd, bad.data() + at, 2, static_cast<off_t>(at)), 2);
    auto after = probe_webm_opus_handle(fd, later(), rec.handle->verified.get());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, ProbeFailure::Kind::Malformed);
    EXPECT_EQ(after.error().message, "Opus decode failed: corrupted stream");
}

TEST(Verifier, TheDeadlineStillEndsASlowProbe) {
    Files files;
    const Bytes good = recording_of(4);
    int fd = files.write(good);
    // A follower that fell one cluster behind.
    auto behind = std::make_shared<VerifiedLedger>();
    FollowCursor cursor(fd, behind);
    cursor.advance(cluster_starts(good).back());
    ASSERT_GT(behind->covered_end(), 0u);
    // Every packet waits until the deadline has passed.
    const ProbeDeadline deadline = Clock::now() + std::chrono::milliseconds(50);
    ProbePlan slow{4, 1, [deadline] { std::this_thread::sleep_until(deadline); }};
    for (const VerifiedLedger* ledger :
         {static_cast<const VerifiedLedger*>(nullptr), static_cast<const VerifiedLedger*>(behind.get())}) {
        auto r = probe_in_stretches(fd, good.size(), deadline, ledger, slow);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProbeFailure::Kind::Parser);
        EXPECT_EQ(r.error().message, "probe deadline expired while decoding");
    }
}

TEST(Verifier, AHeadOrAnElementCountNoRecordingOfOursHasIsDecodedInOnePass) {
    Files files;
    const Bytes good = recording_of(2);
    const auto clusters = cluster_starts(good);
    ASSERT_GE(clusters.size(), 2u);
    const std::uint64_t head = clusters[0];
    ASSERT_LT(head, kProbeMaxHeadBytes);
    constexpr std::uint64_t kHole = std::uint64_t{64} << 20;

    // How often the probe in stretches looks for a next element to walk past.
    // Walking the whole file: once for each element from the first cluster on
    // (the clusters, the Cues) and once more at the file's end. Giving up over
    // the count: once for each element noted and once for the one that
    // exceeds the bound. Decoding in one pass for the head: never.
    const std::size_t walk_of_ours = clusters.size() + 2;
    const std::size_t walk_given_up = kProbeMaxWalkedElements + 1;

    struct Case {
        std::string name;
        Bytes file;
        std::size_t looks;       // as above
        std::uint64_t hole = 0;  // zeros left unwritten after the first cluster's Void head
    };
    Bytes sparse_head = good;
    grow_segment(sparse_head, 9 + kHole);
    const Bytes void_head = void_of(9 + kHole);
    sparse_head.insert(sparse_head.begin() + static_cast<std::ptrdiff_t>(head), void_head.begin(),
                       void_head.begin() + 9);
    std::vector<Case> cases = {
        {"head at the bound", with_inserted(good, head, void_of(kProbeMaxHeadBytes - head)), walk_of_ours},
        {"head just over the bound", with_inserted(good, head, void_of(kProbeMaxHeadBytes + 1 - head)), 0},
        {"a 64 MiB head", sparse_head, 0, kHole},
        {"elements just over the bound", with_inserted(good, clusters[1], empty_voids(kProbeMaxWalkedElements + 1)),
         walk_given_up},
        {"a million and a half elements", with_inserted(good, clusters[1], empty_voids(1'500'000)), walk_given_up},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t split = c.hole != 0 ? static_cast<std::size_t>(head) + 9 : c.file.size();
        int fd = files.write(Bytes(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(split)));
        const std::uint64_t len = c.file.size() + c.hole;
        if (c.hole != 0) {
            const std::size_t rest = c.file.size() - split;
            ASSERT_EQ(::pwrite(fd, c.file.data() + split, rest, static_cast<off_t>(split + c.hole)),
                      static_cast<ssize_t>(rest));
        }
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        const Answer one_pass = answer_of(probe_file(fd, len, later()));
        ASSERT_TRUE(one_pass.valid) << one_pass;
        {
            // The one-pass probe needs a few MiB; the probe in stretches may
            // need little more, whatever the head or the count of elements.
            tv::test::AddressSpaceCap cap(std::uint64_t{16} << 20);
            for (const std::uint64_t stretch_bytes : {0u, 1u}) {
                std::size_t looks = 0;
                const ProbePlan plan{1, stretch_bytes, {}, [&] { ++looks; }};
                EXPECT_EQ(answer_of(probe_in_stretches(fd, len, later(), nullptr, plan)), one_pass);
                EXPECT_EQ(looks, c.looks) << "stretches of " << stretch_bytes;
            }
        }
        EXPECT_EQ(answer_of(probe_webm_opus_handle(fd, later())), one_pass);
    }
}

TEST(Verifier, TheDeadlineEndsTheWalkOverTheElements) {
    Files files;
    const Bytes good = recording_of(2);
    const auto clusters = cluster_starts(good);
    ASSERT_GE(clusters.size(), 2u);
    const Bytes file = with_inserted(good, clusters[1], empty_voids(1000));
    int fd = files.write(file);
    // The first element walked past waits until the deadline has passed.
    const ProbeDeadline deadline = Clock::now() + std::chrono::milliseconds(50);
    int walked = 0;
    ProbePlan slow{1, 0, {}, [&] {
                       ++walked;
                       std::this_thread::sleep_until(deadline);
                   }};
    auto r = probe_in_stretches(fd, file.size(), deadline, nullptr, slow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProbeFailure::Kind::Parser);
    EXPECT_EQ(r.error().message, "probe deadline expired while decoding");
    EXPECT_EQ(walked, 1);
}

}  // namespace
}  // namespace tv::encoder
