/*
 * Makes a throwaway Ed25519 key pair and turns it into the text an updater reads: the public-key
 * setting and the signature of an update. A key from make_update_signing_key feeds the other
 * functions, and its key_id goes into both texts so that they can be matched. sign_update only
 * builds the trusted comment; sign_update_with_comment does the signing, so a caller can also
 * supply a comment of its own.
 */
#include "update_signing.hpp"

#include <sodium.h>

#include <chrono>
#include <stdexcept>

namespace tv::dev_service {

namespace {

std::string base64(const void* data, size_t n) {
    // The length macro counts the terminating NUL: 3 input bytes give 5 here, cut to 4 characters
    // below.
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), n,
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string base64(std::string_view s) { return base64(s.data(), s.size()); }

}  // namespace

UpdateSigningKey make_update_signing_key() {
    // A repeated call returns 1, not an error, so making several keys in one process works.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    UpdateSigningKey k;
    crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
    randombytes_buf(k.key_id.data(), k.key_id.size());
    return k;
}

std::string update_pubkey_setting(const UpdateSigningKey& key) {
    // Tag, key id and key make 2 + 8 + 32 = 42 bytes, or 56 base64 characters.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
    raw.append(reinterpret_cast<const char*>(key.public_key.data()), key.public_key.size());
    return base64("untrusted comment: test update key\n" + base64(raw) + "\n");
}

std::string update_trusted_comment(std::string_view version, std::string_view platform) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return "timestamp:" + std::to_string(now.count()) + "\tfile:update\tversion:" + std::string(version) +
           "\tplatform:" + std::string(platform);
}

std::string sign_update(const UpdateSigningKey& key, std::string_view bytes, std::string_view version,
                        std::string_view platform, bool prehashed) {
    return sign_update_with_comment(key, bytes, update_trusted_comment(version, platform), prehashed);
}

std::string sign_update_with_comment(const UpdateSigningKey& key, std::string_view bytes, std::string_view trusted,
                                     bool prehashed) {
    unsigned char sig[crypto_sign_BYTES];
    if (prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           nullptr, 0);
        crypto_sign_detached(sig, nullptr, hash, sizeof hash, key.secret_key.data());
    } else {
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             key.secret_key.data());
    }
    // The tag must agree with the branch above, since it records whether the hash or the bytes
    // themselves were signed.
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
    line.append(reinterpret_cast<const char*>(sig), sizeof sig);
    // The second signature covers the raw 64 signature bytes followed by the comment without its
    // "trusted comment: " label, which ties the comment to this one signature.
    std::string global_input(reinterpret_cast<const char*>(sig), sizeof sig);
    global_input += trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), key.secret_key.data());
    // The comment goes in verbatim, so a newline inside it would add a line to the four-line
    // layout.
    return base64("untrusted comment: signature from a test key\n" + base64(line) +
                  "\ntrusted comment: " + std::string(trusted) + "\n" + base64(global, sizeof global) + "\n");
}

}  // namespace tv::dev_service
