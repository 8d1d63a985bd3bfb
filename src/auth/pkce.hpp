#pragma once
// Parameters of one browser sign-in (authorization code with PKCE, method S256).
#include <string>
#include <string_view>

namespace tv::auth {

struct PkceParams {
    std::string code_verifier;   // 43 characters: 32 random bytes, base64url
    std::string code_challenge;  // 43 characters: base64url(SHA-256(verifier))
    std::string state;           // 22 characters: 16 random bytes, base64url
};

// Base64url without padding.
std::string base64url(const unsigned char* data, size_t len);

// base64url(SHA-256(verifier's ASCII text)).
std::string code_challenge_for(std::string_view verifier);

// Fresh parameters from the system's secure random source. Throws
// std::runtime_error when the random source fails.
PkceParams generate_pkce();

// Compares two texts in time that depends only on their lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace tv::auth
