#include "platform/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/errno_text.hpp"
#include "platform/log.hpp"
#include "platform/owned_fd.hpp"

namespace tv::platform {
namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    throw PathError("HOME is not set");
}

fs::path xdg_base(const char* var, const char* fallback_rel) {
    const char* v = std::getenv(var);
    // The XDG rules ignore relative paths.
    if (v && *v == '/') return v;
    return home_dir() / fallback_rel;
}

// Creates every missing component of `dir`, each with mode 0700 (as the XDG
// rules ask of the base folders too).
void make_dirs(const fs::path& dir) {
    fs::path partial;
    for (const auto& part : dir.parent_path()) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) break;  // the last mkdir says why
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw PathError("cannot create folder " + dir.string() + ": " + platform::errno_text(errno));
    }
}

fs::path app_dir(const char* var, const char* fallback_rel) {
    fs::path dir = xdg_base(var, fallback_rel) / kAppIdentifier;
    ensure_private_dir(dir);
    return dir;
}

}  // namespace

void ensure_private_dir(const fs::path& dir) {
    make_dirs(dir);
    const OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        struct stat lst {};
        if (::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            throw PathError("refusing folder " + dir.string() + ": it is a symbolic link");
        }
        if (e == ENOTDIR) {
            throw PathError("refusing folder " + dir.string() + ": it is not a directory");
        }
        throw PathError("cannot open folder " + dir.string() + ": " + platform::errno_text(e));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        int e = errno;
        throw PathError("cannot inspect folder " + dir.string() + ": " + platform::errno_text(e));
    }
    if (!S_ISDIR(st.st_mode)) {
        throw PathError("refusing folder " + dir.string() + ": it is not a directory");
    }
    if (st.st_uid != ::geteuid()) {
        throw PathError("refusing folder " + dir.string() + ": it is owned by another user (uid " +
                        std::to_string(st.st_uid) + ")");
    }
    if ((st.st_mode & 07777) != 0700) {
        if (::fchmod(fd.get(), 0700) != 0) {
            int e = errno;
            throw PathError("cannot narrow folder " + dir.string() + " to 0700: " + platform::errno_text(e));
        }
    }
}

fs::path config_dir() { return app_dir("XDG_CONFIG_HOME", ".config"); }
fs::path state_dir() { return app_dir("XDG_STATE_HOME", ".local/state"); }
fs::path state_dir_path() { return xdg_base("XDG_STATE_HOME", ".local/state") / kAppIdentifier; }
fs::path data_dir() { return app_dir("XDG_DATA_HOME", ".local/share"); }

namespace {

// The temporary folder this process resolved, with the inputs it came from.
struct ResolvedTemp {
    fs::path usual;
    fs::path fallback;
    fs::path dir;
};
std::mutex g_temp_mu;
std::optional<ResolvedTemp> g_temp;

}  // namespace

fs::path private_temp_dir() {
    const char* t = std::getenv("TMPDIR");
    fs::path base = (t && *t == '/') ? fs::path(t) : fs::path("/tmp");
    fs::path usual = base / ("tollivance-" + std::to_string(::geteuid()));
    fs::path fallback;
    try {
        fallback = xdg_base("XDG_CACHE_HOME", ".cache") / kAppIdentifier / "tmp";
    } catch (const PathError&) {
        // No cache folder: only the usual folder can serve.
    }
    std::lock_guard lk(g_temp_mu);
    // Resolved once: the environment does not change in a running program (tests
    // that change it get a new resolution).
    if (g_temp && g_temp->usual == usual && g_temp->fallback == fallback) {
        ensure_private_dir(g_temp->dir);
        return g_temp->dir;
    }
    try {
        ensure_private_dir(usual);
        g_temp = ResolvedTemp{usual, fallback, usual};
        return usual;
    } catch (const PathError& e) {
        // Someone else holds the usual name (a folder of theirs, a link, a file):
        // a private folder under our own cache folder takes its place, so that
        // they cannot stop us from recording.
        if (fallback.empty()) throw;
        try {
            ensure_private_dir(fallback.parent_path());
            ensure_private_dir(fallback);
        } catch (const PathError& again) {
            throw PathError(std::string(e.what()) + "; the fallback failed too: " + again.what());
        }
        stderr_line(std::string("private temporary folder: ") + e.what() + "; using " + fallback.string() + " instead");
        g_temp = ResolvedTemp{usual, fallback, fallback};
        return fallback;
    }
}

}  // namespace tv::platform
