/*
 * Makes the random secrets of a sign-in and the hash derived from them, and compares returned
 * values without leaking where they differ. generate_pkce() draws the bytes, encodes them with
 * base64url() and passes the encoded verifier to code_challenge_for().
 */
#include "auth/pkce.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "platform/random.hpp"

namespace tv::auth {

std::string base64url(const unsigned char* data, size_t len) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // The exact length without padding: 32 bytes give (128 + 2) / 3 = 43 characters, 16 give 22.
    out.reserve((len * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    // One leftover byte becomes two characters and two become three, with the unused low bits
    // zero.
    if (len - i == 1) {
        uint32_t v = data[i] << 16;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
    } else if (len - i == 2) {
        uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
    }
    return out;
}

std::string code_challenge_for(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

PkceParams generate_pkce() {
    unsigned char verifier[32];
    unsigned char state[16];
    if (!platform::random_bytes(verifier) || !platform::random_bytes(state)) {
        throw std::runtime_error("the secure random source failed");
    }
    PkceParams p;
    p.code_verifier = base64url(verifier, sizeof verifier);
    // Hashes the 43-character text, not the 32 raw bytes, since the text is what the exchange
    // sends.
    p.code_challenge = code_challenge_for(p.code_verifier);
    p.state = base64url(state, sizeof state);
    OPENSSL_cleanse(verifier, sizeof verifier);
    return p;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // An empty view may hold a null pointer, so it never reaches the comparison.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tv::auth
