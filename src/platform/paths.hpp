#pragma once
// Where the program keeps its files on the Linux desktop.
//   config  $XDG_CONFIG_HOME/com.tollivance.recorder/   (credentials)
//   state   $XDG_STATE_HOME/com.tollivance.recorder/    (ribbon trace)
//   data    $XDG_DATA_HOME/com.tollivance.recorder/     (settings store, web storage)
//   temp    ${TMPDIR:-/tmp}/tollivance-<uid>/           (artifacts, recordings folder, lock file)
// The temporary folder is private: created 0700, and refused when the path is a
// symbolic link, not a directory, or owned by another user.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tv::platform {

inline constexpr const char* kAppIdentifier = "com.tollivance.recorder";

class PathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Folders of the application (created 0700 when missing). Throw PathError.
std::filesystem::path config_dir();
std::filesystem::path state_dir();
std::filesystem::path data_dir();

// The private per-user temporary folder, created and checked on every call.
// Throws PathError with a message naming the path when it cannot be used.
std::filesystem::path private_temp_dir();

// Checks (and creates when missing) `dir` as a private folder of ours: a real
// directory (not a link), owned by the effective user, mode narrowed to 0700.
// Throws PathError naming the path.
void ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tv::platform
