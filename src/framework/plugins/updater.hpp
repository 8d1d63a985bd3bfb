#pragma once
// The updater's parts that stand on their own: the platform key of this build
// in the update manifest, the manifest's reader, version comparison, the
// signature check, what the signed comment must say, and the detection of a
// program that the system's package manager installed.
//
// Signatures (Ed25519, the minisign file layout):
//   public key  the setting "pubkey": base64 of a two-line public-key file,
//               "untrusted comment: ..." and base64("Ed" | key id (8) | key (32)).
//   signature   the manifest's "signature": base64 of a four-line signature file,
//               "untrusted comment: ...", base64(alg (2) | key id (8) | signature (64)),
//               "trusted comment: ..." and base64(global signature (64)).
//               alg "ED" signs the BLAKE2b-512 hash of the file, "Ed" the file
//               itself; the global signature signs the signature followed by the
//               trusted comment's text. Both must verify, with the key ids equal.
//
// The trusted comment is the only text the key vouches for besides the file, so
// it names what the file is: words separated by tabs or spaces, among them
// exactly one "version:<version>" and one "platform:<platform key>", e.g.
//   "timestamp:1767225600\tfile:tollivance-recorder\tversion:2.4.11\tplatform:linux-x86_64".
// An update is taken only when they name the manifest's version and this
// build's platform key, so an older signed build cannot be offered as a new
// version, nor another platform's file as this one's.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/plugin.hpp"
#include "platform/json_util.hpp"

namespace tv::framework::plugins {

#if defined(__x86_64__)
inline constexpr const char* kUpdatePlatformKey = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr const char* kUpdatePlatformKey = "linux-aarch64";
#else
inline constexpr const char* kUpdatePlatformKey = "linux-unknown";
#endif

// Where dpkg lists the files of each installed package, one "<package>.list" each.
inline constexpr const char* kDpkgInfoDir = "/var/lib/dpkg/info";

// Deeper nesting than this refuses a manifest: it is far beyond what the
// manifest's form needs, and every later walk of the document stays shallow.
inline constexpr int kMaxManifestDepth = 64;

// What the updater reads of an update manifest.
struct UpdateManifest {
    std::string version;           // without a leading "v"
    platform::json raw;            // the whole document
    bool offers_platform = false;  // "platforms" holds an object for the key asked
    std::string url, signature;    // of that entry; empty when missing
};

// Reads `body` as an update manifest and picks the entry of `platform_key`.
// Fails, with a message saying why, when the body is not a JSON object, is
// nested deeper than kMaxManifestDepth, or its "version" is not a version.
std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body, std::string_view platform_key);

// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; nullopt when `v` is not one.
// Answers whether `candidate` is newer than `current`.
std::optional<bool> is_newer_version(std::string_view candidate, std::string_view current);

// The text of a download that failed for `why`. It never names the signature:
// the page takes a failure that does for a bad signature and checks no more
// until the program starts again, while a failed download is tried again.
std::string download_failure(std::string_view why);

// The trusted comment's text when `signature` (the manifest's text) is a valid
// signature of `bytes` by the key in `pubkey` (the setting's text); else why
// not. Every failure text names the signature.
std::expected<std::string, std::string> verify_update_signature(std::string_view pubkey, std::string_view signature,
                                                                std::string_view bytes);
// The same for the whole file open at `fd`, read in pieces (a prehashed
// signature never holds the file in memory). A file that cannot be read fails
// as a download does: its signature was never checked.
std::expected<std::string, std::string> verify_update_file(std::string_view pubkey, std::string_view signature, int fd);

// Ok when the trusted comment names `version` and `platform_key` as described
// above; else why not, naming the signature.
std::expected<void, std::string> check_trusted_comment(std::string_view comment, std::string_view version,
                                                       std::string_view platform_key);

// True when a file list in `dpkg_info_dir` names `file`: a package manager owns
// it and replacing it would break that package.
bool listed_by_package_manager(const std::filesystem::path& file,
                               const std::filesystem::path& dpkg_info_dir = kDpkgInfoDir);

// Why the program at `file` must not replace itself, or nullopt when it may:
// a package manager owns it, or this user may not replace it (the file or its
// folder is not writable).
std::optional<std::string> self_update_blocker(const std::filesystem::path& file,
                                               const std::filesystem::path& dpkg_info_dir = kDpkgInfoDir);

// How long each request of the updater may take, whole: a host that stalls or
// trickles ends the request instead of holding a blocking worker.
struct UpdaterDeadlines {
    std::chrono::milliseconds manifest{std::chrono::seconds(60)};
    std::chrono::milliseconds download{std::chrono::minutes(30)};
};

// The updater plug-in (plugins.hpp) with other deadlines than the defaults.
PluginPtr make_updater_plugin(UpdaterDeadlines deadlines);

}  // namespace tv::framework::plugins
