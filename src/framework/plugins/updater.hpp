#pragma once
// The updater's parts that stand on their own: the platform key of this build
// in the update manifest, version comparison, the signature check and the
// detection of a program that the system's package manager installed.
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
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; nullopt when `v` is not one.
// Answers whether `candidate` is newer than `current`.
std::optional<bool> is_newer_version(std::string_view candidate, std::string_view current);

// Ok when `signature` (the manifest's text) is a valid signature of `bytes` by
// the key in `pubkey` (the setting's text); else why not. Every failure text
// names the signature.
std::expected<void, std::string> verify_update_signature(std::string_view pubkey, std::string_view signature,
                                                         std::string_view bytes);

// True when a file list in `dpkg_info_dir` names `file`: a package manager owns
// it and replacing it would break that package.
bool listed_by_package_manager(const std::filesystem::path& file,
                               const std::filesystem::path& dpkg_info_dir = kDpkgInfoDir);

// Why the program at `file` must not replace itself, or nullopt when it may:
// a package manager owns it, or this user may not replace it (the file or its
// folder is not writable).
std::optional<std::string> self_update_blocker(const std::filesystem::path& file,
                                               const std::filesystem::path& dpkg_info_dir = kDpkgInfoDir);

}  // namespace tv::framework::plugins
