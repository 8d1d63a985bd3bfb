#pragma once
// The text of a system error number, safe from any thread (std::strerror shares
// one buffer between threads).
#include <string>

namespace tv::platform {

// "No such file or directory" for ENOENT.
std::string errno_text(int err);
// The same followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace tv::platform
