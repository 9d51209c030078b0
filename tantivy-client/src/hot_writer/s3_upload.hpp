#pragma once
// Storing one bundle as one S3 object.
#include <expected>
#include <optional>
#include <string>

#include "tantivy-client/src/error/client_error.hpp"
#include "tantivy-client/src/io_error.hpp"
#include "tantivy-client/src/s3_source.hpp"

namespace tantivy_client::hot_writer {

// "s3://bucket/key" with a bucket without "/" and a key, else an S3 error "invalid S3 URL: <url>";
// a failed PUT is an I/O error "S3 PUT failed: " with one "\n  caused by: " line per cause.
// With `if_match`, an object whose ETag is no longer that one is left alone: the PUT fails and
// `*precondition_failed` is set.
std::expected<void, error::ClientError> upload_bundle(const std::string& url, const Bytes& bundle,
                                                      const s3_source::S3Config* config,
                                                      const std::optional<std::string>& if_match = {},
                                                      bool* precondition_failed = nullptr);

}  // namespace tantivy_client::hot_writer
