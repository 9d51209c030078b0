/*
 * Signs a request by reducing it to one canonical text, hashing that into a string to sign, and
 * applying an HMAC key derived from the secret, date, region and service. The server rebuilds the
 * same text from what it receives, so encoding, order and separators must match byte for byte. A
 * single timestamp feeds the date header, the scope and the key.
 */
#include "common/s3/sigv4.hpp"

#include <algorithm>
#include <cctype>

#include "common/percent_encode.hpp"
#include "common/s3/hash.hpp"

namespace qm::s3 {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

namespace {

// Header values are signed trimmed, with inner runs of blanks folded to one.
std::string fold_value(std::string_view v) {
    std::string out;
    bool blank = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            // A blank is only remembered here and written before the next visible character, so
            // leading and trailing ones vanish: " a  b " becomes "a b".
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

std::string as_string(const Digest& d) {
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

std::string uri_encode(std::string_view s, bool encode_slash) {
    return qm::url::percent_encode(s, encode_slash ? "" : "/");
}

std::string amz_date(std::time_t now) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::vector<Header> sign_v4(const SignableRequest& req, const Credentials& creds, std::string_view region,
                            std::string_view service, std::time_t now) {
    const std::string date_time = amz_date(now);
    // The first eight characters are the day, such as "20240102" from "20240102T030405Z".
    const std::string date = date_time.substr(0, 8);

    std::vector<Header> added = {{"x-amz-content-sha256", req.payload_sha256}, {"x-amz-date", date_time}};
    if (creds.session_token) added.emplace_back("x-amz-security-token", *creds.session_token);

    std::vector<Header> signed_headers;
    signed_headers.emplace_back("host", req.host);
    for (const auto& [k, v] : req.headers) signed_headers.emplace_back(lower(k), fold_value(v));
    for (const auto& [k, v] : added) signed_headers.emplace_back(k, v);
    // Sorting by lower-case name fixes the order of both the header lines and the SignedHeaders
    // list, so this must follow the last insertion.
    std::sort(signed_headers.begin(), signed_headers.end());

    std::vector<std::pair<std::string, std::string>> query;
    for (const auto& [k, v] : req.query) query.emplace_back(uri_encode(k, true), uri_encode(v, true));
    // Pairs are sorted after encoding, because the canonical order is that of the encoded names.
    std::sort(query.begin(), query.end());

    std::string canonical = req.method + "\n" + req.canonical_uri + "\n";
    for (std::size_t i = 0; i < query.size(); ++i) {
        if (i) canonical += "&";
        canonical += query[i].first + "=" + query[i].second;
    }
    canonical += "\n";
    std::string names;
    for (const auto& [k, v] : signed_headers) {
        canonical += k + ":" + v + "\n";
        if (!names.empty()) names += ";";
        names += k;
    }
    canonical += "\n" + names + "\n" + req.payload_sha256;

    const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + date_time + "\n" + scope + "\n" + sha256_hex(canonical);

    // Each digest becomes the key of the next step as raw bytes, not hex, which ties the final key
    // to one day, region and service.
    Digest k = hmac_sha256("AWS4" + creds.secret_access_key, date);
    k = hmac_sha256(as_string(k), region);
    k = hmac_sha256(as_string(k), service);
    k = hmac_sha256(as_string(k), "aws4_request");
    const std::string signature = hex(hmac_sha256(as_string(k), to_sign));

    // Added last, since it carries the signature over the other headers.
    added.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope +
                                            ", SignedHeaders=" + names + ", Signature=" + signature);
    return added;
}

}  // namespace qm::s3
