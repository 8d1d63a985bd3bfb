#include "framework/plugins/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "framework/text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/errno_text.hpp"
#include "platform/random.hpp"

namespace tv::framework::plugins {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSuffixDigits = 16;

using platform::write_all;

// `fill` writes the contents to the temporary file and answers false with
// errno set when it cannot.
std::expected<void, std::string> replace_file(const fs::path& file, mode_t mode, const std::function<bool(int)>& fill) {
    const std::optional<std::string> suffix = platform::random_hex(kSuffixDigits / 2);
    if (!suffix) return std::unexpected(std::string("no random source"));
    const fs::path tmp = file.parent_path() / (temp_prefix(file) + *suffix);
    auto replaced = platform::replace_file(AT_FDCWD, file.string(), tmp.string(), mode, fill);
    if (!replaced)
        return std::unexpected(
            detail::fmt("cannot write {}: {}", file.string(), platform::errno_text(replaced.error())));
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

void remove_stale_temporaries(const fs::path& file) {
    const std::string prefix = temp_prefix(file);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + kSuffixDigits ||
            name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
            continue;
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            ::unlink(e.path().c_str());
    }
}

}  // namespace tv::framework::plugins
