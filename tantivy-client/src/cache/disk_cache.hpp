#pragma once
// The disk cache of remote bundles: a root owned by the user (mode 0700) with one folder per
// bundle, named by the SHA-256 of the bundle's location. A folder remembers which object it
// holds (ETag and length) and is emptied when the object is no longer that one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tantivy-client/src/io_error.hpp"

namespace tantivy_client::cache {

// TANTIVY_CACHE_DIR when set to a valid, non-empty text; else "tantivy-cache-<uid>" in the
// system's temporary folder. Creates nothing.
std::filesystem::path cache_dir();

// 64 lower-case hexadecimal digits: the SHA-256 of the location text.
std::string bundle_folder_name(std::string_view location);
std::filesystem::path bundle_cache_folder(std::string_view location);

// Creates `dir` (mode 0700) and missing parents; refuses a folder that is a link, that
// another user owns, or that group or others may write to.
IoResult<void> ensure_private_dir(const std::filesystem::path& dir);

// Name of the file inside a bundle folder that records the object it was filled from.
inline constexpr const char* kIdentityFile = ".identity";

struct BundleIdentity {
    std::optional<std::string> etag;
    std::uint64_t length = 0;
    std::string text() const;
};

// Root and bundle folder made safe to use; a folder filled from another object is emptied
// and stamped with `identity`. Gives the folder.
IoResult<std::filesystem::path> prepare_bundle_folder(std::string_view location, const BundleIdentity& identity);

// Opens a regular file without following a link; NotFound also for a link.
IoResult<int> open_regular_nofollow(const std::filesystem::path& path);

// Writes `data` under a fresh temporary name in `dir` (O_EXCL, no link followed) and renames
// it to `final_name`.
IoResult<void> store_file(const std::filesystem::path& dir, const std::string& temp_name, const std::string& final_name,
                          const std::uint8_t* data, std::size_t n);

}  // namespace tantivy_client::cache
