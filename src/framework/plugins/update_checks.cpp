#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/plugins/updater.hpp"

namespace tv::framework::plugins {

namespace fs = std::filesystem;

namespace {

struct Version {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // empty: a release
};

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<unsigned long long> number(std::string_view s) {
    if (!all_digits(s) || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    return std::stoull(std::string(s));
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == sep) out.push_back(s.substr(start, i - start)), start = i + 1;
    return out;
}

std::optional<Version> parse_version(std::string_view v) {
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
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool na = all_digits(a[i]), nb = all_digits(b[i]);
        if (na && nb) {
            if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
        } else if (na != nb) {
            return na ? -1 : 1;
        }
        if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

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
    std::vector<std::string> lines;
    for (auto l : split(text, '\n')) {
        std::string line(l);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::optional<bool> is_newer_version(std::string_view candidate, std::string_view current) {
    auto a = parse_version(candidate), b = parse_version(current);
    if (!a || !b) return std::nullopt;
    if (a->major != b->major) return a->major > b->major;
    if (a->minor != b->minor) return a->minor > b->minor;
    if (a->patch != b->patch) return a->patch > b->patch;
    return compare_pre(a->pre, b->pre) > 0;
}

std::expected<void, std::string> verify_update_signature(std::string_view pubkey, std::string_view signature,
                                                         std::string_view bytes) {
    auto fail = [](const std::string& why) { return std::unexpected("signature verification failed: " + why); };
    if (sodium_init() < 0) return fail("the crypto library could not start");
    if (pubkey.empty()) return fail("this build has no update signing key");

    auto key_file = decode_base64(pubkey);
    if (!key_file) return fail("the public key is not base64 text");
    auto key_lines = file_lines(*key_file);
    if (key_lines.size() != 2 || !key_lines[0].starts_with("untrusted comment:"))
        return fail("the public key is not a public-key file");
    auto key = decode_base64(key_lines[1]);
    if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0)
        return fail("the public key is not an Ed25519 key");
    const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);

    auto sig_file = decode_base64(signature);
    if (!sig_file) return fail("the signature is not base64 text");
    auto sig_lines = file_lines(*sig_file);
    if (sig_lines.size() != 4 || !sig_lines[0].starts_with("untrusted comment:") ||
        !sig_lines[2].starts_with("trusted comment: "))
        return fail("the signature is not a signature file");
    auto sig = decode_base64(sig_lines[1]);
    if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return fail("the signature line is malformed");
    const std::string alg = sig->substr(0, 2);
    if (alg != "Ed" && alg != "ED") return fail("unknown signature algorithm");
    if (sig->compare(2, 8, *key, 2, 8) != 0) return fail("the update was signed with another key");
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    int ok;
    if (alg == "ED") {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           nullptr, 0);
        ok = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, pk);
    } else {
        ok = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                         pk);
    }
    if (ok != 0) return fail("the file does not match its signature");

    auto global = decode_base64(sig_lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return fail("the trusted comment's signature is malformed");
    std::string signed_text(sig->substr(10, crypto_sign_BYTES));
    signed_text += sig_lines[2].substr(std::strlen("trusted comment: "));
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                    pk) != 0)
        return fail("the trusted comment does not match its signature");
    return {};
}

bool listed_by_package_manager(const fs::path& file, const fs::path& dpkg_info_dir) {
    std::error_code ec;
    const std::string wanted = file.lexically_normal().string();
    for (fs::directory_iterator it(dpkg_info_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".list") continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string text;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            text.append(buf, size_t(n));
        }
        ::close(fd);
        for (auto line : split(text, '\n'))
            if (line == wanted) return true;
    }
    return false;
}

std::optional<std::string> self_update_blocker(const fs::path& file, const fs::path& dpkg_info_dir) {
    if (listed_by_package_manager(file, dpkg_info_dir))
        return "the program was installed by the system's package manager, which updates it";
    if (::access(file.c_str(), W_OK) != 0 || ::access(file.parent_path().c_str(), W_OK | X_OK) != 0)
        return "this user may not replace the program's file";
    return std::nullopt;
}

}  // namespace tv::framework::plugins
