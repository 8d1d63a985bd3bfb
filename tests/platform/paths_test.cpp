#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using tv::platform::PathError;

namespace {
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}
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
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    tv::platform::private_temp_dir();
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(PrivateTempDir, RefusesPlantedThings) {
    struct Case {
        const char* what;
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
        {"regular file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; },
         "not a directory"},
        {"dangling link",
         [](const fs::path& at, const fs::path& base) { fs::create_symlink(base / "nowhere", at); },
         "symbolic link"},
    };
    for (const auto& c : cases) {
        tv::test::TempDir base;
        tv::test::ScopedEnv env("TMPDIR", base.path().c_str());
        fs::path at = base.path() / private_name();
        c.plant(at, base.path());
        try {
            tv::platform::private_temp_dir();
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const PathError& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find(at.string()), std::string::npos) << c.what << ": " << msg;
            EXPECT_NE(msg.find(c.expect), std::string::npos) << c.what << ": " << msg;
        }
    }
}

TEST(PrivateTempDir, RefusesFolderOwnedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder owned by someone else";
    tv::test::TempDir base;
    tv::test::ScopedEnv env("TMPDIR", base.path().c_str());
    fs::path at = base.path() / private_name();
    ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
    ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
    try {
        tv::platform::private_temp_dir();
        ADD_FAILURE() << "foreign folder accepted";
    } catch (const PathError& e) {
        EXPECT_NE(std::string(e.what()).find("owned by another user"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(at.string()), std::string::npos);
    }
}

TEST(AppDirs, FollowXdgVariables) {
    tv::test::TempDir base;
    tv::test::ScopedEnv c("XDG_CONFIG_HOME", (base.path() / "cfg").c_str());
    tv::test::ScopedEnv s("XDG_STATE_HOME", (base.path() / "state").c_str());
    tv::test::ScopedEnv d("XDG_DATA_HOME", (base.path() / "data").c_str());
    EXPECT_EQ(tv::platform::config_dir(), base.path() / "cfg" / "com.tollivance.recorder");
    EXPECT_EQ(tv::platform::state_dir(), base.path() / "state" / "com.tollivance.recorder");
    EXPECT_EQ(tv::platform::data_dir(), base.path() / "data" / "com.tollivance.recorder");
    EXPECT_EQ(mode_of(tv::platform::config_dir()), 0700u);
}
