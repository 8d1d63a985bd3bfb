#pragma once
// The scrubbing of error reports: the before-send hook every event passes
// through before it leaves, and the text rule it applies. The page's twin is
// frontend/src/scrub.ts.
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_util.hpp"

namespace tv::app::reporting {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// The desktop-token prefix of the service (a build setting, five characters).
std::string_view desktop_token_prefix();

// "[REDACTED]" when the text (ASCII letters compared in small letters), as
// written or decoded (percent escapes and ASCII characters written "\u0040",
// "&#64;" or "&#x40;", round by round until nothing changes; a text still
// changing after eight rounds is redacted), holds the desktop-token prefix
// (bare or after "Bearer" and any white space), "op://tollivance",
// "x-amz-signature", "x-goog-signature" or "x-amz-security-token" (a presigned
// URL's signature or token), an e-mail address (international domains and
// quoted local parts too), an address with a password in its user part
// ("https://user:pass@host/", not an empty one), a payment client secret
// ("pi_..._secret_...") or secret key ("sk_live_...", "rk_test_..."), or a
// password, client secret, PKCE verifier, signature ("sig"), access, refresh or
// ID token, API key, Basic credentials or cookie given as a name=value or
// "name": value pair, or a sign-in code or signature in a query ("?code=...",
// "&Signature=..."); nullopt when the text stays as it is. The page's scrubber
// (frontend/src/scrub.ts) applies the same rules
// (tests/fixtures/scrub_cases.json holds the cases both test suites read).
std::optional<std::string> telemetry_scrub_str(std::string_view text);

// The before-send hook: changes the event in place and never drops it. Removes
// the user's e-mail, user name, name and IP address, the request's cookies and
// its secret headers (Authorization, Proxy-Authorization, Cookie, Set-Cookie,
// X-Api-Key, the signature headers and X-Amz-Security-Token), and the sign-in
// code, a signature and other secret values of a query given as an object or
// as pairs; then redacts every string of the event, at any depth, that
// matches, every value under a secret name (those headers, password, passwd,
// client_secret, code_verifier, sig, access_token, refresh_token, id_token,
// api_key), and renames every key that itself holds a secret "[REDACTED]"
// ("[REDACTED] 2", ...).
void scrub_event(platform::json& event);

}  // namespace tv::app::reporting
