#pragma once
// S3 settings, the client built from them, and the byte source over one S3 object.
// Requests run on the calling thread through the process-wide connection pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/s3/s3_client.hpp"
#include "tantivy-client/src/byte_source.hpp"

namespace tantivy_client::s3_source {

struct S3Config {
    std::string key_id;
    std::string secret;
    std::optional<std::string> session_token;
    std::string region;
    std::optional<std::string> endpoint;   // a URL, or a host[:port] without a scheme
    std::optional<std::string> url_style;  // exactly "path" selects path-style requests
    std::optional<bool> use_ssl;           // the scheme for an endpoint without one
};

using S3Runtime = qm::s3::ConnectionPool;

// The process-wide pool; its creation failure is kept and returned every time.
IoResult<std::shared_ptr<S3Runtime>> s3_runtime();

// The client's settings for the given S3 settings (or none): static credentials, region,
// addressing and endpoint over the standard chain.
qm::s3::ClientOptions client_options(const S3Config* config);

struct S3ClientPair {
    std::shared_ptr<S3Runtime> runtime;
    std::shared_ptr<const qm::s3::Client> client;
};
IoResult<S3ClientPair> build_s3_client(const S3Config* config);

// "s3://bucket/key" split into bucket and key; nothing for anything else.
std::optional<std::pair<std::string, std::string>> parse_s3_url(std::string_view location);

class S3Source final : public ByteSource {
   public:
    static IoResult<std::shared_ptr<S3Source>> open(const std::string& bucket, const std::string& key,
                                                    const S3Config* config);

    std::string debug() const override;
    // One ranged GET that must still find the object the HEAD saw (If-Match on its ETag).
    IoResult<Bytes> read_range(std::uint64_t start, std::uint64_t end) const override;
    std::uint64_t len() const override { return len_; }
    const std::optional<std::string>& etag() const { return etag_; }

    S3Source(std::string bucket, std::string key, std::shared_ptr<const qm::s3::Client> client, std::uint64_t len,
             std::optional<std::string> etag)
        : bucket_(std::move(bucket)),
          key_(std::move(key)),
          client_(std::move(client)),
          len_(len),
          etag_(std::move(etag)) {}

   private:
    std::string bucket_;
    std::string key_;
    std::shared_ptr<const qm::s3::Client> client_;
    std::uint64_t len_;
    std::optional<std::string> etag_;
};

}  // namespace tantivy_client::s3_source
