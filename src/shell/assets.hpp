#pragma once
// The front end's files, packed into the program at build time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct PackedAsset {
    const char* path;  // "/index.html"
    const unsigned char* brotli;
    std::size_t brotli_size;
    std::size_t size;
};

extern const PackedAsset kPackedAssets[];
extern const std::size_t kPackedAssetCount;
extern const std::string_view kWindowIconPng;  // 32 x 32 RGBA

struct Asset {
    std::string body;
    std::string mime;
};

// "/" is "/index.html"; nullopt for a path the table does not hold.
std::optional<Asset> find_asset(std::string_view path);

std::string mime_type(std::string_view path);

}  // namespace shell
