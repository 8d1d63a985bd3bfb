#pragma once
// Unpredictable bytes from the system's secure source, for tokens, keys and
// fresh file names. Each caller keeps its own length and spelling; the bytes
// come from here.
#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace tv::platform {

// Fills `out` whole; false (errno set) when the system gives no random bytes.
bool random_bytes(std::span<unsigned char> out) noexcept;

// `bytes` random bytes as lowercase hex digits, two a byte; nullopt when the
// system gives no random bytes.
std::optional<std::string> random_hex(std::size_t bytes);

}  // namespace tv::platform
