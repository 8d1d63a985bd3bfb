#pragma once
// One writer for every line that goes to standard error: each line leaves in a
// single write(2), so lines from different threads never mix.
#include <string_view>

namespace tv::platform {

// Writes `line` plus a trailing newline to standard error in one write call.
// Control characters in `line` (line breaks, escape sequences, C1 controls) are
// written escaped ("\n", "\x1b", "\u009b"): one call is always one line.
// Never throws; a failed write is dropped.
void stderr_line(std::string_view line) noexcept;

}  // namespace tv::platform
