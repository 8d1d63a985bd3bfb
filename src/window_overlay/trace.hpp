#pragma once
// The ribbon trace: one-line markers of the window's turn into the pill-shaped
// ribbon (entry) and back (restore), written to "ribbon-restore-trace.log" in the
// state folder so that a chain of native and page steps can be followed after
// the fact. Writing is best effort: the marker functions never fail a caller.
//
// Line: "timestamp_ms=T order=N pid=P thread_id=ThreadId(n) sequence=S
//        direction=entry|restore operation=O phase=F[ state_bits=B]\n"
// The order number counts lines since the process started or the last replace
// (the first line after a replace has order 1). Control characters and "\" in
// the operation and phase texts are written as "\xNN" and "\\", so a text can
// never start a line of its own.
//
// The state folder and the folders above it are created 0700 (replace mode
// only), the file 0600; neither is ever opened through a symbolic link. Without a
// home folder nothing is written. One lock is held around each line's open,
// write and close, so lines reach the file in the order of their numbers.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tv::window_overlay {

enum class TraceDirection { Entry, Restore };

inline constexpr const char* kTraceFileName = "ribbon-restore-trace.log";

// Formats one line, taking the next order number.
std::string trace_line(uint64_t sequence, TraceDirection direction, std::string_view operation, std::string_view phase,
                       std::optional<uint64_t> state_bits = std::nullopt);

// One line in replace mode (the folder chain is created, the order restarts,
// the file is truncated) or append mode (the folder must exist already). The
// error names the failed step.
std::expected<void, std::string> replace_trace(const std::filesystem::path& path, uint64_t sequence,
                                               TraceDirection direction, std::string_view operation,
                                               std::string_view phase, std::optional<uint64_t> state_bits);
std::expected<void, std::string> write_trace_marker(const std::filesystem::path& path, uint64_t sequence,
                                                    TraceDirection direction, std::string_view operation,
                                                    std::string_view phase, std::optional<uint64_t> state_bits);

// The trace file in the state folder; none without a home folder. Worked out
// again on every call.
std::optional<std::filesystem::path> restore_trace_path();

// Markers; every failure is dropped.
void trace_entry_marker(uint64_t sequence, std::string_view operation, std::string_view phase, bool replace);
// Writes nothing without a sequence.
void trace_restore_marker(std::optional<uint64_t> sequence, std::string_view operation, std::string_view phase,
                          std::optional<uint64_t> state_bits, bool replace);

// The command: one entry marker; never fails.
void write_ribbon_entry_trace(uint64_t sequence, std::string_view operation, std::string_view phase, bool replace);

}  // namespace tv::window_overlay
