/*
 * Decides whether an update may be taken: it compares versions, reads the manifest, verifies
 * signatures and finds out whether the program's file can be replaced by this user. Signature
 * checking has one path for bytes in memory and one for an open file; both split the key and
 * signature texts into the same parts and end in the same final step, which releases the trusted
 * comment only once it is verified too. That comment is then the input for the check of version
 * and platform. Failures come back as values with a readable reason.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/plugins/updater.hpp"
#include "framework/text.hpp"
#include "platform/errno_text.hpp"
#include "platform/owned_fd.hpp"

namespace tv::framework::plugins {

namespace fs = std::filesystem;
using platform::json;

namespace {

// A parsed version. Build metadata after '+' is not kept, so versions that differ only there
// compare as equal.
struct Version {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // empty: a release
};

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// At most 18 digits are taken, which always fits 64 bits, so stoull cannot throw here. "0" is
// accepted, "01" and the empty string are not.
std::optional<unsigned long long> number(std::string_view s) {
    if (!all_digits(s) || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    return std::stoull(std::string(s));
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// The callers rely on this to notice missing parts. The views point into `s`, which must outlive
// them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == sep) out.push_back(s.substr(start, i - start)), start = i + 1;
    return out;
}

std::optional<Version> parse_version(std::string_view v) {
    // The '+' part goes first, because it may itself contain '-': "1.2.3+a-b" is the release
    // 1.2.3. Then the first '-' starts the pre-release part, so "1.2.3-rc-1" has the single
    // identifier "rc-1".
    if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    std::string_view pre;
    const auto dash = v.find('-');
    if (dash != std::string_view::npos) pre = v.substr(dash + 1), v = v.substr(0, dash);
    auto parts = split(v, '.');
    if (parts.size() != 3) return std::nullopt;
    Version out;
    auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
    if (!a || !b || !c) return std::nullopt;
    out.major = *a, out.minor = *b, out.patch = *c;
    // Testing for the dash and not for an empty `pre` makes "1.2.3-" fail: its one identifier is
    // empty.
    if (dash != std::string_view::npos) {
        for (auto id : split(pre, '.')) {
            if (id.empty()) return std::nullopt;
            out.pre.emplace_back(id);
        }
    }
    return out;
}

// Pre-release precedence: numeric identifiers compare as numbers and below
// alphanumeric ones; a shorter list that is a prefix comes first.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // A release stands above its own pre-releases: 1.0.0 is newer than 1.0.0-rc.1.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool na = all_digits(a[i]), nb = all_digits(b[i]);
        if (na && nb) {
            // Numbers of different length are ordered by length, without converting them, so they
            // cannot overflow: "2" comes before "10". Those of equal length fall through to the
            // text comparison, which orders them just as their values would.
            if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
        } else if (na != nb) {
            return na ? -1 : 1;
        }
        if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Line ends within the text are skipped. Any other foreign character or a trailing rest makes the
// decoding fail, since no end pointer is passed. The result is never longer than the text, so the
// buffer suffices and is then cut to the decoded length.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// The lines of a decoded key or signature file, without their line ends.
std::vector<std::string> file_lines(const std::string& text) {
    // Blank lines are dropped, so a final line end does not disturb the exact line counts that
    // signature_parts requires.
    std::vector<std::string> lines;
    for (auto l : split(text, '\n')) {
        std::string line(l);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace

// Gives nothing when either text is not a version, which callers must keep apart from "not newer".
// Numbers decide before pre-releases do: 1.10.0 is newer than 1.9.0, and equal versions give
// false.
std::optional<bool> is_newer_version(std::string_view candidate, std::string_view current) {
    auto a = parse_version(candidate), b = parse_version(current);
    if (!a || !b) return std::nullopt;
    if (a->major != b->major) return a->major > b->major;
    if (a->minor != b->minor) return a->minor > b->minor;
    if (a->patch != b->patch) return a->patch > b->patch;
    return compare_pre(a->pre, b->pre) > 0;
}

namespace {

// The parts of a public key and a signature that verification needs.
struct SignatureParts {
    std::string key;         // Ed25519 public key, 32 bytes
    bool prehashed = false;  // "ED": the signature is of the file's BLAKE2b-512 hash
    std::string signature;   // of the file (or its hash), 64 bytes
    std::string global;      // of the signature followed by the comment, 64 bytes
    std::string comment;     // the trusted comment's text
};

// Returning the bare error lets functions with different result types use it, as each converts it
// to its own.
std::unexpected<std::string> signature_failure(const std::string& why) {
    return std::unexpected("signature verification failed: " + why);
}

// Takes both texts apart and checks their form, but verifies no signature; finish() and its
// callers do that. Each text is base64 around a small file, in which the key and signature lines
// are base64 again.
std::expected<SignatureParts, std::string> signature_parts(std::string_view pubkey, std::string_view signature) {
    // sodium_init gives 1 when the library was started before, so only a negative result is a
    // failure.
    if (sodium_init() < 0) return signature_failure("the crypto library could not start");
    if (pubkey.empty()) return signature_failure("this build has no update signing key");

    auto key_file = decode_base64(pubkey);
    if (!key_file) return signature_failure("the public key is not base64 text");
    auto key_lines = file_lines(*key_file);
    if (key_lines.size() != 2 || !key_lines[0].starts_with("untrusted comment:"))
        return signature_failure("the public key is not a public-key file");
    auto key = decode_base64(key_lines[1]);
    // The key line holds 2 bytes of algorithm, 8 bytes of key id and the 32-byte key, 42 in all.
    // The signature line has the same head before its 64 bytes, 74 in all. That head is why the
    // parts below start at offset 10.
    if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0)
        return signature_failure("the public key is not an Ed25519 key");

    auto sig_file = decode_base64(signature);
    if (!sig_file) return signature_failure("the signature is not base64 text");
    auto sig_lines = file_lines(*sig_file);
    if (sig_lines.size() != 4 || !sig_lines[0].starts_with("untrusted comment:") ||
        !sig_lines[2].starts_with("trusted comment: "))
        return signature_failure("the signature is not a signature file");
    auto sig = decode_base64(sig_lines[1]);
    if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return signature_failure("the signature line is malformed");
    const std::string alg = sig->substr(0, 2);
    if (alg != "Ed" && alg != "ED") return signature_failure("unknown signature algorithm");
    // Comparing the key ids gives a clearer message when the wrong key was used. It proves nothing
    // about the signature, which still has to be verified.
    if (sig->compare(2, 8, *key, 2, 8) != 0) return signature_failure("the update was signed with another key");
    auto global = decode_base64(sig_lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return signature_failure("the trusted comment's signature is malformed");
    return SignatureParts{key->substr(10), alg == "ED", sig->substr(10), std::move(*global),
                          sig_lines[2].substr(std::strlen("trusted comment: "))};
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The comment when `file_ok` (the file's own signature verified) and the
// global signature vouches for the comment.
std::expected<std::string, std::string> finish(SignatureParts& p, bool file_ok) {
    if (!file_ok) return signature_failure("the file does not match its signature");
    // The second signature covers the first one's 64 bytes followed by the comment text. This ties
    // the comment to this file, so a comment taken from another signature fails here.
    const std::string signed_text = p.signature + p.comment;
    if (crypto_sign_verify_detached(bytes_of(p.global), bytes_of(signed_text), signed_text.size(), bytes_of(p.key)) !=
        0)
        return signature_failure("the trusted comment does not match its signature");
    // The comment is moved out, so `p` must not be used for it again.
    return std::move(p.comment);
}

// Ends the hash, so `st` cannot take more data afterwards. The length must be the one given to
// crypto_generichash_init, here 64 bytes in both callers.
bool verify_hash(const SignatureParts& p, crypto_generichash_state& st) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&st, hash, sizeof hash);
    return crypto_sign_verify_detached(bytes_of(p.signature), hash, sizeof hash, bytes_of(p.key)) == 0;
}

}  // namespace

// verify_update_file uses this wording for read errors too, so that an unreadable file is not
// reported as a bad signature.
std::string download_failure(std::string_view why) { return "the update could not be downloaded: " + std::string(why); }

// Returns the trusted comment if the bytes in memory match the signature. The signature's own
// algorithm mark selects whether the bytes or their hash are verified.
std::expected<std::string, std::string> verify_update_signature(std::string_view pubkey, std::string_view signature,
                                                                std::string_view bytes) {
    auto p = signature_parts(pubkey, signature);
    if (!p) return std::unexpected(p.error());
    if (!p->prehashed)
        return finish(*p, crypto_sign_verify_detached(bytes_of(p->signature), bytes_of(bytes), bytes.size(),
                                                      bytes_of(p->key)) == 0);
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    crypto_generichash_update(&st, bytes_of(bytes), bytes.size());
    return finish(*p, verify_hash(*p, st));
}

// Does the same for an open file without loading it into a buffer whole. The descriptor stays open
// and remains the caller's.
std::expected<std::string, std::string> verify_update_file(std::string_view pubkey, std::string_view signature,
                                                           int fd) {
    auto p = signature_parts(pubkey, signature);
    if (!p) return std::unexpected(p.error());
    auto unreadable = [](int e) {
        return std::unexpected(download_failure("the file cannot be read: " + platform::errno_text(e)));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unreadable(errno);
    const auto size = static_cast<size_t>(st.st_size);
    if (!p->prehashed) {
        // A plain signature covers the whole file at once: map it rather than
        // copy it, so its pages stay the file's.
        if (size == 0) return verify_update_signature(pubkey, signature, {});
        // mmap refuses a length of zero, which is why the empty file was handed to the in-memory
        // check above.
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) return unreadable(errno);
        const bool ok = crypto_sign_verify_detached(bytes_of(p->signature), static_cast<const unsigned char*>(map),
                                                    size, bytes_of(p->key)) == 0;
        ::munmap(map, size);
        return finish(*p, ok);
    }
    crypto_generichash_state hs;
    crypto_generichash_init(&hs, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buf(1 << 16);
    for (off_t at = 0;;) {
        // pread takes the position as an argument, so the descriptor's own offset neither matters
        // nor moves. Reads may come back short, so `at` advances by the bytes received.
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unreadable(errno);
        }
        if (n == 0) break;
        crypto_generichash_update(&hs, buf.data(), size_t(n));
        at += n;
    }
    return finish(*p, verify_hash(*p, hs));
}

// Compares the comment's words with the expected version and platform. It checks no signature
// itself, so it should be given the comment that a verify function returned. With version "1.2.3"
// and platform key "p", the comment "version:v1.2.3 platform:p" passes.
std::expected<void, std::string> check_trusted_comment(std::string_view comment, std::string_view version,
                                                       std::string_view platform_key) {
    std::optional<std::string_view> named_version, named_platform;
    size_t start = 0;
    for (size_t i = 0; i <= comment.size(); ++i) {
        // The loop runs one step past the end so that the last word is handled as well. Repeated
        // spaces give empty words, which match neither name.
        if (i < comment.size() && comment[i] != ' ' && comment[i] != '\t') continue;
        const std::string_view word = comment.substr(start, i - start);
        start = i + 1;
        for (auto [name, slot] : {std::pair{std::string_view("version:"), &named_version},
                                  std::pair{std::string_view("platform:"), &named_platform}}) {
            if (!word.starts_with(name)) continue;
            // A repeated name is refused, as it would otherwise be unclear which of the two values
            // counts.
            if (*slot)
                return signature_failure(
                    detail::fmt("the trusted comment names {} twice", name.substr(0, name.size() - 1)));
            *slot = word.substr(name.size());
        }
    }
    // One leading 'v' is ignored on both sides; beyond that the versions must agree as text, not
    // merely in precedence.
    auto bare = [](std::string_view v) { return v.starts_with('v') ? v.substr(1) : v; };
    if (!named_version || bare(*named_version) != bare(version))
        return signature_failure(detail::fmt("the trusted comment does not name version {}", bare(version)));
    if (!named_platform || *named_platform != platform_key)
        return signature_failure(detail::fmt("the trusted comment does not name the platform {}", platform_key));
    return {};
}

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body, std::string_view platform_key) {
    // A first pass measures the nesting without building anything, so that a
    // deep document is refused before a tree is made of it.
    struct DepthCheck final : nlohmann::json_sax<json> {
        int depth = 0;
        bool too_deep = false;
        bool enter() {
            // The outermost object or array has depth 1, and a depth equal to the limit is still
            // allowed. Returning false stops the parser at once, so `too_deep` keeps its value.
            too_deep = ++depth > kMaxManifestDepth;
            return !too_deep;
        }
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return enter(); }
        bool key(string_t&) override { return true; }
        bool end_object() override { return --depth, true; }
        bool start_array(std::size_t) override { return enter(); }
        bool end_array() override { return --depth, true; }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    } check;
    const bool parsed = json::sax_parse(body, &check);
    // Stopping for depth also makes the parse fail, so this must be asked first to give the right
    // reason.
    if (check.too_deep)
        return std::unexpected(detail::fmt("the update manifest is nested deeper than {} levels", kMaxManifestDepth));
    if (!parsed) return std::unexpected(std::string("the update manifest is not a JSON object"));
    UpdateManifest m;
    m.raw = json::parse(body, nullptr, false);
    // The first pass accepts any valid JSON, such as an array or a number; those are refused here.
    if (!m.raw.is_object()) return std::unexpected(std::string("the update manifest is not a JSON object"));
    // A missing field and one that is not a string both read as empty text, so a wrong type does
    // not throw.
    auto text = [](const json& j, const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    m.version = text(m.raw, "version");
    // The prefix is taken off before the check because parse_version does not accept it. `raw`
    // keeps the text as it was sent.
    if (m.version.starts_with('v')) m.version.erase(0, 1);
    if (!parse_version(m.version))
        return std::unexpected(detail::fmt("the update manifest's version \"{}\" is not a version", m.version));
    if (auto p = m.raw.find("platforms"); p != m.raw.end() && p->is_object())
        if (auto e = p->find(platform_key); e != p->end() && e->is_object()) {
            // Set as soon as there is an object for the platform, even if its url or signature
            // turns out empty.
            m.offers_platform = true;
            m.url = text(*e, "url");
            m.signature = text(*e, "signature");
        }
    return m;
}

// Looks for the path as a whole line in the folder's .list files. A folder that cannot be opened
// gives false, and a list that cannot be opened is passed over.
bool listed_by_package_manager(const fs::path& file, const fs::path& dpkg_info_dir) {
    std::error_code ec;
    // Only the spelling is normalised, "/usr/./bin/a" to "/usr/bin/a"; symbolic links are not
    // resolved.
    const std::string wanted = file.lexically_normal().string();
    for (fs::directory_iterator it(dpkg_info_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".list") continue;
        const platform::OwnedFd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        std::string text;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            text.append(buf, size_t(n));
        }
        for (auto line : split(text, '\n'))
            if (line == wanted) return true;
    }
    return false;
}

// Gives the reason why the program must not replace its own file, or nothing when no obstacle was
// found.
std::optional<std::string> self_update_blocker(const fs::path& file, const fs::path& dpkg_info_dir) {
    // Asked before the access rights, since a user with full rights could replace a packaged file
    // as well and the package manager's records would no longer fit it.
    if (listed_by_package_manager(file, dpkg_info_dir))
        return "the program was installed by the system's package manager, which updates it";
    // Replacing by rename creates and renames entries in the folder, so write and search rights on
    // the folder are needed besides those on the file.
    if (::access(file.c_str(), W_OK) != 0 || ::access(file.parent_path().c_str(), W_OK | X_OK) != 0)
        return "this user may not replace the program's file";
    return std::nullopt;
}

}  // namespace tv::framework::plugins
