/*
 * Reads a WebM recording back and decodes its Opus track packet by packet, ending in either a
 * report of packets, length and duration or one typed failure. Bytes flow from a length-limited
 * file through a 64 KiB buffer into the WebM parser, whose callbacks check the track, each block's
 * timestamp and each packet. Those callbacks share running totals and the first failure that
 * stopped them. Decoding yields a raw outcome and a separate step turns it into the verdict, so a
 * pass can start from totals carried over from an earlier stretch. The track must be accepted
 * before a packet can be decoded.
 */
#include "encoder/probe.hpp"

#include "encoder/probe_decode.hpp"
#include "encoder/verifier.hpp"

#include "platform/owned_fd.hpp"

#include <opus/opus.h>
#include <webm/callback.h>
#include <webm/reader.h>
#include <webm/status.h>
#include <webm/webm_parser.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>
#include "platform/errno_text.hpp"
#include "platform/text.hpp"

namespace tv::encoder {

namespace {

constexpr std::size_t kReadBuffer = std::size_t{64} * 1024;
// 5760 samples are 120 ms at 48 kHz, the longest duration one Opus packet can hold, so a mono
// decode has room for a packet of any legal length.
constexpr int kDecodeBuffer = 5760;

IoError os_error(int err) { return {IoError::Kind::Os, platform::errno_text(err)}; }
IoError beyond_checked() { return {IoError::Kind::UnexpectedEof, "seek beyond checked artifact"}; }

}  // namespace

std::string_view probe_failure_kind_name(ProbeFailure::Kind kind) {
    switch (kind) {
        case ProbeFailure::Kind::Missing: return "Missing";
        case ProbeFailure::Kind::Empty: return "Empty";
        case ProbeFailure::Kind::Malformed: return "Malformed";
        case ProbeFailure::Kind::Parser: return "Parser";
    }
    // Reached only for a value outside the enumerators; the switch has no default, so the compiler
    // can still warn when a new kind is added.
    return "Parser";
}

// ---- BoundedFile ---------------------------------------------------------

std::expected<std::uint64_t, IoError> BoundedFile::position() const {
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) return std::unexpected(os_error(errno));
    // Standing exactly at the checked length is a valid end position. Further on is an error,
    // which can happen because other holders of the descriptor may move the shared position.
    if (static_cast<std::uint64_t>(pos) > checked_len_) return std::unexpected(beyond_checked());
    return static_cast<std::uint64_t>(pos);
}

std::expected<std::size_t, IoError> BoundedFile::read(std::span<std::uint8_t> buffer) {
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) return std::unexpected(os_error(errno));
    // Unlike position(), a place beyond the checked length is not an error here but simply the
    // end. Otherwise the request is cut to what is left: length 100, position 90 and a 64-byte
    // buffer ask for 10 bytes.
    if (static_cast<std::uint64_t>(pos) >= checked_len_) return 0;
    std::uint64_t left = checked_len_ - static_cast<std::uint64_t>(pos);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    // Only an interrupted call is repeated. A short read is returned as it is, so callers that
    // need every byte use read_exact.
    while (true) {
        ssize_t n = ::read(fd_, buffer.data(), want);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
}

// Collects short reads until the buffer is full. On failure the bytes read so far stay in the
// buffer and the file position stays advanced past them.
std::expected<void, IoError> BoundedFile::read_exact(std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = read(buffer.subspan(done));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            return std::unexpected(IoError{IoError::Kind::UnexpectedEof, "failed to fill whole buffer"});
        }
        done += *n;
    }
    return {};
}

// All three seeks end here. The 128-bit target lets a 64-bit length or position be added to a
// signed offset without wrapping. With a checked length of 100, seek_end(-30) goes to 70,
// seek_end(0) to 100, while seek_end(1) and seek_end(-101) are refused. Refusals come before
// lseek, so they leave the position where it was.
std::expected<std::uint64_t, IoError> BoundedFile::seek_to(__int128 target) {
    if (target < 0 || target > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
        return std::unexpected(IoError{IoError::Kind::InvalidInput, "seek before start"});
    }
    if (target > static_cast<__int128>(checked_len_)) return std::unexpected(beyond_checked());
    off_t pos = ::lseek(fd_, static_cast<off_t>(target), SEEK_SET);
    if (pos < 0) return std::unexpected(os_error(errno));
    return static_cast<std::uint64_t>(pos);
}

std::expected<std::uint64_t, IoError> BoundedFile::seek_start(std::uint64_t offset) {
    return seek_to(static_cast<__int128>(offset));
}

std::expected<std::uint64_t, IoError> BoundedFile::seek_end(std::int64_t offset) {
    // The end is the checked length, not the size the file has on disk by now.
    return seek_to(static_cast<__int128>(checked_len_) + offset);
}

std::expected<std::uint64_t, IoError> BoundedFile::seek_current(std::int64_t offset) {
    // Takes the raw descriptor position rather than position(), so a seek back from beyond the
    // checked length still succeeds.
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) return std::unexpected(os_error(errno));
    return seek_to(static_cast<__int128>(pos) + offset);
}

// ---- OpusHead ------------------------------------------------------------

std::expected<void, ProbeFailure> validate_opus_head(std::span<const std::uint8_t> bytes) {
    // The length test must come first: it covers the eight signature bytes and the highest index
    // read below, 18.
    if (bytes.size() < 19 || std::memcmp(bytes.data(), "OpusHead", 8) != 0) {
        return std::unexpected(ProbeFailure::malformed("invalid OpusHead signature"));
    }
    // The pre-skip is little-endian: bytes 0x38 0x01 give 0x0138, or 312 samples.
    std::uint16_t pre_skip = static_cast<std::uint16_t>(bytes[10] | (bytes[11] << 8));
    if (pre_skip > kProbeMaxPreSkip) {
        return std::unexpected(ProbeFailure::malformed("OpusHead pre-skip exceeds the bounded 120 ms lead-in"));
    }
    if (bytes[8] != 1 || bytes[9] != 1 || bytes[18] != 0) {
        return std::unexpected(ProbeFailure::malformed("OpusHead must be version 1, mono, mapping family 0"));
    }
    return {};
}

// ---- the reader ----------------------------------------------------------

namespace {

using detail::DecodeCarry;
using detail::DecodeGate;
using detail::DecodeOutcome;
using detail::ProbeSource;

// The reader's 64 KiB buffer over the source. A failure (system error,
// passed deadline) is kept and reported as a parser failure.
class BufferedReader final : public webm::Reader {
public:
    // Keeps references to the source and the gate, so both must outlive the reader.
    BufferedReader(ProbeSource& file, const DecodeGate& gate) : file_(file), gate_(gate), buffer_(kReadBuffer) {}

    // Answers from one buffer filling at a time. With 100 bytes buffered, a request for 300 gets
    // 100 and kOkPartial; the next call refills and goes on.
    webm::Status Read(std::size_t num_to_read, std::uint8_t* out, std::uint64_t* num_actually_read) override {
        *num_actually_read = 0;
        if (num_to_read == 0) return webm::Status(webm::Status::kOkCompleted);
        if (begin_ == end_) {
            if (auto st = refill(); !st.ok()) return st;
            // Still nothing after a successful refill means the source has reached its end.
            if (begin_ == end_) return webm::Status(webm::Status::kEndOfFile);
        }
        std::size_t n = std::min(num_to_read, end_ - begin_);
        std::memcpy(out, buffer_.data() + begin_, n);
        begin_ += n;
        position_ += n;
        *num_actually_read = n;
        return webm::Status(n == num_to_read ? webm::Status::kOkCompleted : webm::Status::kOkPartial);
    }

    // Uses up buffered bytes first, then seeks the source over the rest instead of reading it.
    // With 10 bytes buffered and 500 left in the source, skipping 1000 moves 510 bytes and answers
    // kOkPartial; the following call moves nothing and answers kEndOfFile.
    webm::Status Skip(std::uint64_t num_to_skip, std::uint64_t* num_actually_skipped) override {
        *num_actually_skipped = 0;
        if (num_to_skip == 0) return webm::Status(webm::Status::kOkCompleted);
        std::uint64_t from_buffer = std::min<std::uint64_t>(num_to_skip, end_ - begin_);
        begin_ += from_buffer;
        position_ += from_buffer;
        *num_actually_skipped = from_buffer;
        std::uint64_t rest = num_to_skip - from_buffer;
        if (rest > 0) {
            if (expired()) return fail(webm::Status(kDeadline));
            // The source stands just after the last buffered byte, and the buffer is used up by
            // now, so the remaining distance counts from here and the next Read refills from the
            // new place.
            auto pos = file_.position();
            if (!pos) return fail_io(pos.error());
            std::uint64_t left = file_.length() - *pos;
            std::uint64_t step = std::min(rest, left);
            if (step > 0) {
                auto moved = file_.seek_start(*pos + step);
                if (!moved) return fail_io(moved.error());
            }
            position_ += step;
            *num_actually_skipped += step;
            if (*num_actually_skipped == 0) return webm::Status(webm::Status::kEndOfFile);
            if (step < rest) return webm::Status(webm::Status::kOkPartial);
        }
        return webm::Status(webm::Status::kOkCompleted);
    }

    // Counts bytes handed out or skipped. The source itself is usually further on, by the bytes
    // still in the buffer.
    std::uint64_t Position() const override { return position_; }
    std::uint64_t length() const { return file_.length(); }

    static constexpr int kIoFailure = detail::kStatusIoFailure;
    static constexpr int kDeadline = detail::kStatusDeadline;

    const std::optional<std::string>& io_failure() const { return io_failure_; }
    bool expired() const { return gate_.passed(); }

private:
    webm::Status refill() {
        // Checking the deadline per refill bounds the work done after it passes to what one buffer
        // holds, even where no packet is being decoded.
        if (expired()) return fail(webm::Status(kDeadline));
        // Emptied before the read, so a failed read cannot leave stale bytes to be served again.
        begin_ = end_ = 0;
        auto n = file_.read(buffer_);
        if (!n) return fail_io(n.error());
        end_ = *n;
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status fail_io(const IoError& e) {
        // A webm::Status carries only a code, so the text is kept aside until probe_verdict needs
        // it.
        io_failure_ = e.message;
        return webm::Status(kIoFailure);
    }
    webm::Status fail(webm::Status st) { return st; }

    ProbeSource& file_;
    const DecodeGate& gate_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t position_ = 0;
    std::optional<std::string> io_failure_;
};

// Words the parser's own codes. probe_verdict deals with the reader's deadline and I/O codes
// before calling this, and a code without a case is shown by number.
std::string parser_status_text(int code) {
    switch (code) {
        case webm::Status::kEndOfFile: return "WebM parse error: unexpected end of file";
        case webm::Status::kInvalidElementId: return "WebM parse error: invalid element id";
        case webm::Status::kInvalidElementSize: return "WebM parse error: invalid element size";
        case webm::Status::kIndefiniteUnknownElement: return "WebM parse error: unknown element of indefinite size";
        case webm::Status::kElementOverflow: return "WebM parse error: element overflows its parent";
        case webm::Status::kNotEnoughMemory: return "WebM parse error: element too large";
        case webm::Status::kInvalidElementValue: return "WebM parse error: invalid element value";
        case webm::Status::kExceededRecursionDepthLimit: return "WebM parse error: nesting too deep";
        default: return platform::format("WebM parse error: status {}", code);
    }
}

struct OpusDecoderFree {
    void operator()(::OpusDecoder* d) const noexcept { opus_decoder_destroy(d); }
};

// Selects the first Opus track, checks it when the first cluster starts (or
// at the end), and decodes every packet of it in file order.
class ProbeCallback final : public webm::Callback {
public:
    // The carry seeds the last timestamp and the totals, so the order check and the packet cap run
    // on across stretches, and packets() and decoded() include the carried amounts. The first
    // timestamp is not seeded and belongs to this pass alone; the decoder also starts afresh.
    ProbeCallback(const BufferedReader& reader, const DecodeGate& gate, const DecodeCarry& carry)
        : reader_(reader),
          gate_(gate),
          previous_ts_(carry.previous_ts),
          packets_(carry.packets),
          decoded_(carry.decoded),
          pcm_(kDecodeBuffer) {}

    // Returned from a callback to make the parser give up; the reason is in failure_, which
    // probe_verdict looks at before the status.
    static constexpr int kStop = -3000;

    // Every element must fit in what is left of the file. The parser sizes a
    // string or binary element's buffer by its declared size before reading a
    // byte of it, and checks that size only against a parent of known size: a
    // 30-byte file could otherwise have gigabytes allocated and zeroed. A
    // child that overflows a sized parent the parser refuses itself.
    webm::Status OnElementBegin(const webm::ElementMetadata& meta, webm::Action* action) override {
        *action = webm::Action::kRead;
        // An element of unknown size declares nothing to compare with the file's length.
        if (meta.size == webm::kUnknownElementSize) return ok();
        // The header has just been read: the reader stands at the body.
        std::uint64_t at = reader_.Position();
        // The min keeps the unsigned subtraction from wrapping if the position is beyond the
        // length. With a length of 1000 and the body at 990, a declared size of 10 passes and 11
        // is refused.
        if (meta.size <= reader_.length() - std::min(at, reader_.length())) return ok();
        // The same words wherever the file is cut: a probe in stretches must give the one-pass answer.
        return fail(ProbeFailure::parser("WebM parse error: an element declares more bytes than the file has left"));
    }

    webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& t) override {
        // The first Opus track wins. Once the checks have run, a later track entry changes
        // nothing, so a track described after the first cluster comes too late.
        if (checked_ || selected_) return ok();
        if (t.codec_id.is_present() && t.codec_id.value() == "A_OPUS") selected_ = t;
        return ok();
    }

    webm::Status OnClusterBegin(const webm::ElementMetadata&, const webm::Cluster& cluster,
                                webm::Action* action) override {
        *action = webm::Action::kRead;
        if (!check_track()) return stop();
        // An absent cluster timecode counts as 0.
        cluster_timecode_ = cluster.timecode.is_present() ? cluster.timecode.value() : 0;
        return ok();
    }

    webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& block,
                                    webm::Action* action) override {
        return on_block(block, action);
    }

    webm::Status OnBlockBegin(const webm::ElementMetadata&, const webm::Block& block, webm::Action* action) override {
        return on_block(block, action);
    }

    webm::Status OnFrame(const webm::FrameMetadata& meta, webm::Reader* reader,
                         std::uint64_t* bytes_remaining) override {
        // The hook is optional and runs before the deadline test, so time spent in it counts
        // against the deadline.
        if (gate_.before_packet) gate_.before_packet();
        if (gate_.passed()) {
            failure_ = ProbeFailure::parser("probe deadline expired while decoding");
            return stop();
        }
        if (meta.size == 0) return fail(ProbeFailure::malformed("selected Opus packet is empty"));
        // packet_ is sized to this same cap in check_track, so the read loop below cannot run past
        // its end.
        if (meta.size > kProbeMaxPacketBytes) {
            return fail(
                ProbeFailure::malformed(platform::format("Opus packet exceeds {} byte cap", kProbeMaxPacketBytes)));
        }
        // Equal timestamps pass, as needed for several frames in one block, which share block_ts_.
        // Only a step back fails, such as 40 after 60.
        if (previous_ts_ && block_ts_ < *previous_ts_) {
            return fail(ProbeFailure::malformed("selected-track timestamps are not monotonic"));
        }
        if (packets_ >= kProbeMaxPackets) {
            return fail(ProbeFailure::malformed("selected track exceeds packet cap"));
        }
        std::size_t size = static_cast<std::size_t>(meta.size);
        // Starts behind the part of the frame already delivered: a size of 200 with 50 bytes
        // remaining gives 150.
        std::size_t done = static_cast<std::size_t>(meta.size - *bytes_remaining);
        while (*bytes_remaining > 0) {
            std::uint64_t n = 0;
            webm::Status st = reader->Read(static_cast<std::size_t>(*bytes_remaining), packet_.data() + done, &n);
            done += n;
            *bytes_remaining -= n;
            // A packet that straddles two buffer fillings arrives in parts, so a partial read goes
            // round again.
            if (st.code == webm::Status::kOkPartial) continue;
            // End of file, I/O failure and deadline pass through with failure_ unset, so
            // probe_verdict words them from the status code.
            if (!st.completed_ok()) return st;
        }
        // Decoder state runs from packet to packet, so packets must come in file order. The final
        // 0 turns off forward error correction. The samples are discarded; only their count
        // matters, for example 960 for a 20 ms packet.
        int count = opus_decode_float(decoder_.get(), packet_.data(), static_cast<opus_int32>(size), pcm_.data(),
                                      kDecodeBuffer, 0);
        if (count < 0) {
            return fail(ProbeFailure::malformed(platform::format("Opus decode failed: {}", opus_strerror(count))));
        }
        if (count == 0 || count > kDecodeBuffer) {
            return fail(ProbeFailure::malformed("Opus decoder returned no samples"));
        }
        ++packets_;
        // The sum sticks at the maximum instead of wrapping to a small, plausible duration.
        decoded_ = decoded_ > UINT64_MAX - static_cast<std::uint64_t>(count)
                       ? UINT64_MAX
                       : decoded_ + static_cast<std::uint64_t>(count);
        // Timestamps and totals move on only after a successful decode, so they describe decoded
        // packets alone.
        if (!first_ts_) first_ts_ = block_ts_;
        previous_ts_ = block_ts_;
        return ok();
    }

    // Runs the track checks once; false with `failure_` set when they fail.
    bool check_track() {
        // Later calls answer from failure_, which also holds failures recorded after the track
        // itself was accepted.
        if (checked_) return !failure_;
        checked_ = true;
        if (!selected_) return set_failure(ProbeFailure::malformed("no Opus track"));
        const webm::TrackEntry& t = *selected_;
        // No presence test is needed: value() gives the format's default for an absent element.
        // The default rate is 8000 Hz, so a track that states no rate is refused.
        double rate = t.audio.value().sampling_frequency.value();
        std::uint64_t channels = t.audio.value().channels.value();
        if (rate != 48000.0 || channels != 1) {
            return set_failure(ProbeFailure::malformed("Opus track must be 48 kHz mono"));
        }
        if (!t.codec_private.is_present()) {
            return set_failure(ProbeFailure::malformed("OpusHead CodecPrivate is missing"));
        }
        if (auto head = validate_opus_head(t.codec_private.value()); !head) {
            return set_failure(head.error());
        }
        // Created only after rate and channels are known to match, as the decoder is fixed to 48
        // kHz mono.
        int err = OPUS_OK;
        ::OpusDecoder* d = opus_decoder_create(48000, 1, &err);
        if (d == nullptr || err != OPUS_OK) {
            if (d != nullptr) opus_decoder_destroy(d);
            return set_failure(ProbeFailure::malformed(platform::format("Opus decoder: {}", opus_strerror(err))));
        }
        decoder_.reset(d);
        track_ = t.track_number.is_present() ? t.track_number.value() : 0;
        // Allocated once per pass and reused for each packet.
        packet_.resize(kProbeMaxPacketBytes);
        return true;
    }

    const std::optional<ProbeFailure>& failure() const { return failure_; }
    std::uint64_t packets() const { return packets_; }
    std::uint64_t decoded() const { return decoded_; }
    std::uint64_t track() const { return track_; }
    const std::optional<std::int64_t>& first_ts() const { return first_ts_; }
    const std::optional<std::int64_t>& previous_ts() const { return previous_ts_; }

private:
    static webm::Status ok() { return webm::Status(webm::Status::kOkCompleted); }
    static webm::Status stop() { return webm::Status(kStop); }
    webm::Status fail(ProbeFailure f) {
        failure_ = std::move(f);
        return stop();
    }
    bool set_failure(ProbeFailure f) {
        failure_ = std::move(f);
        return false;
    }

    // Prepares block_ts_ for the OnFrame calls that follow. The block's own timecode is signed and
    // relative to its cluster: cluster 5000 with block -20 gives 4980, in the file's ticks and not
    // in samples. Blocks of other tracks are skipped unread and so never affect the order check or
    // the totals.
    webm::Status on_block(const webm::Block& block, webm::Action* action) {
        if (!check_track()) return stop();
        if (block.track_number != track_) {
            *action = webm::Action::kSkip;
            return ok();
        }
        *action = webm::Action::kRead;
        // A cluster timecode near 2^63 would overflow the block's timestamp.
        if (cluster_timecode_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            __builtin_add_overflow(static_cast<std::int64_t>(cluster_timecode_), std::int64_t{block.timecode},
                                   &block_ts_)) {
            return fail(ProbeFailure::malformed("selected-track timestamp is out of range"));
        }
        return ok();
    }

    const BufferedReader& reader_;
    const DecodeGate& gate_;
    std::optional<webm::TrackEntry> selected_;
    bool checked_ = false;
    std::uint64_t track_ = 0;
    std::unique_ptr<::OpusDecoder, OpusDecoderFree> decoder_;
    std::uint64_t cluster_timecode_ = 0;
    std::int64_t block_ts_ = 0;
    std::optional<std::int64_t> first_ts_;
    std::optional<std::int64_t> previous_ts_;
    std::uint64_t packets_ = 0;
    std::uint64_t decoded_ = 0;
    std::vector<std::uint8_t> packet_;
    std::vector<float> pcm_;
    std::optional<ProbeFailure> failure_;
};

// The checked file as a probe source.
class BoundedSource final : public ProbeSource {
public:
    explicit BoundedSource(BoundedFile& file) : file_(file) {}
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override { return file_.read(buffer); }
    std::expected<std::uint64_t, IoError> seek_start(std::uint64_t offset) override { return file_.seek_start(offset); }
    std::expected<std::uint64_t, IoError> position() const override { return file_.position(); }
    std::uint64_t length() const override { return file_.length(); }

private:
    BoundedFile& file_;
};

}  // namespace

namespace detail {

// Both tests are needed: when the track check fails only after parsing has ended, the status still
// says completed.
bool DecodeOutcome::clean() const { return !failure && status == webm::Status::kOkCompleted; }

// Runs one full parse and gathers the result from the callback and the reader. The totals are
// filled in even when the pass failed, and then cover the packets decoded up to that point.
DecodeOutcome decode_packets(ProbeSource& source, const DecodeGate& gate, const DecodeCarry& carry) {
    BufferedReader reader(source, gate);
    ProbeCallback callback(reader, gate, carry);
    webm::WebmParser parser;
    webm::Status st = parser.Feed(&callback, &reader);
    DecodeOutcome out;
    out.status = st.code;
    out.failure = callback.failure();
    out.io_failure = reader.io_failure();
    // A file without clusters never triggers the track check during parsing, so it is made up for
    // here. It is done only after a completed parse, so that a parser error is not replaced by a
    // missing-track one.
    if (!out.failure && st.completed_ok() && !callback.check_track()) out.failure = callback.failure();
    out.track = callback.track();
    out.packets = callback.packets();
    out.decoded = callback.decoded();
    out.first_ts = callback.first_ts();
    out.last_ts = callback.previous_ts();
    return out;
}

// Turns an outcome into a report or the most specific failure. The order matters: a callback
// failure comes with a mere stop code, and the deadline and I/O codes have no wording in
// parser_status_text.
ProbeResult probe_verdict(const DecodeOutcome& outcome, std::uint64_t checked_len) {
    if (outcome.failure) return std::unexpected(*outcome.failure);
    if (outcome.status == BufferedReader::kDeadline) {
        return std::unexpected(ProbeFailure::parser("probe deadline expired while decoding"));
    }
    if (outcome.status == BufferedReader::kIoFailure) {
        return std::unexpected(ProbeFailure::parser(outcome.io_failure.value_or("read failed")));
    }
    if (outcome.status != webm::Status::kOkCompleted) {
        return std::unexpected(ProbeFailure::parser(parser_status_text(outcome.status)));
    }
    if (outcome.packets == 0 || outcome.decoded == 0) {
        return std::unexpected(ProbeFailure::empty("selected Opus track has no decoded packets"));
    }
    // The duration comes from decoded samples, not from timestamps, with the pre-skip included:
    // 3000 packets of 960 samples are 2,880,000 samples, or 60 seconds.
    double duration = static_cast<double>(outcome.decoded) / 48000.0;
    // The negated comparison also refuses a NaN, for which every ordinary comparison is false.
    if (!(duration > 0.0) || !std::isfinite(duration) || duration > kProbeMaxDurationSecs) {
        return std::unexpected(ProbeFailure::malformed("decoded duration is outside the bounded session range"));
    }
    return ProbeReport{"webm", "opus", outcome.packets, checked_len, duration};
}

}  // namespace detail

ProbeResult probe_file(int fd, std::uint64_t checked_len, ProbeDeadline deadline) {
    try {
        BoundedFile file(fd, checked_len);
        BoundedSource source(file);
        // The temporary gate and carry live until the whole expression ends, so the references
        // held by the reader and the callback stay valid during the decode.
        return detail::probe_verdict(detail::decode_packets(source, DecodeGate{deadline}, DecodeCarry{}), checked_len);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ProbeFailure::parser("out of memory"));
    } catch (const std::exception& e) {
        return std::unexpected(ProbeFailure::parser(e.what()));
    }
}

ProbeResult probe_webm_opus_handle(int fd, ProbeDeadline deadline, const VerifiedLedger* verified) {
    if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(ProbeFailure::parser("probe deadline expired before handle read"));
    }
    // The duplicate is closed on every return path, while the caller's descriptor stays open.
    platform::OwnedFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!dup.valid()) return std::unexpected(ProbeFailure::parser(platform::errno_text(errno)));
    if (::lseek(dup.get(), 0, SEEK_SET) < 0) {
        return std::unexpected(ProbeFailure::parser(platform::errno_text(errno)));
    }
    struct stat st {};
    if (::fstat(dup.get(), &st) != 0) return std::unexpected(ProbeFailure::parser(platform::errno_text(errno)));
    // The length is fixed here and handed on as the checked length, so bytes appended later are
    // not part of this probe.
    auto len = static_cast<std::uint64_t>(st.st_size);
    if (len == 0) return std::unexpected(ProbeFailure::empty("artifact handle is empty"));
    if (len > kProbeMaxFileLen) {
        return std::unexpected(ProbeFailure::malformed("artifact handle exceeds the checked cap"));
    }
    return probe_in_stretches(dup.get(), len, deadline, verified);
}

}  // namespace tv::encoder
