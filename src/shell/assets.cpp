/*
 * Looks up a front-end file by exact path in the packed table, decompresses it anew on each call
 * and pairs it with a MIME type chosen from its extension.
 */
#include "src/shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace shell {

std::string mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".wasm", "application/wasm"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
    }};
    // The dot in each extension keeps similar ones apart: "a.mjs" does not end with ".js", nor
    // "a.woff2" with ".woff". The comparison is case-sensitive.
    for (const auto& [ext, mime] : kTypes)
        if (path.ends_with(ext)) return std::string(mime);
    return "application/octet-stream";
}

std::optional<Asset> find_asset(std::string_view path) {
    // Rewriting the path here also makes the root's type come out as text/html.
    if (path.empty() || path == "/") path = "/index.html";
    for (std::size_t i = 0; i < kPackedAssetCount; ++i) {
        const PackedAsset& a = kPackedAssets[i];
        if (path != a.path) continue;
        std::string body(a.size, '\0');
        // `len` goes in as the buffer's capacity and comes back as the decoded length. A result
        // shorter than the recorded size is refused like corrupt data.
        std::size_t len = body.size();
        if (BrotliDecoderDecompress(a.brotli_size, a.brotli, &len, reinterpret_cast<uint8_t*>(body.data())) !=
                BROTLI_DECODER_RESULT_SUCCESS ||
            len != a.size)
            return std::nullopt;
        return Asset{std::move(body), mime_type(path)};
    }
    return std::nullopt;
}

}  // namespace shell
