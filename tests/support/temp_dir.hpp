#pragma once
#include <filesystem>
#include <string>

namespace tv::test {

// A fresh folder under the test's temporary area, removed with everything in it
// when the object goes away.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tvtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, restoring it after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);  // value nullptr = unset
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// The value of a required environment variable; fails the current test (and
// returns empty) when it is missing: services the tests need are never skipped.
std::string require_env(const char* name);

}  // namespace tv::test
