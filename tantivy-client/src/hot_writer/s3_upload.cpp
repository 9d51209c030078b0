/*
 * Splits the URL into bucket and key, builds a client from the config and sends the bytes in a
 * single PUT; the first step that fails ends the call. A URL that does not parse gives an S3
 * error, while a client that cannot be built and a refused PUT both give an I/O error with the
 * same prefix.
 */
#include "tantivy-client/src/hot_writer/s3_upload.hpp"

namespace tantivy_client::hot_writer {

std::expected<void, error::ClientError> upload_bundle(const std::string& url, const Bytes& bundle,
                                                      const s3_source::S3Config* config,
                                                      const std::optional<std::string>& if_match,
                                                      bool* precondition_failed) {
    auto target = s3_source::parse_s3_url(url);
    if (!target) return std::unexpected(error::ClientError::s3("invalid S3 URL: " + url));
    auto client = s3_source::build_s3_client(config);
    if (!client) return std::unexpected(error::ClientError::io("S3 PUT failed: " + client.error().message));
    auto put = client->client->put_object(target->first, target->second,
                                          std::string_view(reinterpret_cast<const char*>(bundle.data()), bundle.size()),
                                          if_match);
    if (!put) {
        // 412 is HTTP's Precondition Failed. The flag is written only on this path, so after a
        // success or an earlier failure it still holds the caller's value.
        if (precondition_failed) *precondition_failed = put.error().http_status == 412;
        std::string text = "S3 PUT failed: " + put.error().short_description();
        for (const auto& cause : put.error().causes) text += "\n  caused by: " + cause;
        return std::unexpected(error::ClientError::io(std::move(text)));
    }
    return {};
}

}  // namespace tantivy_client::hot_writer
