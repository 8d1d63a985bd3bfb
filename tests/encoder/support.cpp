/*
 * Reads WebM files back, runs command-line tools and writes small EBML files for the tests. The
 * parser calls a Collector, which fills the WebmContents it was given, and decoding then takes its
 * blocks from there. The ffprobe and ffmpeg checks are built on the tool runner. The EBML
 * functions return byte vectors, so nested files are built from the inside out: children are
 * joined and become the parent's payload.
 */
#include "support.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <webm/callback.h>
#include <webm/file_reader.h>
#include <webm/webm_parser.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace tv::encoder::test {

namespace {

// The cluster, block and frame callbacks form a chain: the cluster's timecode is kept for its
// blocks, the block's header waits in current_, and the frame's bytes complete it.
class Collector : public webm::Callback {
public:
    explicit Collector(WebmContents& c) : c_(c) {}
    webm::Status OnEbml(const webm::ElementMetadata&, const webm::Ebml& e) override {
        c_.doc_type = e.doc_type.value();
        return ok();
    }
    webm::Status OnInfo(const webm::ElementMetadata&, const webm::Info& i) override {
        c_.timecode_scale = i.timecode_scale.value();
        // Stays empty when the element is absent, so a missing duration differs from zero.
        if (i.duration.is_present()) c_.duration = i.duration.value();
        c_.writing_app = i.writing_app.value();
        return ok();
    }
    webm::Status OnSeek(const webm::ElementMetadata&, const webm::Seek&) override {
        ++c_.seek_entries;
        return ok();
    }
    webm::Status OnCuePoint(const webm::ElementMetadata&, const webm::CuePoint&) override {
        ++c_.cue_points;
        return ok();
    }
    webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& t) override {
        TrackInfo info;
        info.number = t.track_number.value();
        info.codec_id = t.codec_id.value();
        info.rate = t.audio.value().sampling_frequency.value();
        info.channels = t.audio.value().channels.value();
        info.codec_private = t.codec_private.value();
        info.has_codec_delay = t.codec_delay.is_present();
        info.has_seek_pre_roll = t.seek_pre_roll.is_present();
        c_.tracks.push_back(info);
        return ok();
    }
    webm::Status OnClusterBegin(const webm::ElementMetadata&, const webm::Cluster& cl, webm::Action* a) override {
        *a = webm::Action::kRead;
        cluster_ts_ = cl.timecode.value();
        return ok();
    }
    webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& b,
                                    webm::Action* a) override {
        *a = webm::Action::kRead;
        // A block's timecode is a signed offset from its cluster's, hence the signed sum: cluster
        // 1000 and offset 20 give 1020.
        current_ = Block{b.track_number, static_cast<std::int64_t>(cluster_ts_) + b.timecode, b.is_key_frame, {}};
        return ok();
    }
    webm::Status OnFrame(const webm::FrameMetadata& m, webm::Reader* r, std::uint64_t* remaining) override {
        current_.data.resize(m.size);
        while (*remaining > 0) {
            std::uint64_t n = 0;
            // A read may deliver less than asked, so the target moves on with what has arrived:
            // with 40 of 100 bytes remaining, the next read goes to offset 60.
            auto st = r->Read(*remaining, current_.data.data() + (m.size - *remaining), &n);
            *remaining -= n;
            if (st.code == webm::Status::kOkPartial) continue;
            if (!st.completed_ok()) return st;
        }
        c_.blocks.push_back(current_);
        return ok();
    }

private:
    static webm::Status ok() { return webm::Status(webm::Status::kOkCompleted); }
    WebmContents& c_;
    std::uint64_t cluster_ts_ = 0;
    Block current_;
};

}  // namespace

// A file that cannot be opened leaves parsed false; so does a parse that fails midway, but what
// was collected until then is kept.
WebmContents read_webm(const std::filesystem::path& path) {
    WebmContents c;
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return c;
    webm::FileReader reader(f);  // closes the file
    Collector collector(c);
    webm::WebmParser parser;
    c.parsed = parser.Feed(&collector, &reader).completed_ok();
    return c;
}

std::vector<float> decode_blocks(const WebmContents& contents) {
    std::vector<float> out;
    int err = 0;
    // One decoder takes the blocks in order, because Opus carries state from packet to packet.
    // 5760 samples are 120 ms at 48 kHz, the longest Opus packet.
    OpusDecoder* d = opus_decoder_create(48000, 1, &err);
    std::vector<float> pcm(5760);
    for (const Block& b : contents.blocks) {
        int n = opus_decode_float(d, b.data.data(), static_cast<opus_int32>(b.data.size()), pcm.data(), 5760, 0);
        // A packet that fails to decode gives a negative count and adds no samples.
        if (n > 0) out.insert(out.end(), pcm.begin(), pcm.begin() + n);
    }
    opus_decoder_destroy(d);
    return out;
}

// argv must hold at least the program's name, which is looked up in PATH. exit_code stays -1 when
// the process cannot be started.
ToolRun run_tool(const std::vector<std::string>& argv) {
    ToolRun run;
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose the close-on-exec flag, so the child keeps 1 and 2 while the
    // original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's own write ends must be closed too, or the reads below would not reach end of
    // file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc == 0) {
        // Both pipes are drained together, since a child blocked on one full pipe would never
        // finish the other.
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        int open_count = 2;
        char buf[4096];
        while (open_count > 0) {
            if (::poll(fds, 2, -1) < 0) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    // poll ignores negative descriptors, so an ended pipe drops out while the
                    // other goes on.
                    fds[i].fd = -1;
                    --open_count;
                } else {
                    (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
                }
            }
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal has no exit status and reports -1 as well.
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return run;
}

void expect_outside_reader_accepts(const std::filesystem::path& path, double duration_secs) {
    ToolRun probe = run_tool({"ffprobe", "-v", "error", "-show_entries",
                              "format=format_name,duration:stream=codec_name,sample_rate,channels", "-of",
                              "default=noprint_wrappers=1", path.string()});
    // A failed ASSERT returns from this function, so ffmpeg is then not run.
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_NE(probe.out.find("format_name=matroska,webm"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("codec_name=opus"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("sample_rate=48000"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("channels=1"), std::string::npos) << probe.out;
    std::size_t streams = 0;
    for (std::size_t at = probe.out.find("codec_name="); at != std::string::npos;
         at = probe.out.find("codec_name=", at + 1)) {
        ++streams;
    }
    EXPECT_EQ(streams, 1u) << probe.out;
    auto at = probe.out.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe.out;
    // Skips the nine characters of "duration="; stod stops at the end of the number. The tolerance
    // is 1.5 ms.
    EXPECT_NEAR(std::stod(probe.out.substr(at + 9)), duration_secs, 0.0015) << probe.out;

    ToolRun decode = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"});
    EXPECT_EQ(decode.exit_code, 0) << decode.err;
    // ffmpeg can report a decoding error and still exit with 0, so its error output must be empty
    // too.
    EXPECT_EQ(decode.err, "") << decode.err;
}

ScratchFiles::~ScratchFiles() {
    for (int fd : fds_) ::close(fd);
}

// The descriptor stays owned by this object, so the caller must not close it. Its offset is left
// after the last byte written; reading from the start needs a seek or pread.
int ScratchFiles::write(const std::vector<std::uint8_t>& bytes) {
    auto path = dir_ / ("f" + std::to_string(n_++));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    fds_.push_back(fd);
    return fd;
}

namespace ebml {

namespace {
void put_id(std::vector<std::uint8_t>& out, std::uint32_t id) {
    // An EBML ID contains its own length marker, so it is written without leading zero bytes:
    // 0x4286 becomes 42 86.
    int bytes = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
}
}  // namespace

std::vector<std::uint8_t> element(std::uint32_t id, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out;
    put_id(out, id);
    std::uint64_t size = payload.size();
    // 0x01 announces an eight-byte size field whose other seven bytes hold the value: a payload of
    // 3 bytes gives 01 00 00 00 00 00 00 03.
    out.push_back(0x01);
    for (int i = 6; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The value takes eight big-endian bytes whatever its magnitude, so 1 is stored as seven zero
// bytes and 01.
std::vector<std::uint8_t> uint_element(std::uint32_t id, std::uint64_t value) {
    std::vector<std::uint8_t> p;
    for (int i = 7; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return element(id, p);
}

std::vector<std::uint8_t> float_element(std::uint32_t id, double value) {
    std::uint64_t bits;
    // Copies the bit pattern instead of converting the number: 48000.0 is written as 40 E7 70 and
    // five zero bytes.
    std::memcpy(&bits, &value, 8);
    std::vector<std::uint8_t> p;
    for (int i = 7; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return element(id, p);
}

std::vector<std::uint8_t> string_element(std::uint32_t id, const std::string& value) {
    return element(id, std::vector<std::uint8_t>(value.begin(), value.end()));
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace ebml

}  // namespace tv::encoder::test
