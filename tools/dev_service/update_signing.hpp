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

// Base64 of the four-line signature file of `bytes`; `prehashed` signs the
// BLAKE2b-512 hash of the file ("ED"), otherwise the file itself ("Ed").
std::string sign_update(const UpdateSigningKey& key, std::string_view bytes, bool prehashed = true);

}  // namespace tv::dev_service
