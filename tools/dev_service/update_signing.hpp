#pragma once
// Signing updates for the local service and the tests: a key pair made on the
// spot (never stored), the public key as the updater's "pubkey" setting and
// signatures as the update manifest carries them (the layouts are described
// in src/framework/plugins/updater.hpp).
#include <array>
#include <string>
#include <string_view>

namespace tv::dev_service {

struct UpdateSigningKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> public_key{};
    std::array<unsigned char, 64> secret_key{};
};

UpdateSigningKey make_update_signing_key();

// Base64 of the two-line public-key file.
std::string update_pubkey_setting(const UpdateSigningKey& key);

// The trusted comment that names an update: "timestamp:<seconds>\tfile:update\t
// version:<version>\tplatform:<platform key>" (the updater requires the last two).
std::string update_trusted_comment(std::string_view version, std::string_view platform);

// Base64 of the four-line signature file of `bytes` with `trusted_comment`;
// `prehashed` signs the BLAKE2b-512 hash of the file ("ED"), otherwise the
// file itself ("Ed").
std::string sign_update_with_comment(const UpdateSigningKey& key, std::string_view bytes,
                                     std::string_view trusted_comment, bool prehashed = true);

// The signature of `bytes` as the update `version` for `platform`.
std::string sign_update(const UpdateSigningKey& key, std::string_view bytes, std::string_view version,
                        std::string_view platform, bool prehashed = true);

}  // namespace tv::dev_service
