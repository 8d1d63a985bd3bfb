/*
 * Replaces a file so that readers see either the old contents or the complete new ones. Both
 * writers hand replace_file a callback that fills a randomly named temporary in the target's own
 * folder, which is then synced and renamed over the target. A process that dies midway can leave
 * such a temporary behind; remove_stale_temporaries recognises it by the same prefix and suffix
 * length.
 */
#include "framework/plugins/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "framework/text.hpp"
#include "platform/errno_text.hpp"

namespace tv::framework::plugins {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSuffixDigits = 16;

bool write_all(int fd, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w < 0) {
            // A signal before any byte was written is no failure; a short write just moves `done`
            // forward.
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(w);
    }
    return true;
}

// `fill` writes the contents to the temporary file and answers false with
// errno set when it cannot.
std::expected<void, std::string> replace_file(const fs::path& file, mode_t mode, const std::function<bool(int)>& fill) {
    auto failed = [&](int e) {
        return std::unexpected(detail::fmt("cannot write {}: {}", file.string(), platform::errno_text(e)));
    };
    // Each byte gives two hex digits, so 8 bytes make the 16 that remove_stale_temporaries
    // expects; 0xa7 becomes "a7".
    unsigned char rnd[kSuffixDigits / 2];
    if (getrandom(rnd, sizeof rnd, 0) != sizeof rnd) return std::unexpected(std::string("no random source"));
    std::string suffix;
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : rnd) {
        suffix += hex[c >> 4];
        suffix += hex[c & 15];
    }
    const fs::path tmp = file.parent_path() / (temp_prefix(file) + suffix);
    // O_EXCL refuses a name that already exists, and 0600 keeps the contents private until the
    // final mode is set.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failed(errno);
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return failed(e);
    };
    if (!fill(fd)) return fail(errno);
    // fchmod sets `mode` exactly, since the umask does not apply to it.
    if (::fchmod(fd, mode) != 0) return fail(errno);
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete contents.
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        // Saved first because unlink may overwrite errno.
        const int e = errno;
        ::unlink(tmp.c_str());
        return failed(e);
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return failed(e);
    }
    // The rename itself reaches the disk with the folder.
    if (int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    // Syncing the folder is best effort: its failure is not reported, as the new file is already
    // in place.
    return {};
}

}  // namespace

std::string temp_prefix(const fs::path& file) { return "." + file.filename().string() + ".tmp-"; }

std::expected<void, std::string> write_atomically(const fs::path& file, std::string_view bytes, mode_t mode) {
    return replace_file(file, mode, [&](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
}

std::expected<void, std::string> copy_atomically(const fs::path& file, int source, mode_t mode) {
    return replace_file(file, mode, [&](int fd) {
        std::vector<char> buf(1 << 16);
        // pread with its own offset copies from byte 0 wherever `source` stands and leaves that
        // position unmoved.
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(source, buf.data(), buf.size(), at);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) return true;
            if (!write_all(fd, buf.data(), size_t(n))) return false;
            at += n;
        }
    });
}

// Must not run during a write of the same file, whose live temporary matches too. A folder that
// cannot be opened yields no entries.
void remove_stale_temporaries(const fs::path& file) {
    const std::string prefix = temp_prefix(file);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + kSuffixDigits ||
            name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
            continue;
        struct stat st {};
        // lstat does not follow links, so a symbolic link with a matching name is left alone, as
        // are other users' files.
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            ::unlink(e.path().c_str());
    }
}

}  // namespace tv::framework::plugins
