#pragma once
// The rule for session identifiers. A session identifier comes from the page and
// ends up in file names and registry keys, so every command that uses one passes
// it through `validate_session_id` first.
#include <expected>
#include <string>
#include <string_view>

namespace tv::session {

// Success, or the error text to answer to the page unchanged. An identifier is
// valid when it is non-empty and every character (decoded from UTF-8) is a
// Unicode alphabetic character, a Unicode number (Nd, Nl, No), "-" or "_".
// No length limit, no trimming, no case folding. Stateless and thread-safe.
std::expected<void, std::string> validate_session_id(std::string_view session_id);

}  // namespace tv::session
