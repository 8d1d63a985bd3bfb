/*
 * Turns a path into a compressed entry, an entry into its unpacked bytes, and a path into a media
 * type. The lookup hands out a pointer to the table's own entry, and unpacking writes a new string
 * that the caller owns. The media type comes from the path alone, so it needs neither of the other
 * steps. No state is kept between calls.
 */
#include "framework/embedded.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstring>
#include <utility>

namespace tv::framework {

const EmbeddedFile* EmbeddedAssets::find(std::string_view path) const noexcept {
    // A linear scan: the first entry wins if a path occurs twice, and the result lasts only as
    // long as the table behind `files`.
    for (std::size_t i = 0; i < count; ++i)
        if (path == files[i].path) return &files[i];
    return nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& f) {
    std::string out(f.original_size, '\0');
    // Goes in as the room at `dst` and comes back as the bytes written. A stream that unpacks to
    // more than `original_size` fails for lack of room, a shorter one at the size check below.
    size_t decoded = out.size();
    // An empty file still carries a (tiny) brotli stream.
    std::string scratch;
    uint8_t* dst = out.empty() ? nullptr : reinterpret_cast<uint8_t*>(out.data());
    // One spare byte gives the decoder somewhere to point. A stream that does yield a byte leaves
    // `decoded` at 1, which differs from 0 and is refused.
    if (out.empty()) {
        scratch.resize(1);
        dst = reinterpret_cast<uint8_t*>(scratch.data());
        decoded = 1;
    }
    if (BrotliDecoderDecompress(f.size, f.data, &decoded, dst) != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    if (decoded != f.original_size) return std::nullopt;
    return out;
}

std::string_view mime_type_for(std::string_view path) noexcept {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".icns", "image/icns"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    }};
    // Only the last path segment counts: "/v1.2/readme" has no extension, while "/app.min.js"
    // gives ".js".
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    auto ext = name.substr(dot);
    for (const auto& [e, t] : kTypes) {
        if (e.size() != ext.size()) continue;
        bool same = true;
        for (size_t i = 0; i < e.size(); ++i) {
            char c = ext[i];
            // Folds ASCII letters whatever the locale. Only `ext` is folded, so the keys in
            // `kTypes` must stay in lower case.
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (c != e[i]) {
                same = false;
                break;
            }
        }
        if (same) return t;
    }
    return "application/octet-stream";
}

}  // namespace tv::framework
