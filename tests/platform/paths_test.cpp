/*
 * Exercises the choice of a private temporary folder and the per-application folders on a real
 * file system. Each test points TMPDIR or the XDG variables into a fresh TempDir, so the variables
 * must be set before the function under test is called. The folder tests then plant something at
 * the expected name, call private_temp_dir() and look at the path returned, the mode on disk and,
 * when a name is refused, the message. Planted objects are also checked for being left as they
 * were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using tv::platform::PathError;

namespace {
// Uses lstat so that a symbolic link is reported as itself and not as its target. The mask drops
// the file type and keeps the permission bits along with setuid, setgid and sticky.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}
// The name carries the effective user id, so root's folder is "tollivance-0" and two users sharing
// one TMPDIR do not collide.
std::string private_name() { return "tollivance-" + std::to_string(::geteuid()); }
}  // namespace

TEST(PrivateTempDir, CreatedWith0700UnderTmpdir) {
    tv::test::TempDir base;
    tv::test::ScopedEnv env("TMPDIR", base.path().c_str());
    fs::path dir = tv::platform::private_temp_dir();
    EXPECT_EQ(dir, base.path() / private_name());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    // A second call accepts the folder it made.
    EXPECT_EQ(tv::platform::private_temp_dir(), dir);
}

TEST(PrivateTempDir, WiderModeIsNarrowed) {
    tv::test::TempDir base;
    tv::test::ScopedEnv env("TMPDIR", base.path().c_str());
    fs::path dir = base.path() / private_name();
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // The mode given to mkdir is cut by the umask, while chmod's is not, so this makes sure the
    // folder really starts out at 0777.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    tv::platform::private_temp_dir();
    EXPECT_EQ(mode_of(dir), 0700u);
}

// Something planted at the usual name (by another user, say) is left alone and
// a private folder under our cache folder serves instead, said once.
TEST(PrivateTempDir, PlantedThingsAreAvoided) {
    struct Case {
        const char* what;
        // Called with the path to occupy and the base folder, where a case can put further things
        // such as a link's target.
        std::function<void(const fs::path&, const fs::path&)> plant;
        const char* expect;
    };
    std::vector<Case> cases = {
        {"symbolic link",
         [](const fs::path& at, const fs::path& base) {
             fs::create_directory(base / "elsewhere");
             fs::create_directory_symlink(base / "elsewhere", at);
         },
         "symbolic link"},
        {"regular file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; }, "not a directory"},
        {"dangling link", [](const fs::path& at, const fs::path& base) { fs::create_symlink(base / "nowhere", at); },
         "symbolic link"},
        {"folder of another user",
         [](const fs::path& at, const fs::path&) {
             // Giving a folder to another user needs root. An ASSERT inside this lambda returns
             // from the lambda alone, so the loop body still goes on after a failure here.
             ASSERT_EQ(::geteuid(), 0u) << "needs root to make a folder owned by someone else";
             ASSERT_EQ(::mkdir(at.c_str(), 0777), 0);
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         },
         "owned by another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new base for each case means a new refused path, and its message is expected again
        // each time; a single "already said" flag for the whole process would fail from the second
        // case on.
        tv::test::TempDir base;
        tv::test::ScopedEnv env("TMPDIR", base.path().c_str());
        // Keeps the fallback inside the test's own folder instead of the real cache folder of
        // whoever runs the tests.
        tv::test::ScopedEnv cache("XDG_CACHE_HOME", (base.path() / "cache").c_str());
        fs::path at = base.path() / private_name();
        c.plant(at, base.path());
        struct stat before {};
        ::lstat(at.c_str(), &before);
        testing::internal::CaptureStderr();
        fs::path dir, again;
        try {
            dir = tv::platform::private_temp_dir();
            // The second call runs under the same capture, so a repeated message would show up in
            // the text checked below.
            again = tv::platform::private_temp_dir();
        } catch (const PathError& e) {
            ADD_FAILURE() << e.what();
        }
        std::string err = testing::internal::GetCapturedStderr();
        const fs::path fallback = base.path() / "cache" / "com.tollivance.recorder" / "tmp";
        EXPECT_EQ(dir, fallback);
        EXPECT_EQ(again, fallback);
        EXPECT_EQ(mode_of(fallback), 0700u);
        // Said once, naming the refused path and why.
        EXPECT_NE(err.find(at.string()), std::string::npos) << err;
        EXPECT_NE(err.find(c.expect), std::string::npos) << err;
        // The first and last position of the path agree only if it occurs once.
        EXPECT_EQ(err.find(at.string()), err.rfind(at.string())) << err;
        struct stat after {};
        ::lstat(at.c_str(), &after);
        // Same inode and owner as before the calls: the planted object was neither replaced nor
        // taken over.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        // Only the symbolic link case makes this folder; it must stay empty, or something was
        // created through the link.
        if (fs::exists(base.path() / "elsewhere")) {
            EXPECT_TRUE(fs::is_empty(base.path() / "elsewhere"));
        }
    }
}

TEST(PrivateTempDir, FailsWhenTheFallbackIsPlantedToo) {
    tv::test::TempDir base;
    tv::test::ScopedEnv env("TMPDIR", base.path().c_str());
    tv::test::ScopedEnv cache("XDG_CACHE_HOME", (base.path() / "cache").c_str());
    fs::create_directories(base.path() / "cache");
    fs::create_directory(base.path() / "elsewhere");
    fs::create_directory_symlink(base.path() / "elsewhere", base.path() / private_name());
    // The link sits one level above the "tmp" folder that would be used, so checking just the last
    // path component would miss it.
    fs::create_directory_symlink(base.path() / "elsewhere", base.path() / "cache" / "com.tollivance.recorder");
    try {
        tv::platform::private_temp_dir();
        ADD_FAILURE() << "a planted fallback was accepted";
    } catch (const PathError& e) {
        std::string msg = e.what();
        // With no usable folder left, the error has to name both refused places so that a user can
        // tell what to clear away.
        EXPECT_NE(msg.find((base.path() / private_name()).string()), std::string::npos) << msg;
        EXPECT_NE(msg.find((base.path() / "cache" / "com.tollivance.recorder").string()), std::string::npos) << msg;
    }
    EXPECT_TRUE(fs::is_empty(base.path() / "elsewhere"));
}

TEST(AppDirs, FollowXdgVariables) {
    tv::test::TempDir base;
    tv::test::ScopedEnv c("XDG_CONFIG_HOME", (base.path() / "cfg").c_str());
    tv::test::ScopedEnv s("XDG_STATE_HOME", (base.path() / "state").c_str());
    tv::test::ScopedEnv d("XDG_DATA_HOME", (base.path() / "data").c_str());
    EXPECT_EQ(tv::platform::config_dir(), base.path() / "cfg" / "com.tollivance.recorder");
    EXPECT_EQ(tv::platform::state_dir(), base.path() / "state" / "com.tollivance.recorder");
    EXPECT_EQ(tv::platform::data_dir(), base.path() / "data" / "com.tollivance.recorder");
    // Nothing in the test made this folder, so config_dir() must create it, missing parents
    // included, for lstat to find it with mode 0700.
    EXPECT_EQ(mode_of(tv::platform::config_dir()), 0700u);
}
