#pragma once
// Merging indexes of which some are bundles in S3: each is extracted into a staging folder, the
// merged index is built in another and uploaded as one bundle.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tantivy-client/src/merge/bundle_transfer.hpp"
#include "tantivy-client/src/s3_source.hpp"

namespace tantivy_client::merge {

// The merged index's statistics text; failures are plain texts. Staging folders lie under the
// system's temporary folder, must be allowed by the calling thread's file access, and are
// removed whatever the outcome.
std::expected<std::string, std::string> merge_indices_s3(const std::vector<std::string>& sources,
                                                         const std::string& output_url,
                                                         const s3_source::S3Config* config);

// The index folder stored as one bundle at the "s3://" URL `url` (put_folder), and the open-index
// cache's entry for it dropped.
std::expected<void, std::string> upload_index_folder(const std::filesystem::path& folder, const std::string& url,
                                                     const s3_source::S3Config* config,
                                                     const std::optional<std::string>& if_match = {},
                                                     bool* precondition_failed = nullptr,
                                                     BundleDownload* copied_from = nullptr);

}  // namespace tantivy_client::merge
