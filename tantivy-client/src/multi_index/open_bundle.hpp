#pragma once
// Turning a bundle location into a read-only directory: S3 objects through the disk cache
// (or, with it switched off, the RAM block cache), local ".bundle" files directly.
#include <optional>
#include <string_view>

#include "tantivy-client/fts/directory.hpp"
#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/src/s3_source.hpp"

namespace tantivy_client::multi_index {

// Longer than 4 bytes and starting with "s3://".
bool is_s3_location(std::string_view location);
// Otherwise longer than 6 bytes and ending with ".bundle".
bool is_local_bundle(std::string_view location);

// TANTIVY_DISABLE_TMP_CACHE holds 1, true, yes or on (trimmed, any case).
bool disk_cache_disabled();

// The directory of a bundle location; empty when the location is no bundle (an index
// folder). Failures are invalid-argument errors.
fts::LibResult<std::optional<fts::DirectoryPtr>> open_bundle_source(std::string_view location,
                                                                    const s3_source::S3Config* settings);

}  // namespace tantivy_client::multi_index
