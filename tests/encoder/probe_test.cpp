/*
 * Builds WebM files by hand, most of them with one thing wrong, and checks what the probe accepts
 * and with which kind and message it refuses the rest. packets() gets real Opus packets,
 * one_cluster() gives them timestamps, build_file() wraps them in elements, and Files turns the
 * bytes into a descriptor to probe. Later tests turn to bounds: packet and duration limits,
 * declared sizes, timestamp overflow, file length and deadline. The BoundedFile test covers the
 * reader that ends a file at its checked length.
 */
#include "encoder/probe.hpp"

#include "encoder/opus_encoder.hpp"
#include "encoder/webm_writer.hpp"
#include "support.hpp"
#include "support/address_space_cap.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

namespace tv::encoder {
namespace {

namespace eb = test::ebml;
using Bytes = std::vector<std::uint8_t>;
using Kind = ProbeFailure::Kind;

ProbeDeadline later() { return std::chrono::steady_clock::now() + std::chrono::seconds(60); }

Bytes valid_head(std::uint16_t pre_skip = 312) {
    auto h = opus_head(1, pre_skip, 48000);
    return Bytes(h.begin(), h.end());
}

// The input is a whole number of frames, so count packets come out and no flush is needed. A step
// of 0.0576 radians per sample is a tone near 440 Hz.
std::vector<Packet> packets(std::size_t count) {
    auto enc = OpusEncoder::create({960, 48000, 64000, 1});
    std::vector<float> s(count * 960);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(static_cast<float>(i) * 0.0576f);
    return enc->feed_and_encode(s);
}

// A hand-made WebM file, so that every field can be wrong.
struct TrackSpec {
    std::uint64_t number = 1;
    std::string codec = "A_OPUS";
    double rate = 48000;
    std::uint64_t channels = 1;
    std::optional<Bytes> head = valid_head();
};
struct BlockSpec {
    std::uint64_t track = 1;
    std::int16_t timecode = 0;
    Bytes data;
    std::uint8_t flags = 0x80;  // keyframe, no lacing
};
struct ClusterSpec {
    std::uint64_t timecode = 0;
    std::vector<BlockSpec> blocks;
};

Bytes ebml_header() {
    return eb::element(0x1A45DFA3,
                       eb::cat({eb::uint_element(0x4286, 1), eb::uint_element(0x42F7, 1), eb::uint_element(0x42F2, 4),
                                eb::uint_element(0x42F3, 8), eb::string_element(0x4282, "webm"),
                                eb::uint_element(0x4287, 4), eb::uint_element(0x4285, 2)}));
}

// Works from the inside out, since eb::element() wraps finished content. Nothing is validated
// here, so wrong values and combinations reach the probe unchanged.
Bytes build_file(const std::vector<TrackSpec>& tracks, const std::vector<ClusterSpec>& clusters) {
    Bytes info = eb::element(0x1549A966, eb::uint_element(0x2AD7B1, 1'000'000));
    Bytes entries;
    for (const auto& t : tracks) {
        Bytes e = eb::cat(
            {eb::uint_element(0xD7, t.number), eb::uint_element(0x73C5, t.number), eb::uint_element(0x83, 2),
             eb::string_element(0x86, t.codec),
             eb::element(0xE1, eb::cat({eb::float_element(0xB5, t.rate), eb::uint_element(0x9F, t.channels)}))});
        if (t.head) e = eb::cat({e, eb::element(0x63A2, *t.head)});
        entries = eb::cat({entries, eb::element(0xAE, e)});
    }
    Bytes body = eb::cat({info, eb::element(0x1654AE6B, entries)});
    for (const auto& c : clusters) {
        Bytes cl = eb::uint_element(0xE7, c.timecode);
        for (const auto& b : c.blocks) {
            // The high bit marks a one-byte track number, so the number must fit in seven bits.
            // The timecode follows with its high byte first: 40 becomes 0x00 0x28.
            Bytes payload = {static_cast<std::uint8_t>(0x80 | b.track),
                             static_cast<std::uint8_t>(static_cast<std::uint16_t>(b.timecode) >> 8),
                             static_cast<std::uint8_t>(b.timecode & 0xFF), b.flags};
            payload.insert(payload.end(), b.data.begin(), b.data.end());
            Bytes block = eb::element(0xA3, payload);
            cl.insert(cl.end(), block.begin(), block.end());
        }
        Bytes cluster = eb::element(0x1F43B675, cl);
        body.insert(body.end(), cluster.begin(), cluster.end());
    }
    return eb::cat({ebml_header(), eb::element(0x18538067, body)});
}

// Packet i goes to track 1 at i * step, so three packets land at 0, 20 and 40. The product must
// fit a signed 16-bit value, which at a step of 20 holds up to packet 1638.
std::vector<ClusterSpec> one_cluster(const std::vector<Packet>& ps, std::int16_t step = 20) {
    ClusterSpec c;
    for (std::size_t i = 0; i < ps.size(); ++i) c.blocks.push_back({1, static_cast<std::int16_t>(i * step), ps[i]});
    return {c};
}

class Files : public test::ScratchFiles {
public:
    Files() : ScratchFiles("enc-probe") {}
};

// The ASSERT leaves this helper and not the calling test, so remaining cases still run. Kinds are
// compared by name to make a mismatch readable.
void expect_failure(const ProbeResult& r, Kind kind, const std::string& message) {
    ASSERT_FALSE(r) << "accepted: " << r->packets << " packets";
    EXPECT_EQ(probe_failure_kind_name(r.error().kind), probe_failure_kind_name(kind));
    if (!message.empty()) {
        EXPECT_EQ(r.error().message, message);
    }
}

TEST(Probe, OpusHeadChecksInOrder) {
    // Byte 7 ends the signature, 8 is the version, 9 the channel count and 18 the mapping family.
    // The other bytes stay valid, so the check under test is the one that answers.
    auto with = [](std::size_t at, std::uint8_t v) {
        Bytes h = valid_head();
        h[at] = v;
        return h;
    };
    Bytes short_head = valid_head();
    short_head.pop_back();
    struct Case {
        Bytes head;
        const char* error;
    };
    // A pre-skip of 5760 samples at 48000 Hz is 120 ms, the longest allowed; 5761 is one too many.
    // A head that is too short gets the signature error, not one of its own.
    const Case cases[] = {
        {valid_head(), nullptr},
        {valid_head(5760), nullptr},
        {valid_head(5761), "OpusHead pre-skip exceeds the bounded 120 ms lead-in"},
        {short_head, "invalid OpusHead signature"},
        {with(7, 'X'), "invalid OpusHead signature"},
        {{}, "invalid OpusHead signature"},
        {with(8, 2), "OpusHead must be version 1, mono, mapping family 0"},
        {with(9, 2), "OpusHead must be version 1, mono, mapping family 0"},
        {with(18, 1), "OpusHead must be version 1, mono, mapping family 0"},
    };
    for (const auto& c : cases) {
        auto r = validate_opus_head(c.head);
        if (c.error == nullptr) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().kind, Kind::Malformed);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(Probe, AcceptsWellFormedFiles) {
    Files files;
    auto ps = packets(50);
    // Fifty 20 ms packets; a second, non-Opus track whose blocks are skipped;
    // equal timestamps pass.
    std::vector<ClusterSpec> mixed = one_cluster(ps);
    // 9000 bytes is more than the 4096 allowed for an Opus packet, so this also shows that the cap
    // does not apply to the other track.
    mixed[0].blocks.insert(mixed[0].blocks.begin(), BlockSpec{2, 0, Bytes(9000, 0xAB)});
    std::vector<ClusterSpec> equal = one_cluster(ps, 0);
    struct Case {
        const char* name;
        Bytes file;
    };
    // In the second file the Opus track is listed after the other one, so it has to be found by
    // codec and not by position.
    const Case cases[] = {
        {"fifty packets", build_file({TrackSpec{}}, one_cluster(ps))},
        {"other track skipped", build_file({TrackSpec{2, "A_VORBIS", 44100, 2, std::nullopt}, TrackSpec{}}, mixed)},
        {"equal timestamps", build_file({TrackSpec{}}, equal)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = probe_webm_opus_handle(files.write(c.file), later());
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->container, "webm");
        EXPECT_EQ(r->codec, "opus");
        EXPECT_EQ(r->packets, 50u);
        EXPECT_EQ(r->file_len, c.file.size());
        // Fifty packets of 20 ms. The file with equal timestamps gives 1.0 too, so the duration
        // comes from the decoded packets and not from block times.
        EXPECT_DOUBLE_EQ(r->duration_secs, 1.0);
    }
}

TEST(Probe, RefusesFilesThatBreakTheContract) {
    Files files;
    auto ps = packets(3);
    // Adds a fourth packet behind those at 0, 20 and 40. The default of 40 repeats the last
    // timestamp, which is allowed, so it is the packet's content that fails; 10 goes back in time.
    auto with_packet = [&](Bytes data, std::int16_t ts = 40) {
        auto c = one_cluster(ps);
        c[0].blocks.push_back({1, ts, std::move(data)});
        return c;
    };
    // Two Xiph-laced frames, the first of zero bytes.
    auto empty_laced = one_cluster(ps);
    // The first byte is the frame count minus one, the second the size of the first frame. The
    // last frame takes the rest of the block, so its size is not stored.
    Bytes laced = {0x01, 0x00};
    laced.insert(laced.end(), ps[0].begin(), ps[0].end());
    empty_laced[0].blocks.push_back({1, 40, laced, 0x82});
    struct Case {
        const char* name;
        Bytes file;
        Kind kind;
        std::string message;  // empty: any text
    };
    // Here Malformed means a file that parses but breaks a rule, Empty an Opus track with nothing
    // to decode, and Parser bytes that are no WebM. In the undecodable packet the low two bits of
    // 0x03 announce a frame count in the next byte, and a count of 0 is invalid.
    const std::vector<Case> cases = {
        {"wrong codec", build_file({TrackSpec{1, "A_VORBIS"}}, one_cluster(ps)), Kind::Malformed, "no Opus track"},
        {"no tracks", build_file({}, one_cluster(ps)), Kind::Malformed, "no Opus track"},
        {"stereo", build_file({TrackSpec{1, "A_OPUS", 48000, 2}}, one_cluster(ps)), Kind::Malformed,
         "Opus track must be 48 kHz mono"},
        {"wrong rate", build_file({TrackSpec{1, "A_OPUS", 44100, 1}}, one_cluster(ps)), Kind::Malformed,
         "Opus track must be 48 kHz mono"},
        {"no CodecPrivate", build_file({TrackSpec{1, "A_OPUS", 48000, 1, std::nullopt}}, one_cluster(ps)),
         Kind::Malformed, "OpusHead CodecPrivate is missing"},
        {"broken OpusHead", build_file({TrackSpec{1, "A_OPUS", 48000, 1, Bytes{'O', 'p', 'u', 's'}}}, one_cluster(ps)),
         Kind::Malformed, "invalid OpusHead signature"},
        {"pre-skip too long", build_file({TrackSpec{1, "A_OPUS", 48000, 1, valid_head(5761)}}, one_cluster(ps)),
         Kind::Malformed, "OpusHead pre-skip exceeds the bounded 120 ms lead-in"},
        {"empty packet", build_file({TrackSpec{}}, empty_laced), Kind::Malformed, "selected Opus packet is empty"},
        {"oversize packet", build_file({TrackSpec{}}, with_packet(Bytes(4097, 0x08))), Kind::Malformed,
         "Opus packet exceeds 4096 byte cap"},
        {"timestamps backwards", build_file({TrackSpec{}}, with_packet(ps[0], 10)), Kind::Malformed,
         "selected-track timestamps are not monotonic"},
        {"undecodable packet", build_file({TrackSpec{}}, with_packet({0x03, 0x00})), Kind::Malformed,
         "Opus decode failed: corrupted stream"},
        {"no clusters", build_file({TrackSpec{}}, {}), Kind::Empty, "selected Opus track has no decoded packets"},
        {"no blocks", build_file({TrackSpec{}}, {ClusterSpec{}}), Kind::Empty,
         "selected Opus track has no decoded packets"},
        {"only other tracks' blocks",
         build_file({TrackSpec{}, TrackSpec{2, "A_VORBIS"}}, {ClusterSpec{0, {{2, 0, Bytes(10, 1)}}}}), Kind::Empty,
         "selected Opus track has no decoded packets"},
        {"not a webm file", Bytes(100, 0x42), Kind::Parser, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_failure(probe_webm_opus_handle(files.write(c.file), later()), c.kind, c.message);
    }
}

TEST(Probe, PacketAndDurationLimits) {
    Files files;
    // Header-only packets: a 2.5 ms CELT frame (TOC 0x80) and a 60 ms SILK
    // frame (TOC 0x18), both decoded as concealment of their frame length.
    auto many = [](std::size_t count, std::uint8_t toc) {
        std::vector<ClusterSpec> clusters;
        for (std::size_t i = 0; i < count; i += 20000) {
            ClusterSpec c{i, {}};
            for (std::size_t k = i; k < std::min(count, i + 20000); ++k) c.blocks.push_back({1, 0, Bytes{toc}});
            clusters.push_back(std::move(c));
        }
        return clusters;
    };
    // 600000 packets of 2.5 ms last 1500 s, well under three hours, so the packet cap is the limit
    // met here.
    auto at_cap = probe_webm_opus_handle(files.write(build_file({TrackSpec{}}, many(600'000, 0x80))), later());
    ASSERT_TRUE(at_cap) << at_cap.error().message;
    EXPECT_EQ(at_cap->packets, 600'000u);
    expect_failure(probe_webm_opus_handle(files.write(build_file({TrackSpec{}}, many(600'001, 0x80))), later()),
                   Kind::Malformed, "selected track exceeds packet cap");
    // 180000 packets of 60 ms are exactly 10800 s and stay below the packet cap, so one more
    // breaks the duration limit alone.
    auto three_hours = probe_webm_opus_handle(files.write(build_file({TrackSpec{}}, many(180'000, 0x18))), later());
    ASSERT_TRUE(three_hours) << three_hours.error().message;
    EXPECT_DOUBLE_EQ(three_hours->duration_secs, 10'800.0);
    expect_failure(probe_webm_opus_handle(files.write(build_file({TrackSpec{}}, many(180'001, 0x18))), later()),
                   Kind::Malformed, "decoded duration is outside the bounded session range");
}

// An element header declaring `size` bytes, whatever follows it
// (0xFFFFFFFFFFFFFF: unknown size).
Bytes header(std::uint32_t id, std::uint64_t size) {
    Bytes h = eb::element(id, {});
    for (std::size_t i = 0; i < 7; ++i) h[h.size() - 1 - i] = static_cast<std::uint8_t>(size >> (8 * i));
    return h;
}
constexpr std::uint64_t kUnsized = 0xFFFFFFFFFFFFFF;

TEST(Probe, RefusesElementsLargerThanTheRoomLeft) {
    Files files;
    const Bytes head = valid_head();
    // 30 bytes: an unsized EBML header whose DocType declares 16.8 GB.
    Bytes tiny = eb::cat({header(0x1A45DFA3, kUnsized), header(0x4282, 16'777'216'000), Bytes(8, 'w')});
    ASSERT_EQ(tiny.size(), 30u);
    // The same in a track entry nested in unsized parents, so only the file bounds it.
    Bytes nested = eb::cat({ebml_header(), header(0x18538067, kUnsized), header(0x1654AE6B, kUnsized),
                            header(0xAE, kUnsized), eb::uint_element(0xD7, 1), eb::string_element(0x86, "A_OPUS")});
    nested = eb::cat({nested, header(0x63A2, std::uint64_t{1} << 40), head});
    // A sized track entry whose CodecPrivate claims more than the entry holds.
    Bytes entry = eb::element(
        0xAE, eb::cat({eb::uint_element(0xD7, 1), eb::string_element(0x86, "A_OPUS"), header(0x63A2, 100), head}));
    // The 200 zero bytes make the file long enough for the 100 bytes claimed, so it is the end of
    // the track entry that refuses the size, not the end of the file.
    Bytes beyond_parent =
        eb::cat({ebml_header(), header(0x18538067, kUnsized), eb::element(0x1654AE6B, entry), Bytes(200, 0)});
    const std::string kTooLarge = "WebM parse error: an element declares more bytes than the file has left";
    struct Case {
        const char* name;
        Bytes file;
        std::string message;
    };
    const Case cases[] = {
        {"30 bytes declaring 16.8 GB", tiny, kTooLarge},
        {"CodecPrivate of 1 TiB under unsized parents", nested, kTooLarge},
        {"CodecPrivate beyond its track entry", beyond_parent, "WebM parse error: element overflows its parent"},
    };
    // A probe that believed a declared size fails its allocation here rather than take the machine's memory.
    tv::test::AddressSpaceCap cap(std::uint64_t{1} << 30);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_failure(probe_webm_opus_handle(files.write(c.file), later()), Kind::Parser, c.message);
    }
}

TEST(Probe, ClusterTimecodesNearTheTopOfTheRange) {
    Files files;
    auto ps = packets(3);  // at 0, 20 and 40 past the cluster's timecode
    // At top - 40 the last block falls exactly on the largest signed 64-bit value, at top - 39 one
    // beyond it. At top + 1 the cluster's own timecode is already too large, and from the unsigned
    // maximum an unchecked sum would wrap round to a small value.
    constexpr std::uint64_t top = std::numeric_limits<std::int64_t>::max();
    auto at = [&](std::uint64_t timecode) {
        auto c = one_cluster(ps);
        c[0].timecode = timecode;
        return build_file({TrackSpec{}}, c);
    };
    auto fits = probe_webm_opus_handle(files.write(at(top - 40)), later());
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(fits->packets, 3u);
    for (std::uint64_t timecode : {top - 39, top, top + 1, std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(timecode);
        expect_failure(probe_webm_opus_handle(files.write(at(timecode)), later()), Kind::Malformed,
                       "selected-track timestamp is out of range");
    }
}

TEST(Probe, HandleLengthAndDeadline) {
    Files files;
    int empty = files.write({});
    expect_failure(probe_webm_opus_handle(empty, later()), Kind::Empty, "artifact handle is empty");
    int huge = files.write({0x1A});
    // ftruncate() extends the file with zeros that need not be stored. One byte above the cap of
    // 128 MiB is refused for its length; at the cap the probe goes on to the content and fails as
    // Parser.
    ASSERT_EQ(::ftruncate(huge, 134'217'729), 0);
    expect_failure(probe_webm_opus_handle(huge, later()), Kind::Malformed, "artifact handle exceeds the checked cap");
    ASSERT_EQ(::ftruncate(huge, 134'217'728), 0);
    auto at_cap = probe_webm_opus_handle(huge, later());
    ASSERT_FALSE(at_cap);
    EXPECT_EQ(at_cap.error().kind, Kind::Parser);

    auto valid = build_file({TrackSpec{}}, one_cluster(packets(5)));
    int fd = files.write(valid);
    auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    expect_failure(probe_webm_opus_handle(fd, past), Kind::Parser, "probe deadline expired before handle read");
    // The same expired deadline is noticed at a later stage here, because probe_file() is called
    // directly, without the check before the handle is read.
    expect_failure(probe_file(fd, valid.size(), past), Kind::Parser, "probe deadline expired while decoding");
    EXPECT_TRUE(probe_webm_opus_handle(fd, later()));
}

TEST(Probe, EveryTruncationIsRefusedWithinTheCheckedLength) {
    Files files;
    auto valid = build_file({TrackSpec{}}, one_cluster(packets(4)));
    int fd = files.write(valid);
    for (std::size_t len = 1; len < valid.size(); ++len) {
        // The descriptor's offset moves with reading. Set to 0 before the probe, its value
        // afterwards shows how far into the file the probe got.
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        auto r = probe_file(fd, len, later());
        ASSERT_FALSE(r) << "length " << len;
        EXPECT_NE(r.error().kind, Kind::Missing);
        ASSERT_LE(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(len)) << "read past the checked length";
    }
    // The same bytes followed by more than was checked: nothing past the
    // checked length is read.
    Bytes grown = valid;
    grown.insert(grown.end(), 5000, 0xFF);
    int grown_fd = files.write(grown);
    ASSERT_EQ(::lseek(grown_fd, 0, SEEK_SET), 0);
    auto r = probe_file(grown_fd, valid.size(), later());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->packets, 4u);
    EXPECT_LE(::lseek(grown_fd, 0, SEEK_CUR), static_cast<off_t>(valid.size()));
}

TEST(BoundedFile, BehavesAsIfTheFileEndedAtTheCheckedLength) {
    Files files;
    Bytes bytes(100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    int fd = files.write(bytes);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    BoundedFile f(fd, 50);
    EXPECT_EQ(f.length(), 50u);
    EXPECT_TRUE(f.seekable());
    Bytes buf(64);
    EXPECT_EQ(f.read(buf).value(), 50u);
    EXPECT_EQ(buf[49], 49);
    EXPECT_EQ(f.read(buf).value(), 0u);

    struct SeekCase {
        const char* name;
        std::expected<std::uint64_t, IoError> result;
        std::optional<std::uint64_t> position;
        const char* error;
    };
    // The seeks run in order while the array is filled, starting from where the last successful
    // one ended. A failed seek must not move the position: after two failures seek_current(-40)
    // still goes from 40 to 0.
    const SeekCase cases[] = {
        {"start at the end", f.seek_start(50), 50, nullptr},
        {"start past the end", f.seek_start(51), std::nullopt, "seek beyond checked artifact"},
        {"from the end", f.seek_end(-10), 40, nullptr},
        {"end forward", f.seek_end(1), std::nullopt, "seek beyond checked artifact"},
        {"before the start", f.seek_end(-51), std::nullopt, "seek before start"},
        {"current back", f.seek_current(-40), 0, nullptr},
        {"current before start", f.seek_current(-1), std::nullopt, "seek before start"},
        {"current forward", f.seek_current(45), 45, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.position) {
            ASSERT_TRUE(c.result);
            EXPECT_EQ(*c.result, *c.position);
        } else {
            ASSERT_FALSE(c.result);
            EXPECT_EQ(c.result.error().message, c.error);
        }
    }
    Bytes exact(10);
    // The last seek ended at 45, so 5 bytes remain before the checked end and filling 10 fails,
    // although the file itself holds enough.
    auto short_read = f.read_exact(exact);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().message, "failed to fill whole buffer");
    // Offset 70 exists in the 100-byte file but lies beyond the checked 50. position() reports
    // that as an error, while read() acts as at the end of the file.
    ASSERT_EQ(::lseek(fd, 70, SEEK_SET), 70);  // moved by the owner of the shared position
    ASSERT_FALSE(f.position());
    EXPECT_EQ(f.position().error().message, "seek beyond checked artifact");
    EXPECT_EQ(f.read(buf).value(), 0u);
}

}  // namespace
}  // namespace tv::encoder
