/*
 * Builds a message by recursion: each step copies the text up to the first placeholder, appends
 * one argument through the overload for its type, and hands on the rest.
 */
#pragma once
// Small text formatting for messages: each "{}" in the pattern takes the next
// argument (text or integer), in order.
#include <concepts>
#include <string>
#include <string_view>

namespace tv::encoder::text {

inline void append(std::string& out, std::string_view s) { out += s; }
inline void append(std::string& out, const char* s) { out += s; }
inline void append(std::string& out, const std::string& s) { out += s; }
template <std::integral T>
void append(std::string& out, T v) {
  // One-byte integers print as numbers: a std::uint8_t of 65 gives "65", not "A".
  if constexpr (sizeof(T) == 1) {
    out += std::to_string(static_cast<int>(v));
  } else {
    out += std::to_string(v);
  }
}

// Ends the recursion; placeholders left without an argument stay in the text as "{}".
inline void format_into(std::string& out, std::string_view pattern) { out += pattern; }

template <typename First, typename... Rest>
void format_into(std::string& out, std::string_view pattern, const First& first,
                 const Rest&... rest) {
  std::size_t at = pattern.find("{}");
  // Surplus arguments are dropped silently.
  if (at == std::string_view::npos) {
    out += pattern;
    return;
  }
  out += pattern.substr(0, at);
  append(out, first);
  // Only the remaining pattern is searched, so a "{}" inside an inserted argument stays literal.
  format_into(out, pattern.substr(at + 2), rest...);
}

template <typename... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16);
  format_into(out, pattern, args...);
  return out;
}

}  // namespace tv::encoder::text
