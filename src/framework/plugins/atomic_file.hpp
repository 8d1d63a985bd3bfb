#pragma once
// Replacing a file whole: the new contents go to a fresh temporary file beside
// it (named temp_prefix(file) + a random suffix), are flushed to the disk, get
// the file's mode and are then renamed over the file, and the folder is
// flushed too. A crash at any moment leaves either the old file or the new
// one, whole; a failure removes the temporary file and leaves the old file.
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

}  // namespace tv::framework::plugins
