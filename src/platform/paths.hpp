#pragma once
// Where the program keeps its files on the Linux desktop.
//   config  $XDG_CONFIG_HOME/com.tollivance.recorder/   (credentials)
//   state   $XDG_STATE_HOME/com.tollivance.recorder/    (ribbon trace)
//   data    $XDG_DATA_HOME/com.tollivance.recorder/     (settings store, web storage)
//   temp    ${TMPDIR:-/tmp}/tollivance-<uid>/           (artifacts, recordings folder, lock file)
//           or, when that name is not a private folder of ours,
//           $XDG_CACHE_HOME/com.tollivance.recorder/tmp/
// The temporary folder is private: created 0700, and never a symbolic link,
// something other than a directory, or a folder owned by another user.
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
// The state folder's path, neither created nor checked. Throws PathError when
// there is no home folder to put it in.
std::filesystem::path state_dir_path();

// The private per-user temporary folder, resolved once per process: the usual
// one when it is ours, otherwise the fallback under the cache folder (said once
// on standard error). Checked (and created again if removed) on every call.
// Throws PathError naming the paths when neither can be used.
std::filesystem::path private_temp_dir();

// Checks (and creates when missing) `dir` as a private folder of ours: a real
// directory (not a link), owned by the effective user, mode narrowed to 0700.
// Throws PathError naming the path.
void ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tv::platform
