/*
 * Turns each marker call into one line of text and writes it with raw file calls. A call goes
 * through marker, which works out the path, then replace_trace or write_trace_marker, which take
 * the lock, then write_line, which opens the folder, opens the file relative to it and only then
 * has trace_line take an order number. Failures travel back as text to marker, which drops them
 * along with exceptions. The order counter is shared by the whole process, and trace_line takes no
 * lock itself, so a direct call uses up a number outside it.
 */
#include "window_overlay/trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/errno_text.hpp"
#include "platform/owned_fd.hpp"
#include "platform/paths.hpp"

namespace tv::window_overlay {

namespace fs = std::filesystem;

namespace {

// Lines since start or since the last replace.
std::atomic<uint64_t> TRACE_ORDER{0};
// Held around each line: the order number, the open, the write and the close.
std::mutex g_write_mu;

// The shared counter hands a thread its number at the first call and the thread_local keeps it, so
// all lines of one thread show the same number: the first thread to ask gets 1, the next 2.
uint64_t thread_number() {
    static std::atomic<uint64_t> next{1};
    thread_local const uint64_t mine = next.fetch_add(1);
    return mine;
}

// Control characters and the escape character itself, so no text can end the
// line early or fake an escape.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: byte 0xc3 of a UTF-8 letter compares as 195 and is copied as it
    // is, where a signed char would be negative and pass the c < 0x20 test.
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            // High half first, then the low one: a newline is 0x0a, so kHex[0] and kHex[10] give
            // \x0a.
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += char(c);
        }
    }
    return out;
}

// A clock set before 1970 gives 0, since a negative count would turn into a huge unsigned one.
unsigned __int128 epoch_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<unsigned __int128>(ms);
}

// std::to_string has no overload for this type. Digits come out lowest first and go in at the
// front: 120 grows as 0, 20, 120. Zero has its own case because the loop would leave the text
// empty.
std::string decimal(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.insert(s.begin(), char('0' + int(v % 10)));
        v /= 10;
    }
    return s;
}

// Reads errno itself, so it has to be called straight after the call that failed.
std::string errno_text(std::string_view what, const fs::path& p) {
    return std::string(what) + " " + p.string() + ": " + platform::errno_text(errno);
}

using Fd = platform::OwnedFd;

// Opens the file below its folder without following a link at either step,
// takes the next order number, writes the line whole.
std::expected<void, std::string> write_line(const fs::path& path, bool replace, uint64_t sequence,
                                            TraceDirection direction, std::string_view operation,
                                            std::string_view phase, std::optional<uint64_t> state_bits) {
    const fs::path folder = path.parent_path();
    if (replace) {
        try {
            platform::ensure_private_dir(folder);
        } catch (const platform::PathError& e) {
            return std::unexpected(std::string(e.what()));
        }
        // A folder that cannot be made returns above with the count untouched. The restart comes
        // before trace_line runs, so this line gets order 1.
        TRACE_ORDER.store(0);
    }
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(errno_text("cannot open folder", folder));
    // Non-blocking: a FIFO put in the file's place fails to open instead of
    // holding the writer until someone reads.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (replace ? O_TRUNC : O_APPEND);
    // Opening relative to dir means that a folder swapped after the previous step cannot redirect
    // the file. The mode counts at creation; an existing file keeps its own.
    Fd file(::openat(dir.get(), path.filename().c_str(), flags, 0600));
    if (file.get() < 0) return std::unexpected(errno_text("cannot open", path));
    const std::string line = trace_line(sequence, direction, operation, phase, state_bits);
    std::string_view rest = line;
    // One write may take just part of the line, so the loop goes on with the rest. A result of 0
    // counts as a failure, or the loop could spin forever.
    while (!rest.empty()) {
        const ssize_t n = ::write(file.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(errno_text("cannot write", path));
        rest.remove_prefix(size_t(n));
    }
    return {};
}

}  // namespace

std::string trace_line(uint64_t sequence, TraceDirection direction, std::string_view operation, std::string_view phase,
                       std::optional<uint64_t> state_bits) {
    const uint64_t order = TRACE_ORDER.fetch_add(1) + 1;
    std::string line = "timestamp_ms=" + decimal(epoch_ms()) + " order=" + std::to_string(order) +
                       " pid=" + std::to_string(::getpid()) + " thread_id=ThreadId(" + std::to_string(thread_number()) +
                       ") sequence=" + std::to_string(sequence) +
                       " direction=" + (direction == TraceDirection::Entry ? "entry" : "restore") +
                       " operation=" + escaped(operation) + " phase=" + escaped(phase);
    if (state_bits) line += " state_bits=" + std::to_string(*state_bits);
    line += '\n';
    return line;
}

std::expected<void, std::string> replace_trace(const fs::path& path, uint64_t sequence, TraceDirection direction,
                                               std::string_view operation, std::string_view phase,
                                               std::optional<uint64_t> state_bits) {
    // The lock spans the restart of the count, the truncation and the write, so no appended line
    // can fall between them.
    std::lock_guard lk(g_write_mu);
    return write_line(path, true, sequence, direction, operation, phase, state_bits);
}

std::expected<void, std::string> write_trace_marker(const fs::path& path, uint64_t sequence, TraceDirection direction,
                                                    std::string_view operation, std::string_view phase,
                                                    std::optional<uint64_t> state_bits) {
    std::lock_guard lk(g_write_mu);
    return write_line(path, false, sequence, direction, operation, phase, state_bits);
}

std::optional<fs::path> restore_trace_path() {
    try {
        return platform::state_dir_path() / kTraceFileName;
    } catch (const platform::PathError&) {
        return std::nullopt;
    }
}

namespace {

void marker(uint64_t sequence, TraceDirection direction, std::string_view operation, std::string_view phase,
            std::optional<uint64_t> state_bits, bool replace) noexcept {
    // The function is noexcept, so an exception leaving it, even from lack of memory while a line
    // is built, would end the process.
    try {
        auto path = restore_trace_path();
        if (!path) return;
        (void)(replace ? replace_trace(*path, sequence, direction, operation, phase, state_bits)
                       : write_trace_marker(*path, sequence, direction, operation, phase, state_bits));
    } catch (...) {
        // Best effort: a marker never fails its caller.
    }
}

}  // namespace

void trace_entry_marker(uint64_t sequence, std::string_view operation, std::string_view phase, bool replace) {
    marker(sequence, TraceDirection::Entry, operation, phase, std::nullopt, replace);
}

void trace_restore_marker(std::optional<uint64_t> sequence, std::string_view operation, std::string_view phase,
                          std::optional<uint64_t> state_bits, bool replace) {
    // Tests for presence, not value: sequence 0 is written.
    if (!sequence) return;
    marker(*sequence, TraceDirection::Restore, operation, phase, state_bits, replace);
}

void write_ribbon_entry_trace(uint64_t sequence, std::string_view operation, std::string_view phase, bool replace) {
    trace_entry_marker(sequence, operation, phase, replace);
}

}  // namespace tv::window_overlay
