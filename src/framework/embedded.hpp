#pragma once
// Files built into the executable: brotli-compressed, keyed by their path from
// the site root ("/index.html"). tv_embed_files(<target> <folder>) (cmake/Embed.cmake)
// generates the table and the definition of embedded_assets() for that target.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tv::framework {

struct EmbeddedFile {
    const char* path;           // "/assets/app.js"
    const unsigned char* data;  // brotli stream
    std::size_t size;           // compressed size
    std::size_t original_size;  // decompressed size
};

struct EmbeddedAssets {
    const EmbeddedFile* files = nullptr;
    std::size_t count = 0;
    // The file at `path` (exact match), or null.
    const EmbeddedFile* find(std::string_view path) const noexcept;
};

// Decompresses one file; nullopt when the stream is damaged or its size differs.
std::optional<std::string> decompress(const EmbeddedFile& f);

// "text/html; charset=utf-8" etc. from the file's extension;
// "application/octet-stream" for an unknown one.
std::string_view mime_type_for(std::string_view path) noexcept;

// Defined by the file that tv_embed_files generates into the executable.
const EmbeddedAssets& embedded_assets();

}  // namespace tv::framework
