#pragma once
// Test helpers: read a WebM file back with an independent parser, run the
// outside tools (ffprobe, ffmpeg) without a shell, and build hostile files.
#include "support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tv::encoder::test {

struct Block {
    std::uint64_t track = 0;
    std::int64_t timestamp_ms = 0;
    bool keyframe = false;
    std::vector<std::uint8_t> data;
};

struct TrackInfo {
    std::uint64_t number = 0;
    std::string codec_id;
    double rate = 0;
    std::uint64_t channels = 0;
    std::vector<std::uint8_t> codec_private;
    bool has_codec_delay = false;
    bool has_seek_pre_roll = false;
};

struct WebmContents {
    bool parsed = false;
    std::string doc_type;
    std::string writing_app;
    std::uint64_t timecode_scale = 0;
    std::optional<double> duration;
    std::vector<TrackInfo> tracks;
    std::vector<Block> blocks;
    std::size_t cue_points = 0;
    std::size_t seek_entries = 0;
};

WebmContents read_webm(const std::filesystem::path& path);

// Decodes every block of the file's first track to mono 48 kHz samples.
std::vector<float> decode_blocks(const WebmContents& contents);

struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs the program with the arguments (no shell), capturing both outputs.
ToolRun run_tool(const std::vector<std::string>& argv);

// ffprobe reports matroska,webm, one Opus stream, 48 kHz, mono and the
// duration; ffmpeg decodes the whole file without an error.
void expect_outside_reader_accepts(const std::filesystem::path& path, double duration_secs);

// Files of given bytes in a fresh folder, each open for reading and writing
// until the object goes away.
class ScratchFiles {
public:
    explicit ScratchFiles(const std::string& prefix) : dir_(prefix) {}
    ScratchFiles(const ScratchFiles&) = delete;
    ScratchFiles& operator=(const ScratchFiles&) = delete;
    ~ScratchFiles();
    // The open descriptor of a new file holding `bytes`.
    int write(const std::vector<std::uint8_t>& bytes);

private:
    tv::test::TempDir dir_;
    int n_ = 0;
    std::vector<int> fds_;
};

// Minimal EBML writing for hand-made files.
namespace ebml {
std::vector<std::uint8_t> element(std::uint32_t id, const std::vector<std::uint8_t>& payload);
std::vector<std::uint8_t> uint_element(std::uint32_t id, std::uint64_t value);
std::vector<std::uint8_t> float_element(std::uint32_t id, double value);
std::vector<std::uint8_t> string_element(std::uint32_t id, const std::string& value);
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts);
}  // namespace ebml

}  // namespace tv::encoder::test
