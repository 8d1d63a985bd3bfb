#pragma once
// UTF-8 text, read and written the strict way: shortest forms only, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tv::platform {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// The scalar value whose encoding starts at s[i], with i moved past it. A byte
// that does not start a well-formed sequence gives nullopt and moves i by one
// byte only (so a reader replacing it goes on at the next byte). i < s.size().
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i);

// True when every byte of `s` belongs to a well-formed sequence.
bool valid_utf8(std::string_view s);

// Appends the encoding of `cp`; a value that is no scalar value (a surrogate or
// above U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// Bytes append_utf8 writes for `cp`.
std::size_t utf8_length(char32_t cp);

// `s` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace tv::platform
