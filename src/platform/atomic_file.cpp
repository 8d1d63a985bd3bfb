/*
 * Writes a file's new contents under a temporary name and renames it into place. replace_file runs
 * its steps in a fixed order, and a failure between the create and the rename leaves through one
 * lambda that cleans up. write_all is a helper that a fill callback can use on the descriptor it
 * is given.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/owned_fd.hpp"

namespace tv::platform {

bool write_all(int fd, const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part of the data, so the next one goes on from there.
        done += std::size_t(w);
    }
    return true;
}

std::expected<void, int> replace_file(int folder, const std::string& name, const std::string& temp_name, mode_t mode,
                                      const std::function<bool(int fd)>& fill) {
    // A failure here returns without the cleanup: a temporary file that already existed is not
    // this call's to delete.
    OwnedFd fd(::openat(folder, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(errno);
    // The error number is taken by value before the cleanup runs, so close and unlinkat cannot
    // overwrite it.
    auto fail = [&](int e) -> std::expected<void, int> {
        fd.reset();
        ::unlinkat(folder, temp_name.c_str(), 0);
        return std::unexpected(e);
    };
    if (!fill(fd.get())) return fail(errno);
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (::fsync(fd.get()) != 0) return fail(errno);
    // A write the file system only reports at the close must not be renamed
    // over a good file.
    if (::close(fd.release()) != 0) return fail(errno);
    if (::renameat(folder, temp_name.c_str(), folder, name.c_str()) != 0) return fail(errno);
    if (folder != AT_FDCWD) {
        ::fsync(folder);
    } else {
        // A bare file name has an empty parent, which stands for the current folder.
        const std::string parent = std::filesystem::path(name).parent_path().string();
        if (const OwnedFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
            ::fsync(dir.get());
    }
    return {};
}

}  // namespace tv::platform
