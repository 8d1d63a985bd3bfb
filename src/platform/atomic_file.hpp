#pragma once
// Replacing a file whole: the new contents go to a fresh temporary file beside
// it, get the file's mode, are flushed to the disk and closed (a close error is
// a failed write), and are then renamed over the file; the folder is flushed
// too, so that the rename itself reaches the disk. A crash at any moment leaves
// either the old file or the new one, whole; a failure removes the temporary
// file and leaves the old file.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace tv::platform {

// Writes all of `size` bytes, through interruptions; false with errno set when
// the descriptor refuses them.
bool write_all(int fd, const char* data, std::size_t size);

// Replaces `name` with what `fill` writes to the temporary file `temp_name`
// (created only if it does not exist, never through a link); `fill` answers
// false with errno set when it cannot. Both names are relative to the open
// folder `folder`, or paths when `folder` is AT_FDCWD. `mode` is applied
// exactly (not through the umask). The answer on failure is the errno of the
// step that failed.
std::expected<void, int> replace_file(int folder, const std::string& name, const std::string& temp_name, mode_t mode,
                                      const std::function<bool(int fd)>& fill);

}  // namespace tv::platform
