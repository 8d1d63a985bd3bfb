/*
 * Checks how sign-in credentials are stored, read and deleted, the commands built on that, and how
 * the API base and the configuration folder are chosen. Most tests point XDG_CONFIG_HOME at a
 * temporary directory, so the real credentials of whoever runs them stay untouched. A read has
 * three outcomes that callers must tell apart: an error, success with nothing stored, and success
 * with credentials. Captured stderr is searched both for the expected log lines and for secrets
 * that must not appear there.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "auth/commands.hpp"
#include "auth/credentials.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using tv::test::ScopedEnv;
using tv::test::TempDir;

// The order of the members matters: xdg takes its value from dir, so dir must be built first, and
// it is destroyed last.
struct ConfigHome {
    TempDir dir{"tvauth"};
    ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().c_str()};
    fs::path file() const { return dir.path() / "com.tollivance.recorder" / "credentials.json"; }
    // Creates the folder if needed and replaces the file with exactly these bytes, so broken JSON
    // and invalid UTF-8 can be planted as well.
    void write(const std::string& bytes) const {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << bytes;
    }
};

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The mask drops the file type and keeps the permission bits. The zeroed struct makes a failed
// stat give 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The non-ASCII name shows whether UTF-8 survives storing, and the missing image shows how an
// absent value is written.
tv::auth::StoredCredentials sample(std::string token = "tvdt_secret_token_1", std::string email = "a@example.test") {
    return {token, {"u1", std::string("Ana Ñ"), email, std::nullopt}};
}

TEST(Credentials, ReaderTable) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no file
        const char* outcome;              // "none", "ok", or the error's prefix
        const char* detail;               // part of the error text, or the line written
    };
    // Name and image are left out on purpose: both are optional when reading, while id and email
    // are required.
    const std::string good_user = R"({"id":"u1","email":"a@example.test"})";
    // Unknown keys are accepted, but a repeated known key is refused instead of letting one of the
    // two values win. Invalid UTF-8 already fails as a read error, before the JSON is parsed. The
    // cut-off file breaks in the middle of its token, where a parser's message could easily quote
    // it.
    const Case cases[] = {
        {"no file", std::nullopt, "none", "read_credentials: file not found"},
        {"empty file", "", "Deserialize error: ", "line 1"},
        {"extra keys at both levels",
         R"({"token":"t","extra":[1,{"token":2}],"user":{"id":"u1","email":"a@example.test","plan":"pro"}})", "ok",
         "read_credentials: found"},
        {"surrounding white space", "\n  {\"token\":\"t\",\"user\":" + good_user + "}\n\n", "ok", "found"},
        {"duplicate top-level key", R"({"token":"t","token":"u","user":)" + good_user + "}",
         "Deserialize error: ", "duplicate field `token`"},
        {"duplicate user key", R"({"token":"t","user":{"id":"u1","email":"a@x","email":"b@x"}})",
         "Deserialize error: ", "duplicate field `email` in struct AuthUser"},
        {"invalid UTF-8", "{\"token\":\"t\xff\",\"user\":" + good_user + "}",
         "Failed to read credentials: ", "read_credentials: error = "},
        {"trailing text", "{\"token\":\"t\",\"user\":" + good_user + "} x", "Deserialize error: ", "line 1"},
        {"missing email", R"({"token":"t","user":{"id":"u1"}})", "Deserialize error: ", "missing field `email`"},
        {"missing user", R"({"token":"t"})", "Deserialize error: ", "missing field `user`"},
        {"id of the wrong type", R"({"token":"t","user":{"id":7,"email":"a@x"}})",
         "Deserialize error: ", "invalid type for field `id`"},
        {"not an object", "[]", "Deserialize error: ", "struct StoredCredentials"},
        {"cut-off file keeps its token out of the message", R"({"token":"tvdt_TOPSECRET)",
         "Deserialize error: ", "line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigHome home;
        if (c.file) home.write(*c.file);
        // The capture spans just the read, so the searches below see only what it logged.
        testing::internal::CaptureStderr();
        auto r = tv::auth::read_credentials();
        std::string err = testing::internal::GetCapturedStderr();
        std::string outcome = c.outcome;
        if (outcome == "none") {
            ASSERT_TRUE(r.has_value());
            // A missing file is a success that holds an empty optional, which is why the result is
            // unwrapped twice.
            EXPECT_FALSE(r->has_value());
            EXPECT_NE(err.find(c.detail), std::string::npos) << err;
        } else if (outcome == "ok") {
            ASSERT_TRUE(r.has_value()) << r.error();
            ASSERT_TRUE(r->has_value());
            EXPECT_EQ((*r)->user.email, "a@example.test");
            EXPECT_FALSE((*r)->user.name.has_value());
            EXPECT_NE(err.find(c.detail), std::string::npos) << err;
            // The read is logged, the user's address is not.
            EXPECT_EQ(err.find("a@example.test"), std::string::npos) << err;
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().starts_with(outcome)) << r.error();
            // The detail may stand in the returned error or in the log: for invalid UTF-8 it is
            // the log line. Joining both lets one search cover every case.
            const std::string all = r.error() + "\n" + err;
            EXPECT_NE(all.find(c.detail), std::string::npos) << all;
            // A failed read must not be logged as "found", nor as "file not found".
            EXPECT_EQ(err.find("found"), std::string::npos) << err;
            // The error text can travel further than the log, so it must not carry any part of the
            // token.
            EXPECT_EQ(r.error().find("TOPSECRET"), std::string::npos) << r.error();
        }
    }
}

TEST(Credentials, WritesPrettyOwnerOnlyFileAndReadsItBack) {
    ConfigHome home;
    home.write("{}");
    // Starting from a file that others can read proves that storing tightens an existing file too,
    // not just one it creates.
    fs::permissions(home.file(), fs::perms(0644));
    ASSERT_EQ(mode_of(home.file()), 0644u);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(tv::auth::store_credentials(sample()).has_value());
    std::string err = testing::internal::GetCapturedStderr();
    // The exact text fixes the two-space indent, the order of the keys, null for the absent image
    // and the lack of a final line end. The bytes C3 91 are the letter Ñ in UTF-8.
    EXPECT_EQ(slurp(home.file()),
              "{\n  \"token\": \"tvdt_secret_token_1\",\n  \"user\": {\n    \"id\": \"u1\",\n    \"name\": \"Ana "
              "\xC3\x91\",\n"
              "    \"email\": \"a@example.test\",\n    \"image\": null\n  }\n}");
    EXPECT_EQ(mode_of(home.file()), 0600u);
    EXPECT_EQ(mode_of(home.file().parent_path()), 0700u);
    // The log names the path and reports that the stored file was read back, and the next check
    // makes sure the token is not in it.
    EXPECT_NE(err.find("store_credentials: stored to " + home.file().string() + ", round-trip verify = Ok(true)"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("tvdt_secret_token_1"), std::string::npos);
    // The second write replaces the first whole; no temporary file stays behind.
    ASSERT_TRUE(tv::auth::store_credentials(sample("tvdt_2", "b@example.test")).has_value());
    auto back = tv::auth::read_credentials();
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ((*back)->token, "tvdt_2");
    EXPECT_EQ((*back)->user.email, "b@example.test");
    size_t entries = 0;
    // Counts the folder's entries; one means that only credentials.json is left. The cast to void
    // just keeps the unused variable quiet.
    for (auto& e : fs::directory_iterator(home.file().parent_path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(Credentials, FailedWritesKeepTheStoredCredentials) {
    ConfigHome home;
    ASSERT_TRUE(tv::auth::store_credentials(sample()).has_value());
    const std::string before = slurp(home.file());

    // Text that is not UTF-8 cannot be written as JSON.
    auto bad = sample();
    bad.user.email = "x\xff";
    auto r = tv::auth::store_credentials(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Serialize error: ")) << r.error();
    // Serializing fails before the file is touched, so the old bytes must be identical.
    EXPECT_EQ(slurp(home.file()), before);

    // A write that fails half-way (the file size limit) leaves the old file whole.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with an error instead.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Sixteen bytes are fewer than the JSON needs, so the write fails part of the way. Only the
    // soft limit is lowered, as an unprivileged process could not raise the hard one again.
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto w = tv::auth::store_credentials(sample("tvdt_other_token"));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    // The checks wait until limit and signal handler are restored: both hold for the whole
    // process, and a failed ASSERT returns at once and would leave them changed.
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().starts_with("Failed to write credentials: ")) << w.error();
    EXPECT_EQ(slurp(home.file()), before);
}

TEST(Credentials, CommandsWithoutAndWithAFile) {
    ConfigHome home;
    testing::internal::CaptureStderr();
    auto status = tv::auth::check_auth_status();
    auto token = tv::auth::get_device_token();
    // Signing out with nothing stored still succeeds, with null as its answer.
    auto out = tv::auth::sign_out();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->dump(), R"({"authenticated":false,"user":null})");
    EXPECT_EQ(token.error(), "Not authenticated");
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->is_null());
    const std::string pfx = "[auth][pid=" + std::to_string(::getpid()) + "] ";
    // The two lines are matched as one text, which also fixes their order: the command logs its
    // call first, then the read it relies on.
    EXPECT_NE(err.find(pfx + "check_auth_status called\n" + pfx + "read_credentials: file not found\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(pfx + "delete_credentials: deleting " + home.file().string()), std::string::npos) << err;

    home.write("");
    // A file that cannot be parsed is reported as an error and not as signed out, which is the
    // answer for a missing file.
    EXPECT_TRUE(tv::auth::check_auth_status().error().starts_with("Deserialize error: "));

    // Storing also works over the broken file left by the step before.
    ASSERT_TRUE(tv::auth::store_credentials(sample()).has_value());
    EXPECT_EQ(tv::auth::check_auth_status()->dump(),
              R"({"authenticated":true,"user":{"id":"u1","name":"Ana Ñ","email":"a@example.test","image":null}})");
    EXPECT_EQ(tv::auth::get_device_token()->get<std::string>(), "tvdt_secret_token_1");
    ASSERT_TRUE(tv::auth::sign_out().has_value());
    EXPECT_FALSE(fs::exists(home.file()));
}

TEST(Credentials, ApiBaseAndPathFallback) {
    {
        ScopedEnv e("TOLLIVANCE_API_URL", nullptr);
        EXPECT_EQ(tv::auth::api_base(), TV_DEFAULT_API_BASE_FOR_TEST);
    }
    // The value is taken as it stands: surrounding spaces and a final slash are kept.
    for (const char* v : {"", "http://127.0.0.1:9/", "  spaced "}) {
        ScopedEnv e("TOLLIVANCE_API_URL", v);
        EXPECT_EQ(tv::auth::get_api_base()->get<std::string>(), v);
    }
    {
        // A value that is not valid UTF-8 is ignored in favour of the default.
        ScopedEnv e("TOLLIVANCE_API_URL", "http://x\xff");
        EXPECT_EQ(tv::auth::api_base(), TV_DEFAULT_API_BASE_FOR_TEST);
    }
    TempDir cwd("tvcwd");
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the temporary one is removed.
    auto old = fs::current_path();
    fs::current_path(cwd.path());
    {
        ScopedEnv h("HOME", nullptr);
        ScopedEnv x("XDG_CONFIG_HOME", nullptr);
        // With neither variable set, the folder falls back to the working directory. Asking for
        // the path also creates the folder, as the next check shows.
        EXPECT_EQ(tv::auth::credentials_path().value(), cwd.path() / "com.tollivance.recorder" / "credentials.json");
        EXPECT_TRUE(fs::is_directory(cwd.path() / "com.tollivance.recorder"));
    }
    fs::current_path(old);
}

// A configuration folder that is not a private folder of ours is refused, and
// no other folder takes its place.
TEST(Credentials, ForeignOrLinkedConfigFolderIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& app_dir, const fs::path& elsewhere)> make;
        const char* why;
    };
    const Case cases[] = {
        {"owned by another user",
         [](const fs::path& d, const fs::path&) {
             fs::create_directory(d);
             // Changing the owner takes root. The mode 0777 set afterwards leaves the folder
             // writable for everyone, so a refusal can only come from its owner and not from
             // missing permissions.
             ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
             ::chmod(d.c_str(), 0777);
         },
         "owned by another user"},
        {"a link to another folder",
         [](const fs::path& d, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, d); },
         "symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without root this case is reported as a failure instead of being skipped silently, and
        // the loop goes on to the link case.
        if (std::string(c.name) == "owned by another user" && ::geteuid() != 0) {
            ADD_FAILURE() << "needs root to give a folder to another user";
            continue;
        }
        TempDir base("tvforeign"), elsewhere("tvelsewhere");
        ScopedEnv x("XDG_CONFIG_HOME", base.path().c_str());
        const fs::path app_dir = base.path() / "com.tollivance.recorder";
        c.make(app_dir, elsewhere.path());
        auto stored = tv::auth::store_credentials(sample());
        ASSERT_FALSE(stored.has_value());
        EXPECT_TRUE(stored.error().starts_with("Failed to write credentials: refusing folder " + app_dir.string()))
            << stored.error();
        EXPECT_NE(stored.error().find(c.why), std::string::npos) << stored.error();
        // Reading must fail as well; answering "nothing stored" would hide the refused folder.
        auto read = tv::auth::read_credentials();
        ASSERT_FALSE(read.has_value());
        EXPECT_NE(read.error().find(c.why), std::string::npos) << read.error();
        EXPECT_FALSE(tv::auth::delete_credentials().has_value());
        EXPECT_FALSE(fs::exists(app_dir / "credentials.json"));
        // The link points here, so a file written through it would show up in this directory.
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    }
}

}  // namespace
