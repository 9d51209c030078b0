/*
 * Reads objects from S3 as a byte source. client_options merges the shared settings with an
 * optional explicit configuration, and build_s3_client makes a client from the result on the
 * connection pool. S3Source::open then asks for the object's length and etag before any content is
 * read. Each later range request passes that etag along, so that an object replaced in the
 * meantime is reported as an error.
 */
#include "tantivy-client/src/s3_source.hpp"

#include <cstdlib>

#include "common/s3/shared_settings.hpp"
#include "common/utf8.hpp"

namespace tantivy_client::s3_source {

IoResult<std::shared_ptr<S3Runtime>> s3_runtime() {
    auto pool = qm::s3::connection_pool();
    if (!pool) return io_fail(IoErrorKind::Other, pool.error());
    return *pool;
}

qm::s3::ClientOptions client_options(const S3Config* config) {
    qm::s3::SharedSettings shared = qm::s3::load_shared_settings();
    qm::s3::ClientOptions o;
    // Shared settings go in first. An explicit config replaces credentials and region outright,
    // but the endpoint only if it names one, and the CA bundle stays the shared one.
    o.credentials = shared.credentials;
    if (shared.region) o.region = *shared.region;
    o.endpoint_url = shared.endpoint_url;
    o.ca_bundle = shared.ca_bundle;
    if (config) {
        o.credentials =
            qm::s3::Credentials{config->key_id, config->secret, config->session_token, "duckdb-secret-manager"};
        o.region = config->region;
        o.path_style = config->url_style && *config->url_style == "path";
        if (config->endpoint && !config->endpoint->empty()) {
            const std::string& e = *config->endpoint;
            // A scheme in the endpoint wins over use_ssl. Without one, "host:9000" gets http in
            // front only if use_ssl is false, else https.
            if (e.starts_with("http://") || e.starts_with("https://"))
                o.endpoint_url = e;
            else
                o.endpoint_url = std::string(config->use_ssl == false ? "http" : "https") + "://" + e;
        }
    } else {
        // Path style puts the bucket in the URL path instead of the host name, which custom
        // endpoints often need.
        const char* v = std::getenv("AWS_ENDPOINT_URL");
        o.path_style = v && qm::utf8::is_valid(v);
    }
    return o;
}

IoResult<S3ClientPair> build_s3_client(const S3Config* config) {
    auto rt = s3_runtime();
    if (!rt) return std::unexpected(rt.error());
    return S3ClientPair{*rt, std::make_shared<const qm::s3::Client>(*rt, client_options(config))};
}

std::optional<std::pair<std::string, std::string>> parse_s3_url(std::string_view location) {
    if (location.size() < 5 || location.substr(0, 5) != "s3://") return std::nullopt;
    std::string_view rest = location.substr(5);
    auto slash = rest.find('/');
    // Bucket and key must both be non-empty: "b/a/c" after the scheme gives bucket b and key a/c,
    // while "b", "/a" and "b/" are refused.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
    return std::pair{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

IoResult<std::shared_ptr<S3Source>> S3Source::open(const std::string& bucket, const std::string& key,
                                                   const S3Config* config) {
    auto pair = build_s3_client(config);
    if (!pair) return std::unexpected(pair.error());
    auto head = pair->client->head_object(bucket, key);
    if (!head) {
        // The message tells which settings were in force, but of the key and session token only
        // whether they were present.
        std::string settings = "config=env-default";
        if (config)
            settings = "region=" + config->region + " endpoint=" + config->endpoint.value_or("(none)") +
                       " has_key=" + (config->key_id.empty() ? "false" : "true") +
                       " has_session_token=" + (config->session_token ? "true" : "false");
        return io_fail(IoErrorKind::Other, "S3 HEAD failed for bucket=" + bucket + " key=" + key + " [" + settings +
                                               "]: " + head.error().short_description() + head.error().causes_text());
    }
    return std::make_shared<S3Source>(bucket, key, pair->client, head->content_length.value_or(0), head->etag);
}

std::string S3Source::debug() const {
    return "S3Source(s3://" + bucket_ + "/" + key_ + ", " + std::to_string(len_) + " bytes)";
}

IoResult<Bytes> S3Source::read_range(std::uint64_t start, std::uint64_t end) const {
    // Must come before the request: the range sent is inclusive, so [0, 100) goes out as 0 to 99,
    // and an empty range has no such form; at 0, end - 1 would wrap around.
    if (end == start) return Bytes{};
    if (end < start)
        return io_fail(IoErrorKind::InvalidInput,
                       "invalid range " + std::to_string(start) + ".." + std::to_string(end) + " (start > end)");
    if (auto rt = s3_runtime(); !rt) return std::unexpected(rt.error());
    auto body = client_->get_object(bucket_, key_, qm::s3::ByteRange{start, end - 1}, etag_);
    if (!body) {
        const auto& e = body.error();
        // 412 is Precondition Failed: the object no longer matches the etag from open, so its
        // bytes must not be mixed with those read before.
        if (e.http_status == 412)
            return io_fail(IoErrorKind::Other, "S3 GET range failed: object changed since it was opened");
        if (e.during_body)
            return io_fail(IoErrorKind::Other,
                           "S3 body read: " + (e.causes.empty() ? e.short_description() : e.causes.front()));
        return io_fail(IoErrorKind::Other, "S3 GET range failed: " + e.short_description());
    }
    return std::move(*body);
}

}  // namespace tantivy_client::s3_source
