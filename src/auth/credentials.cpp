/*
 * Reads, writes and deletes the stored token and user as a JSON file in the configuration folder.
 * Each operation resolves the path afresh, opens the folder with open_dir and then works relative
 * to that descriptor, so the folder that was checked is the one used. Text from the file and from
 * an exchange response goes through the same strict parser, whose faults travel as exceptions
 * inside it and leave as error strings. Storing ends with a read of the new file, whose outcome
 * goes to the log.
 */
#include "auth/credentials.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "platform/errno_text.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

#ifndef TV_DEFAULT_API_BASE
#error "TV_DEFAULT_API_BASE must be defined by the build"
#endif

namespace tv::auth {
namespace fs = std::filesystem;
using platform::json;
using platform::ordered_json;

namespace {

constexpr const char* kFileName = "credentials.json";

// Thrown by the parsing helpers and caught in parse_record, which turns it into the error of its
// result.
struct ParseFault {
    std::string text;
};

// Parses `text` as one JSON object whose top level (named `top_name`) and whose
// member "user" (an AuthUser) refuse duplicate keys.
json parse_checked(std::string_view text, const std::string& top_name) {
    // One frame for each object or array still open, so the stack's size tells the nesting depth.
    // Only checked frames collect keys and compare them.
    struct Frame {
        bool checked = false;
        std::string record;
        std::set<std::string> keys;
        std::string last_key;
    };
    // Declared outside the callback because it must last through the whole parse.
    std::vector<Frame> stack;
    auto cb = [&](int /*depth*/, json::parse_event_t ev, json& parsed) -> bool {
        switch (ev) {
            case json::parse_event_t::object_start: {
                Frame f;
                if (stack.empty()) {
                    f.checked = true;
                    f.record = top_name;
                } else if (stack.size() == 1 && stack.back().checked && stack.back().last_key == "user") {
                    // Applies only to an object directly under the top level whose latest key was
                    // "user". {"user":{"id":"a","id":"b"}} is refused, while {"x":{"a":1,"a":2}}
                    // passes, as the frame for "x" stays unchecked.
                    f.checked = true;
                    f.record = "struct AuthUser";
                }
                stack.push_back(std::move(f));
                break;
            }
            // Arrays need a frame too: without one, an object inside "user": [...] would be taken
            // for the user record, and the closing bracket would pop the wrong frame.
            case json::parse_event_t::array_start: stack.push_back(Frame{}); break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!stack.empty()) stack.pop_back();
                break;
            case json::parse_event_t::key: {
                if (stack.empty()) break;
                Frame& f = stack.back();
                std::string k = parsed.get<std::string>();
                // The parser by itself accepts a repeated key and keeps one of the values, so the
                // repeat has to be caught here, while the keys go by.
                if (f.checked && !f.keys.insert(k).second) {
                    throw ParseFault{"duplicate field `" + k + "` in " + f.record};
                }
                // Kept for the next object_start, which needs to know under which key the object
                // stands. The move comes last because the checks above still use k.
                f.last_key = std::move(k);
                break;
            }
            case json::parse_event_t::value: break;
        }
        // True keeps the value in the document; the callback observes and never filters.
        return true;
    };
    try {
        // The last two arguments make a syntax error throw and make comments in the text a syntax
        // error.
        return json::parse(text.begin(), text.end(), cb, true, false);
    } catch (const json::parse_error& e) {
        throw ParseFault{platform::describe_parse_error(e)};
    }
}

// Null means the key is absent; a JSON null that is present gives a non-null pointer. The pointer
// refers into obj and must not outlive it.
const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string req_string(const json& obj, const char* key, const std::string& record) {
    const json* v = member(obj, key);
    if (!v) throw ParseFault{"missing field `" + std::string(key) + "` in " + record};
    if (!v->is_string())
        throw ParseFault{"invalid type for field `" + std::string(key) + "` in " + record + ": expected a string"};
    return v->get<std::string>();
}

// An absent key and a JSON null both give nullopt, but a value of another type, such as 5, is a
// fault and is not dropped.
std::optional<std::string> opt_string(const json& obj, const char* key, const std::string& record) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string())
        throw ParseFault{"invalid type for field `" + std::string(key) + "` in " + record +
                         ": expected a string or null"};
    return v->get<std::string>();
}

// Stops at the first fault, in the order of the checks below. Unknown fields are ignored, and
// `top` changes the wording of the errors, not what is accepted.
std::expected<StoredCredentials, std::string> parse_record(std::string_view text, const std::string& top) {
    try {
        json doc = parse_checked(text, top);
        // A bare array or number is valid JSON and gets through the parser, so the object is
        // required here before its members are looked up.
        if (!doc.is_object()) throw ParseFault{"invalid type: expected " + top};
        StoredCredentials c;
        c.token = req_string(doc, "token", top);
        const json* u = member(doc, "user");
        if (!u) throw ParseFault{"missing field `user` in " + top};
        if (!u->is_object()) throw ParseFault{"invalid type for field `user` in " + top + ": expected struct AuthUser"};
        const std::string rec = "struct AuthUser";
        c.user.id = req_string(*u, "id", rec);
        c.user.name = opt_string(*u, "name", rec);
        c.user.email = req_string(*u, "email", rec);
        c.user.image = opt_string(*u, "image", rec);
        return c;
    } catch (const ParseFault& f) {
        return std::unexpected(f.text);
    }
}

std::string pid_text() { return std::to_string(::getpid()); }

// Opens the credentials folder without following a link in its place; a
// folder that is not ours (swapped in after the path was resolved) is refused
// with EPERM.
int open_dir(const fs::path& dir) {
    // O_NOFOLLOW refuses a link in the last component of the path only; links in the folders above
    // it are still followed.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid())) {
        ::close(fd);
        // Set after the close, which may itself change errno; callers read errno as the reason.
        errno = EPERM;
        return -1;
    }
    return fd;
}

std::string random_hex(size_t bytes) {
    std::vector<unsigned char> b(bytes);
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        for (auto& x : b) x = static_cast<unsigned char>(std::rand());
    }
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char x : b) {
        // High half first, so the byte 0xA7 becomes "a7" and 8 bytes give 16 digits.
        s += hex[x >> 4];
        s += hex[x & 15];
    }
    return s;
}

}  // namespace

std::string auth_line_prefix() { return "[auth][pid=" + pid_text() + "] "; }

ordered_json user_json(const AuthUser& u) {
    ordered_json j = ordered_json::object();
    j["id"] = u.id;
    // A missing name is written as null, not left out, so the object has the same keys each time;
    // opt_string reads the null back as nullopt.
    j["name"] = u.name ? ordered_json(*u.name) : ordered_json(nullptr);
    j["email"] = u.email;
    j["image"] = u.image ? ordered_json(*u.image) : ordered_json(nullptr);
    return j;
}

std::expected<StoredCredentials, std::string> parse_stored_credentials(std::string_view text) {
    return parse_record(text, "struct StoredCredentials");
}

std::expected<StoredCredentials, std::string> parse_exchange_response(std::string_view text) {
    return parse_record(text, "struct ExchangeResponse");
}

std::string credentials_file_text(const StoredCredentials& c) {
    ordered_json j = ordered_json::object();
    j["token"] = c.token;
    j["user"] = user_json(c.user);
    // The strict handler throws on a string that is not valid UTF-8; store_credentials catches
    // that before it touches the disk.
    return j.dump(2, ' ', false, ordered_json::error_handler_t::strict);
}

std::string api_base() {
    const char* v = std::getenv("TOLLIVANCE_API_URL");
    // A value that is not valid UTF-8 is treated as if the variable were not set.
    if (v && platform::valid_utf8(v)) return v;
    return TV_DEFAULT_API_BASE;
}

std::expected<fs::path, std::string> credentials_path() {
    fs::path dir;
    try {
        dir = platform::config_dir();
    } catch (const platform::PathError& e) {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        // A configuration folder that exists but failed its checks (another
        // user's, a link, not creatable) is never used, nor replaced by another:
        // the token would land where someone else can read or swap it.
        if ((xdg && *xdg == '/') || (home && *home)) return std::unexpected(std::string(e.what()));
        std::error_code ec;
        // Reached only when XDG_CONFIG_HOME is not an absolute path and HOME is unset or empty,
        // for example "conf" with no HOME. The folder then lies under the working directory, so
        // the result depends on where the program was started.
        dir = fs::current_path(ec) / platform::kAppIdentifier;
        try {
            platform::ensure_private_dir(dir);
        } catch (const platform::PathError& again) {
            return std::unexpected(std::string(again.what()));
        }
    }
    return dir / kFileName;
}

// Three outcomes: an error, an empty optional when the folder or file does not exist, or the
// credentials. Callers must test both layers.
std::expected<std::optional<StoredCredentials>, std::string> read_credentials() {
    const std::string prefix = auth_line_prefix();
    // Logs the reason and returns it under the common prefix. Text that fails to parse does not
    // pass through here and carries its own prefix.
    auto fail = [&](const std::string& why) -> std::expected<std::optional<StoredCredentials>, std::string> {
        platform::stderr_line(prefix + "read_credentials: error = " + why);
        return std::unexpected("Failed to read credentials: " + why);
    };
    auto resolved = credentials_path();
    if (!resolved) return fail(resolved.error());
    const fs::path& path = *resolved;
    auto not_found = [&]() -> std::expected<std::optional<StoredCredentials>, std::string> {
        platform::stderr_line(prefix + "read_credentials: file not found");
        return std::optional<StoredCredentials>{};
    };
    int dfd = open_dir(path.parent_path());
    if (dfd < 0) {
        int e = errno;
        if (e == ENOENT) return not_found();
        return fail(platform::errno_text(e));
    }
    int fd = ::openat(dfd, kFileName, O_RDONLY | O_CLOEXEC);
    // Saved at once, since closing the folder may overwrite errno.
    int open_errno = errno;
    ::close(dfd);
    if (fd < 0) {
        if (open_errno == ENOENT) return not_found();
        return fail(platform::errno_text(open_errno));
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing is lost by trying again.
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(platform::errno_text(e));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!platform::valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    auto parsed = parse_stored_credentials(text);
    // The parsed record holds its own strings, so the raw text with the token is overwritten
    // whether or not parsing succeeded.
    std::fill(text.begin(), text.end(), '\0');
    if (!parsed) return std::unexpected("Deserialize error: " + parsed.error());
    // The fact only: the address is the user's, and standard error ends up in logs others read.
    platform::stderr_line(prefix + "read_credentials: found");
    return std::optional<StoredCredentials>(std::move(*parsed));
}

std::expected<void, std::string> store_credentials(const StoredCredentials& c) {
    const std::string prefix = auth_line_prefix();
    auto resolved = credentials_path();
    if (!resolved) return std::unexpected("Failed to write credentials: " + resolved.error());
    const fs::path& path = *resolved;
    std::string text;
    try {
        text = credentials_file_text(c);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Serialize error: ") + e.what());
    }
    // Overwrites the serialized token; every return after this point calls it first.
    auto wipe = [&] { std::fill(text.begin(), text.end(), '\0'); };

    // Written whole into a fresh owner-only file beside the old one, then renamed
    // over it: a failed write never leaves a truncated file in its place.
    int dfd = open_dir(path.parent_path());
    if (dfd < 0) {
        int e = errno;
        wipe();
        return std::unexpected("Failed to write credentials: " + platform::errno_text(e));
    }
    std::string tmp = ".credentials.json." + random_hex(8) + ".tmp";
    // O_EXCL makes an existing file of that name an error, so the token is never written into a
    // file someone else made.
    int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        ::close(dfd);
        wipe();
        return std::unexpected("Failed to write credentials: " + platform::errno_text(e));
    }
    // Takes the error number by value, so errno is read at the call, before the clean-up here can
    // change it. It fits only while both descriptors are open and the temporary name still exists.
    auto fail = [&](int e) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlinkat(dfd, tmp.c_str(), 0);
        ::close(dfd);
        wipe();
        return std::unexpected("Failed to write credentials: " + platform::errno_text(e));
    };
    // The mode given to openat is reduced by the umask; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // A write may take less than was offered: of 300 bytes, 200 may go first, and the next
        // turn offers the remaining 100.
        off += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    if (::fsync(fd) != 0) return fail(errno);
    // Replaces the old file in one step, so a reader sees either the old text or the new. From
    // here the temporary name is gone and fail must not be used; the sync of the folder below is
    // what makes the rename itself last.
    if (::renameat(dfd, tmp.c_str(), dfd, kFileName) != 0) return fail(errno);
    ::close(fd);
    ::fsync(dfd);
    ::close(dfd);
    wipe();

    // Serves the log line alone: once the rename is done the call succeeds, whatever this read
    // says.
    auto back = read_credentials();
    std::string verify;
    if (back) {
        verify = back->has_value() ? "Ok(true)" : "Ok(false)";
    } else {
        verify = "Err(\"" + back.error() + "\")";
    }
    platform::stderr_line(prefix + "store_credentials: stored to " + path.string() + ", round-trip verify = " + verify);
    return {};
}

std::expected<void, std::string> delete_credentials() {
    auto resolved = credentials_path();
    if (!resolved) return std::unexpected("Failed to delete credentials: " + resolved.error());
    const fs::path& path = *resolved;
    platform::stderr_line(auth_line_prefix() + "delete_credentials: deleting " + path.string());
    int dfd = open_dir(path.parent_path());
    if (dfd < 0) {
        int e = errno;
        // No folder means no credentials, so there is nothing to delete and the call succeeds, as
        // it does below for a missing file. Deleting twice is therefore harmless.
        if (e == ENOENT) return {};
        return std::unexpected("Failed to delete credentials: " + platform::errno_text(e));
    }
    int rc = ::unlinkat(dfd, kFileName, 0);
    // Taken before the close can change it, and meaningful only when rc is not 0.
    int e = errno;
    ::close(dfd);
    if (rc != 0 && e != ENOENT) return std::unexpected("Failed to delete credentials: " + platform::errno_text(e));
    return {};
}

}  // namespace tv::auth
