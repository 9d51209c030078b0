#pragma once
// A small S3 client on libcurl: HeadObject, ranged GetObject and PutObject, signed with
// SigV4. Requests run on the calling thread; finished connections go back to one
// process-wide pool of curl handles, so later requests to the same host reuse them.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/s3/sigv4.hpp"

namespace qm::s3 {

struct ClientOptions {
    std::optional<Credentials> credentials;  // none: requests go unsigned
    std::string region = "us-east-1";
    std::optional<std::string> endpoint_url;  // "scheme://host[:port][/prefix]"; none: AWS in `region`
    bool path_style = false;
    std::optional<std::string> ca_bundle;  // PEM file of trusted roots; none: the system's
    long connect_timeout_ms = 10'000;
    long low_speed_limit = 1024;  // bytes per second ...
    long low_speed_time_s = 30;   // ... below which a transfer is aborted after this long
    int max_attempts = 3;         // for 5xx, 429 and transport failures
    long retry_delay_ms = 100;    // first back-off, doubled for each further attempt
};

struct EndpointAddress {
    std::string host;  // a name or an address, without brackets
    std::uint16_t port = 0;
};

// Where the requests of `options` go: the endpoint's host and port (a virtual-hosted bucket's
// name goes in front of that host). The text is the failure for a malformed endpoint URL.
std::expected<EndpointAddress, std::string> endpoint_address(const ClientOptions& options);

enum class FailureKind { ConstructionFailure, TimedOut, DispatchFailure, ResponseError, ServiceError };

struct RequestError {
    FailureKind kind = FailureKind::DispatchFailure;
    long http_status = 0;      // 0 when no answer came
    std::string code;          // S3's error code, when the answer named one
    bool during_body = false;  // the body of a successful answer broke off
    std::vector<std::string> causes;

    // "service error", "dispatch failure", ...
    std::string short_description() const;
    // " | caused by: <cause>" for every cause, outermost first.
    std::string causes_text() const;
};

struct ObjectInfo {
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> etag;
};

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

class ConnectionPool;

// The process-wide pool, created on first use. Its creation can fail only when libcurl
// cannot be initialised; the text of that failure is kept and returned every time.
std::expected<std::shared_ptr<ConnectionPool>, std::string> connection_pool();

class Client {
   public:
    Client(std::shared_ptr<ConnectionPool> pool, ClientOptions options);

    std::expected<ObjectInfo, RequestError> head_object(std::string_view bucket, std::string_view key) const;
    // With `if_match`, an object whose ETag differs answers 412.
    std::expected<std::vector<std::uint8_t>, RequestError> get_object(std::string_view bucket, std::string_view key,
                                                                      std::optional<ByteRange> range,
                                                                      const std::optional<std::string>& if_match) const;
    // With `if_match`, the object is replaced only while its ETag is that one; else 412.
    std::expected<ObjectInfo, RequestError> put_object(std::string_view bucket, std::string_view key,
                                                       std::string_view body,
                                                       const std::optional<std::string>& if_match = {}) const;

    // Streamed transfers, for objects too large to hold in memory twice. A sink or source gets
    // the offset of its bytes in the object: a retried request starts again at 0. Returning false
    // aborts the transfer.
    using BodySink = std::function<bool(std::uint64_t offset, const std::uint8_t* data, std::size_t n)>;
    using BodySource = std::function<bool(std::uint64_t offset, std::uint8_t* data, std::size_t n)>;
    // The whole object handed to `sink` as it arrives; the answer's length and ETag.
    std::expected<ObjectInfo, RequestError> get_object_to(std::string_view bucket, std::string_view key,
                                                          const BodySink& sink,
                                                          const std::optional<std::string>& if_match = {}) const;
    // `size` bytes read from `source` as they are sent; `payload_sha256` is their hex digest.
    std::expected<ObjectInfo, RequestError> put_object_from(std::string_view bucket, std::string_view key,
                                                            std::uint64_t size, const std::string& payload_sha256,
                                                            const BodySource& source,
                                                            const std::optional<std::string>& if_match = {}) const;

    // One page of ListObjectsV2: the keys under `prefix` and, with a delimiter, the common
    // prefixes that stand for deeper keys. `max_keys` 0 leaves the page size to the store.
    struct ListPage {
        std::vector<std::string> keys;
        std::vector<std::string> common_prefixes;
        bool truncated = false;
        std::string next_continuation_token;
    };
    std::expected<ListPage, RequestError> list_objects_v2(std::string_view bucket, std::string_view prefix,
                                                          std::string_view delimiter,
                                                          std::string_view continuation_token = {},
                                                          std::uint32_t max_keys = 0) const;
    // A missing key is no error, as in S3.
    std::expected<void, RequestError> delete_object(std::string_view bucket, std::string_view key) const;

    // Where a request for the object goes: the URL and the Host header.
    struct Target {
        std::string url;
        std::string host;
        std::string canonical_uri;
    };
    std::expected<Target, RequestError> target(std::string_view bucket, std::string_view key) const;

    const ClientOptions& options() const { return options_; }

    struct Exchange;  // one request's answer
    struct Stream;    // a streamed body, either way

   private:
    std::expected<Exchange, RequestError> send(
        const std::string& method, std::string_view bucket, std::string_view key, std::vector<Header> headers,
        std::string_view body, std::size_t expected_body, const Stream* stream = nullptr,
        const std::vector<std::pair<std::string, std::string>>& query = {}) const;

    std::shared_ptr<ConnectionPool> pool_;
    ClientOptions options_;
};

}  // namespace qm::s3
