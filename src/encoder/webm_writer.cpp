/*
 * Builds a WebM file in memory-sized pieces: packets gather in a cluster, and when the cluster
 * spans a second it is rendered into an output buffer and written at explicit file offsets. The
 * first packet, or finalisation if none came, triggers the header, which leaves an unknown segment
 * size, a reserved gap and a zero duration. Finalisation closes the last cluster, appends the
 * cues, then goes back and overwrites those three places without moving anything behind them.
 * Output errors stick in a flag that each step checks, while exceptions from the library are
 * turned into error strings at the public methods. A duplicate of the descriptor outlives the
 * segment, so the length can still be asked for after the file is closed.
 */
#include "encoder/webm_writer.hpp"

#include <ebml/EbmlHead.h>
#include <ebml/EbmlSubHead.h>
#include <ebml/EbmlVersion.h>
#include <ebml/EbmlVoid.h>
#include <ebml/IOCallback.h>
#include <matroska/KaxBlock.h>
#include <matroska/KaxCluster.h>
#include <matroska/KaxClusterData.h>
#include <matroska/KaxCues.h>
#include <matroska/KaxCuesData.h>
#include <matroska/KaxInfo.h>
#include <matroska/KaxInfoData.h>
#include <matroska/KaxSeekHead.h>
#include <matroska/KaxSegment.h>
#include <matroska/KaxSemantic.h>
#include <matroska/KaxTrackAudio.h>
#include <matroska/KaxTrackEntryData.h>
#include <matroska/KaxTracks.h>
#include <matroska/KaxVersion.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <vector>
#include "platform/errno_text.hpp"
#include "platform/text.hpp"

namespace tv::encoder {

using namespace libebml;
using namespace libmatroska;

namespace {

// The info element, the track entry and each cluster are given this same scale. They must agree,
// because a block's time is stored in these units relative to its cluster.
constexpr std::uint64_t kTimecodeScale = 1'000'000;  // 1 ms per timecode unit
// This bounds how much audio sits only in memory. It also keeps a block's offset from its cluster,
// under 1000 units, well within the signed 16 bits the format gives it.
constexpr std::uint64_t kClusterSpanNs = 1'000'000'000;
// Must hold the seek head of up to three entries that finalize puts in its place, since the info
// element follows directly behind.
constexpr std::uint64_t kSeekHeadReserve = 96;

// Output over the owned descriptor. Rendered bytes are collected in memory
// and written with one call per flush; the writer flushes after every
// cluster, so what a finished cluster holds is on disk even if the process
// dies. A failed write or seek is remembered instead of thrown through the
// library; the writer checks the flag after each step.
class FdOutput final : public IOCallback {
public:
    explicit FdOutput(platform::OwnedFd fd) : fd_(std::move(fd)) { pending_.reserve(std::size_t{64} * 1024); }
    // A writer dropped without finalize still gets its collected bytes out here. After an earlier
    // failure flush writes nothing and only discards them.
    ~FdOutput() override { flush(); }

    uint32 read(void* buffer, size_t size) override {
        // Collected bytes are not in the file yet, so they go out first; otherwise the read could
        // return old contents for that range.
        flush();
        ssize_t n;
        do {
            n = ::pread(fd_.get(), buffer, size, static_cast<off_t>(pos_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            fail(errno);
            return 0;
        }
        pos_ += static_cast<std::uint64_t>(n);
        return static_cast<uint32>(n);
    }

    void setFilePointer(int64 offset, seek_mode mode) override {
        std::int64_t base = 0;
        if (mode == seek_current) base = static_cast<std::int64_t>(pos_);
        if (mode == seek_end) {
            // The file size reported by fstat lacks the collected bytes, so they must be written
            // before the end is looked up.
            flush();
            struct stat st {};
            if (::fstat(fd_.get(), &st) != 0) {
                fail(errno);
                return;
            }
            base = st.st_size;
        }
        std::int64_t target = base + offset;
        if (target < 0) {
            fail(EINVAL);
            return;
        }
        // Moving the position touches neither the file nor the collected bytes. The next write
        // notices whether it still continues the collected run.
        pos_ = static_cast<std::uint64_t>(target);
    }

    size_t write(const void* buffer, size_t size) override {
        // The collected bytes are one contiguous run starting at pending_pos_. With 50 bytes
        // collected from offset 100, a write at 150 joins the run, while a write at 40 first
        // flushes it and starts a new one. Without this, the in-place updates in finalize would
        // land behind the cues instead of over the header.
        if (!pending_.empty() && pos_ != pending_pos_ + pending_.size()) flush();
        if (pending_.empty()) pending_pos_ = pos_;
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        pending_.insert(pending_.end(), p, p + size);
        // The position moves as if everything was written, so the library's
        // bookkeeping stays consistent; a failure is reported by the flag.
        pos_ += size;
        return size;
    }

    uint64 getFilePointer() override { return pos_; }
    void close() override {
        flush();
        fd_.reset();
    }

    // Writes what was collected; false once any write or seek failed.
    bool flush() {
        std::size_t done = 0;
        // pwrite may take only part of the run, so the loop continues from what was accepted. Once
        // an error is set the loop does not run at all, so nothing lands behind a hole left by a
        // failed write.
        while (done < pending_.size() && !failed_) {
            ssize_t n = ::pwrite(fd_.get(), pending_.data() + done, pending_.size() - done,
                                 static_cast<off_t>(pending_pos_ + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            } else if (n == 0) {
                // A write that accepts nothing sets no errno and would repeat forever, so it
                // counts as an I/O error.
                fail(EIO);
            } else {
                done += static_cast<std::size_t>(n);
            }
        }
        // Cleared on failure too: the unwritten rest is dropped, and the flag tells the caller so.
        pending_.clear();
        return !failed_;
    }

    bool failed() const { return failed_; }
    int error() const { return error_; }

private:
    void fail(int err) {
        // Keeps the first error, which is the one finalize reports; later ones are usually its
        // consequences.
        if (!failed_) error_ = err;
        failed_ = true;
    }

    platform::OwnedFd fd_;
    std::uint64_t pos_ = 0;
    std::vector<std::uint8_t> pending_;
    std::uint64_t pending_pos_ = 0;
    bool failed_ = false;
    int error_ = 0;
};

// The Opus header stores its numbers low byte first, unlike the EBML around it. A pre-skip of 312
// (0x0138) becomes 38 01.
void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, 19> opus_head(std::uint8_t channels, std::uint16_t pre_skip, std::uint32_t sample_rate) {
    std::array<std::uint8_t, 19> h{};
    std::memcpy(h.data(), "OpusHead", 8);
    // Byte 8 is the header version. Output gain (bytes 16 and 17) and channel mapping family (byte
    // 18) are zero below; family 0 describes mono or stereo only, so channels should be 1 or 2.
    h[8] = 1;
    h[9] = channels;
    put_le16(h.data() + 10, pre_skip);
    put_le32(h.data() + 12, sample_rate);
    put_le16(h.data() + 16, 0);
    h[18] = 0;
    return h;
}

std::expected<std::uint64_t, std::string> artifact_len(const platform::OwnedFd* retained, const std::string& path) {
    struct stat st {};
    // The descriptor names the very file that was written, even if the path was since renamed or
    // replaced. The path is only the fallback, and the error text comes from its errno.
    if (retained != nullptr && retained->valid() && ::fstat(retained->get(), &st) == 0) {
        return static_cast<std::uint64_t>(st.st_size);
    }
    if (::stat(path.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_size);
    return std::unexpected(platform::format("File metadata: {}", platform::errno_text(errno)));
}

// Everything of the file under construction. The segment's size, the seek
// head and the duration are completed in place at the end; clusters of about
// one second are written as soon as they are complete.
struct WebmWriter::Segment {
    explicit Segment(platform::OwnedFd fd) : out(std::move(fd)) {}

    FdOutput out;
    KaxSegment segment;  // parent of the clusters; its head is written by hand
    EbmlHead head;
    KaxInfo info;
    KaxTracks tracks;
    KaxTrackEntry* track = nullptr;
    KaxCues cues;  // stays empty: cue points are kept compactly and written by hand
    struct CuePoint {
        std::uint64_t time_ms;
        std::uint64_t cluster_pos;  // relative to the segment's data
    };
    std::vector<CuePoint> cue_points;
    EbmlVoid seek_reserve;
    // The four positions are absolute file offsets. Cue points and seek entries store theirs
    // relative to data_start, the first byte after the segment's ID and size.
    std::uint64_t segment_pos = 0;
    std::uint64_t data_start = 0;
    std::uint64_t info_pos = 0;
    std::uint64_t tracks_pos = 0;
    bool header_written = false;
    std::unique_ptr<KaxCluster> cluster;
    // Start of the open cluster, rounded down to a whole millisecond so that it equals the
    // timecode stored in the file.
    std::uint64_t cluster_start_ns = 0;
    std::uint64_t last_ns = 0;
    bool any_block = false;
    std::uint64_t block_count = 0;
    std::function<void(std::uint64_t)> cluster_flushed;

    // Runs its body once, on the first packet or in finalize. The flag is set before rendering, so
    // a failed attempt is not repeated at a later offset; later calls only report the output's
    // state.
    bool write_header() {
        if (header_written) return !out.failed();
        header_written = true;
        head.Render(out, true);
        segment_pos = out.getFilePointer();
        // Segment ID and an 8-byte "unknown" size, completed at finalisation.
        static constexpr std::uint8_t kSegmentHead[12] = {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF,
                                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        out.write(kSegmentHead, sizeof kSegmentHead);
        data_start = out.getFilePointer();
        // Filler that readers skip, kept ahead of the info element so the seek head can be placed
        // near the start once the cue position is known.
        seek_reserve.SetSize(kSeekHeadReserve);
        seek_reserve.Render(out);
        info_pos = out.getFilePointer();
        info.Render(out, true);
        tracks_pos = out.getFilePointer();
        tracks.Render(out, false);
        return out.flush();
    }

    // Also called with no cluster open, where it just reports the output's state. The cluster is
    // moved into a local first, so it is freed and no longer current whichever way this returns.
    bool close_cluster() {
        if (!cluster) return !out.failed();
        std::unique_ptr<KaxCluster> c = std::move(cluster);
        std::uint64_t pos = out.getFilePointer();
        c->Render(out, cues, false);
        // The flush comes before the cue point and the observer call: neither may refer to a
        // cluster whose bytes did not reach the file. The observer may then read the file up to
        // the reported end through another descriptor.
        if (!out.flush()) return false;
        cue_points.push_back({cluster_start_ns / kTimecodeScale, pos - data_start});
        if (cluster_flushed) cluster_flushed(out.getFilePointer());
        return true;
    }

    // The Cues element, one point per cluster, in EBML with minimal sizes.
    // Written from the compact list so that a long recording's index costs
    // 16 bytes per cluster in memory rather than a tree of elements.
    void write_cues() {
        // Writes the ID, a one-byte size and the value high byte first, in as few bytes as it
        // needs. ID 0xB3 with value 1000 (0x3E8) gives B3 82 03 E8, and value 0 still takes one
        // byte. Only IDs of one or two bytes fit, and the limit of 8 keeps the shift below 64.
        auto put_uint = [](std::vector<std::uint8_t>& out, std::uint32_t id, std::uint64_t v) {
            int len = 1;
            while (len < 8 && (v >> (8 * len)) != 0) ++len;
            if (id > 0xFF) out.push_back(static_cast<std::uint8_t>(id >> 8));
            out.push_back(static_cast<std::uint8_t>(id));
            out.push_back(static_cast<std::uint8_t>(0x80 | len));
            for (int i = len - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        auto put_master = [](std::vector<std::uint8_t>& out, std::uint8_t id, const std::vector<std::uint8_t>& body) {
            out.push_back(id);
            // Even with 8-byte values a positions body has at most 20 bytes and a point at most
            // 32, so the size fits the low seven bits of one byte.
            out.push_back(static_cast<std::uint8_t>(0x80 | body.size()));  // bodies here are < 127 bytes
            out.insert(out.end(), body.begin(), body.end());
        };
        const std::uint64_t track_no = GetChild<KaxTrackNumber>(*track).GetValue();
        std::vector<std::uint8_t> body;
        // A time below 2^32 and a position below 2^40 make a point of at most 20 bytes with this
        // track number, so the reserve normally avoids regrowth.
        body.reserve(cue_points.size() * 24);
        std::vector<std::uint8_t> positions;
        std::vector<std::uint8_t> point;
        for (const CuePoint& c : cue_points) {
            positions.clear();
            put_uint(positions, 0xF7, track_no);
            put_uint(positions, 0xF1, c.cluster_pos);
            point.clear();
            put_uint(point, 0xB3, c.time_ms);
            put_master(point, 0xB7, positions);
            put_master(body, 0xBB, point);
        }
        // Four ID bytes, then 0x01 announcing a size of eight bytes, of which the last seven hold
        // the value. A body of 300 bytes (0x012C) ends the head in 01 2C.
        std::uint8_t head[12] = {0x1C, 0x53, 0xBB, 0x6B, 0x01};
        for (int i = 0; i < 7; ++i) head[11 - i] = static_cast<std::uint8_t>(body.size() >> (8 * i));
        out.write(head, sizeof head);
        out.write(body.data(), body.size());
    }

    bool add_block(std::span<const std::uint8_t> packet, std::uint64_t ts_ns) {
        if (!write_header()) return false;
        // add_frame refuses a time below the last block's, which keeps this unsigned difference
        // from wrapping. The packet that reaches the full second starts the next cluster rather
        // than ending this one.
        if (cluster && ts_ns - cluster_start_ns >= kClusterSpanNs) {
            if (!close_cluster()) return false;
        }
        if (!cluster) {
            cluster = std::make_unique<KaxCluster>();
            cluster->SetParent(segment);
            cluster->InitTimecode(ts_ns / kTimecodeScale, kTimecodeScale);
            // A first packet at 1,234,567,890 ns gives timecode 1234 and a start of 1,234,000,000
            // ns, so the next cluster opens with the first packet at or after 2,234,000,000 ns.
            cluster_start_ns = (ts_ns / kTimecodeScale) * kTimecodeScale;
            GetChild<KaxClusterTimecode>(*cluster).SetValue(ts_ns / kTimecodeScale);
        }
        auto& block = AddNewChild<KaxSimpleBlock>(*cluster);
        // The block needs its cluster to work out its relative time when rendered.
        block.SetParent(*cluster);
        auto* data =
            new DataBuffer(const_cast<binary*>(packet.data()), static_cast<uint32>(packet.size()), nullptr, true);
        block.AddFrame(*track, ts_ns, *data, LACING_NONE);
        block.SetKeyframe(true);
        last_ns = ts_ns;
        any_block = true;
        ++block_count;
        return !out.failed();
    }

    // The appended parts come first and the overwrites last. With no packets the file gets a
    // header and no cues, and the seek head then lists only info and tracks.
    bool finalize(std::uint64_t duration_ms) {
        if (!write_header()) return false;
        if (!close_cluster()) return false;
        std::uint64_t cues_pos = out.getFilePointer();
        const bool any_cue = !cue_points.empty();
        if (any_cue) write_cues();
        // Taken before any jump back, as the overwrites below move the position and the segment
        // size must count up to here.
        std::uint64_t end = out.getFilePointer();
        if (out.failed()) return false;

        KaxSeekHead seek_head;
        auto index = [&](const EbmlId& id, std::uint64_t pos) {
            auto& seek = AddNewChild<KaxSeek>(seek_head);
            binary id_bytes[4];
            id.Fill(id_bytes);
            GetChild<KaxSeekID>(seek).CopyBuffer(id_bytes, static_cast<uint32>(id.GetLength()));
            GetChild<KaxSeekPosition>(seek).SetValue(pos - data_start);
        };
        index(EBML_ID(KaxInfo), info_pos);
        index(EBML_ID(KaxTracks), tracks_pos);
        if (any_cue) index(EBML_ID(KaxCues), cues_pos);
        // Writes the seek head over the reserved element and turns what is left of the room into
        // filler, so the bytes behind keep their offsets.
        seek_reserve.ReplaceWith(seek_head, out, true);

        if (duration_ms > 0) {
            GetChild<KaxDuration>(info).SetValue(static_cast<double>(duration_ms));
            // The info element is rendered again over itself and must keep its length, or it would
            // run into the tracks. It does, because the duration was set up as a 64-bit float from
            // the start and only its value changes.
            out.setFilePointer(static_cast<int64>(info_pos), seek_beginning);
            info.Render(out, true);
        }

        std::uint64_t size = end - data_start;
        std::uint8_t coded[8] = {0x01};
        for (int i = 0; i < 7; ++i) coded[7 - i] = static_cast<std::uint8_t>(size >> (8 * i));
        // Skips the four ID bytes and replaces the unknown size. A size of 1000 is coded as 01 00
        // 00 00 00 00 03 E8.
        out.setFilePointer(static_cast<int64>(segment_pos + 4), seek_beginning);
        out.write(coded, sizeof coded);
        out.setFilePointer(static_cast<int64>(end), seek_beginning);
        return out.flush();
    }
};

WebmWriter::~WebmWriter() = default;

std::expected<std::unique_ptr<WebmWriter>, std::string> WebmWriter::from_file(int fd, std::string path,
                                                                              std::uint32_t sample_rate,
                                                                              std::uint8_t channels,
                                                                              std::uint16_t pre_skip) {
    // Takes the descriptor at once, so each return below closes it until it is handed to the
    // segment.
    platform::OwnedFd owned(fd);
    platform::OwnedFd retained = owned.duplicate();
    if (!retained.valid()) {
        return std::unexpected(platform::format("retain exact artifact identity: {}", platform::errno_text(errno)));
    }
    std::unique_ptr<WebmWriter> w(new WebmWriter());
    w->path_ = std::move(path);
    w->retained_ = std::move(retained);
    // Any failure below drops `w`, which closes both descriptors.
    const char* step = "SegmentBuilder";
    try {
        auto seg = std::make_unique<Segment>(std::move(owned));
        GetChild<EDocType>(seg->head).SetValue("webm");
        GetChild<EDocTypeVersion>(seg->head).SetValue(4);
        GetChild<EDocTypeReadVersion>(seg->head).SetValue(2);
        w->segment_ = std::move(seg);
        Segment& s = *w->segment_;

        step = "set_writing_app";
        GetChild<KaxTimecodeScale>(s.info).SetValue(kTimecodeScale);
        auto& duration = GetChild<KaxDuration>(s.info);
        // Fixes the duration at eight bytes, and the explicit zero puts the element in the file.
        // Both are needed for finalize to overwrite it in place.
        duration.SetPrecision(EbmlFloat::FLOAT_64);
        duration.SetValue(0.0);
        UTFstring muxing_app;
        muxing_app.SetUTF8(std::string("libebml v") + EbmlCodeVersion + " + libmatroska v" + KaxCodeVersion);
        GetChild<KaxMuxingApp>(s.info).SetValue(muxing_app);
        GetChild<KaxWritingApp>(s.info).SetValue(UTFstring(L"Tollivance"));

        step = "add_audio_track";
        s.track = &GetChild<KaxTrackEntry>(s.tracks);
        s.track->SetGlobalTimecodeScale(kTimecodeScale);
        GetChild<KaxTrackNumber>(*s.track).SetValue(1);
        GetChild<KaxTrackUID>(*s.track).SetValue(1);
        GetChild<KaxTrackType>(*s.track).SetValue(MATROSKA_TRACK_TYPE_AUDIO);
        GetChild<KaxCodecID>(*s.track).SetValue("A_OPUS");
        auto& audio = GetChild<KaxTrackAudio>(*s.track);
        GetChild<KaxAudioSamplingFreq>(audio).SetValue(static_cast<double>(sample_rate));
        GetChild<KaxAudioChannels>(audio).SetValue(channels);
        w->track_number_ = 1;

        step = "set_codec_private";
        auto head = opus_head(channels, pre_skip, sample_rate);
        GetChild<KaxCodecPrivate>(*s.track).CopyBuffer(head.data(), static_cast<uint32>(head.size()));
    } catch (const std::exception&) {
        return std::unexpected(platform::format("{}: Unknown", step));
    }
    return w;
}

std::expected<void, std::string> WebmWriter::add_frame(std::span<const std::uint8_t> packet,
                                                       std::uint64_t timestamp_ns) {
    if (!segment_) return std::unexpected(std::string("Unknown"));
    Segment& s = *segment_;
    // The size limit matches the 32-bit length the block buffer takes. Equal timestamps are
    // accepted and the first packet may carry any time; an earlier output failure refuses all
    // further packets.
    if (packet.empty() || packet.size() > UINT32_MAX || s.out.failed() || (s.any_block && timestamp_ns < s.last_ns)) {
        return std::unexpected(std::string("BadParam"));
    }
    try {
        if (!s.add_block(packet, timestamp_ns)) return std::unexpected(std::string("BadParam"));
    } catch (const std::exception&) {
        return std::unexpected(std::string("BadParam"));
    }
    ++frames_written_;
    return {};
}

std::expected<void, std::string> WebmWriter::finalize(std::uint64_t duration_ms) {
    if (!segment_) return std::unexpected(std::string("Unknown"));
    bool ok = false;
    try {
        ok = segment_->finalize(duration_ms);
    } catch (const std::exception&) {
        ok = false;
    }
    // Read before the segment goes away, since the error lives in its output.
    int err = segment_->out.error();
    // From here on add_frame and a second finalize answer "Unknown", also when this one failed.
    segment_.reset();  // closes the given descriptor
    if (!ok) {
        return std::unexpected(err != 0 ? platform::errno_text(err) : std::string("Unknown"));
    }
    return {};
}

void WebmWriter::on_cluster_flushed(std::function<void(std::uint64_t)> observer) {
    // Replaces any earlier observer and does nothing after finalize. The last cluster is reported
    // from within finalize, before the cues are written.
    if (segment_) segment_->cluster_flushed = std::move(observer);
}

std::expected<std::uint64_t, std::string> WebmWriter::artifact_len() const {
    // The qualifier selects the free function; the bare name would find this member instead.
    return encoder::artifact_len(&retained_, path_);
}

}  // namespace tv::encoder
