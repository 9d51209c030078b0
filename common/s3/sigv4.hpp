#pragma once
// AWS Signature Version 4 for S3 requests (header form).
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::s3 {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
    std::string provider;  // where they came from; never part of a request
};

using Header = std::pair<std::string, std::string>;

struct SignableRequest {
    std::string method;                                      // "GET", "HEAD", "PUT"
    std::string host;                                        // Host header: host, or host:port for a non-default port
    std::string canonical_uri;                               // encoded path, starting with "/"
    std::vector<std::pair<std::string, std::string>> query;  // decoded names and values
    std::vector<Header> headers;                             // further headers to sign (any case)
    std::string payload_sha256;                              // hex digest of the body
};

// Percent-encoding of SigV4: unreserved characters stay, everything else becomes %XX
// (upper-case hex); "/" stays unless `encode_slash`.
std::string uri_encode(std::string_view s, bool encode_slash);

// "20240102T030405Z" for `now` (UTC).
std::string amz_date(std::time_t now);

// ASCII lower case, as header names are compared and signed.
std::string lower(std::string_view s);

// The headers to add to the request: x-amz-date, x-amz-content-sha256, the session token
// when there is one, and authorization.
std::vector<Header> sign_v4(const SignableRequest& req, const Credentials& creds, std::string_view region,
                            std::string_view service, std::time_t now);

}  // namespace qm::s3
