#pragma once
// Replacing a file whole: the new contents go to a fresh temporary file beside
// it (named temp_prefix(file) + 16 random hex digits), are flushed to the
// disk, get the file's mode and are then renamed over the file, and the folder
// is flushed too. A crash at any moment leaves either the old file or the new
// one, whole; a failure removes the temporary file and leaves the old file.
// Only a killed process leaves its temporary file behind, which
// remove_stale_temporaries clears at the next start.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tv::framework::plugins {

std::string temp_prefix(const std::filesystem::path& file);

// `mode` is applied exactly (not through the umask).
std::expected<void, std::string> write_atomically(const std::filesystem::path& file, std::string_view bytes,
                                                  mode_t mode);
// The same with the whole contents of the file open at `source` (read from its
// start, whatever its offset).
std::expected<void, std::string> copy_atomically(const std::filesystem::path& file, int source, mode_t mode);

// Removes the temporary files of `file` that an interrupted write left beside
// it: regular files of ours named exactly as write_atomically names them.
void remove_stale_temporaries(const std::filesystem::path& file);

}  // namespace tv::framework::plugins
