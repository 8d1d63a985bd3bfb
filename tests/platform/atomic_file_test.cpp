/*
 * Exercises whole-file replacement in a real temporary folder, then the random hex helper. Each
 * pass of the replacement test carries one file through a good write, a failed fill and a blocked
 * temporary name, so the later checks rely on the text and mode left by the first. The pass ends
 * by emptying the folder for the next.
 */
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/owned_fd.hpp"
#include "platform/random.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using tv::platform::replace_file;
using tv::platform::write_all;

namespace {
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// lstat does not follow links, and the mask strips the file type so that only permission bits are
// compared.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}
size_t entries(const fs::path& dir) {
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
}  // namespace

// Both ways of naming the file (a path, or a name in an open folder): the
// mode is exact whatever the umask, a failed fill keeps the old file whole with
// the fill's errno, and no temporary file stays either way.
TEST(ReplaceFile, ReplacesWholeOrKeepsTheOldFile) {
    tv::test::TempDir dir;
    const tv::platform::OwnedFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    // This umask would cut 0644 down to 0600, so the mode check below would expose a file that was
    // merely created with the requested mode.
    const mode_t old_umask = ::umask(077);
    for (const bool in_folder : {false, true}) {
        SCOPED_TRACE(in_folder ? "in an open folder" : "by path");
        const fs::path file = dir.path() / "data.json";
        const int at = in_folder ? folder.get() : AT_FDCWD;
        const std::string name = in_folder ? "data.json" : file.string();
        const std::string temp = in_folder ? ".data.tmp" : (dir.path() / ".data.tmp").string();
        const std::string text = "first";
        ASSERT_TRUE(
            replace_file(at, name, temp, 0644, [&](int fd) { return write_all(fd, text.data(), text.size()); }));
        EXPECT_EQ(read_text(file), "first");
        EXPECT_EQ(mode_of(file), 0644u);

        // Three bytes are written before the failure, and the mode differs from the old one, so
        // any leak into the old file would show.
        auto failed = replace_file(at, name, temp, 0600, [&](int fd) {
            write_all(fd, "par", 3);
            errno = ENOSPC;
            return false;
        });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), ENOSPC);
        EXPECT_EQ(read_text(file), "first");
        EXPECT_EQ(mode_of(file), 0644u);
        EXPECT_EQ(entries(dir.path()), 1u);

        // A temporary name that is taken (or a link) is never written through.
        fs::create_symlink(file, dir.path() / ".data.tmp");
        // The fill succeeds, so only the taken name can cause the error.
        auto taken = replace_file(at, name, temp, 0600, [](int) { return true; });
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), EEXIST);
        EXPECT_EQ(read_text(file), "first");
        fs::remove(dir.path() / ".data.tmp");
        fs::remove(file);
    }
    ::umask(old_umask);
}

TEST(RandomHex, LengthAlphabetAndFreshness) {
    // Zero bytes must give an empty string, not an error.
    for (const size_t bytes : {size_t(0), size_t(8), size_t(32)}) {
        auto hex = tv::platform::random_hex(bytes);
        ASSERT_TRUE(hex);
        EXPECT_EQ(hex->size(), bytes * 2);
        EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
    }
    EXPECT_NE(tv::platform::random_hex(16), tv::platform::random_hex(16));
}
