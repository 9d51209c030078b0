#pragma once
// Merging indexes of which some are bundles in S3: each is extracted into a staging folder, the
// merged index is built in another and uploaded as one bundle.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tantivy-client/src/s3_source.hpp"

namespace tantivy_client::merge {

// The merged index's statistics text; failures are plain texts. Staging folders lie under the
// system's temporary folder, must be allowed by the calling thread's file access, and are
// removed whatever the outcome.
std::expected<std::string, std::string> merge_indices_s3(const std::vector<std::string>& sources,
                                                         const std::string& output_url,
                                                         const s3_source::S3Config* config);

// The members of the "s3://" bundle `source` written into the existing `folder`: the index
// folder the bundle was packed from.
std::expected<void, std::string> extract_bundle(const std::string& source, const s3_source::S3Config* config,
                                                const std::filesystem::path& folder);
// The same from a bundle already opened: its reads are those of that source (an S3 source reads
// only the object of the ETag it saw when opened).
std::expected<void, std::string> extract_bundle(const std::string& source, const ByteSourcePtr& object,
                                                const std::filesystem::path& folder);

// The index folder packed as one bundle and stored at the "s3://" URL `url`; with `if_match`, only
// over the object of that ETag (`*precondition_failed` set when it has changed).
std::expected<void, std::string> upload_index_folder(const std::filesystem::path& folder, const std::string& url,
                                                     const s3_source::S3Config* config,
                                                     const std::optional<std::string>& if_match = {},
                                                     bool* precondition_failed = nullptr);

}  // namespace tantivy_client::merge
