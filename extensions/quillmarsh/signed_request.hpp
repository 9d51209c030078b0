#pragma once
// The signed protocol's wire format: request signatures, response signatures and the encrypted
// reply envelope. Pure functions of their arguments; the clock is passed in.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duckdb/common/case_insensitive_map.hpp"
#include "duckdb/common/http_util.hpp"

namespace duckdb {

using SessionKey = std::vector<uint8_t>;
using QuillmarshHeaderMap = case_insensitive_map_t<std::string>;

std::vector<uint8_t> DeriveSigningKey(const SessionKey& key);
std::vector<uint8_t> DeriveIntegrityKey(const SessionKey& key);
std::vector<uint8_t> DeriveEncryptionKey(const SessionKey& key);

struct RequestSignature {
    std::string signature;
    std::string date;
    std::string credential;
};

RequestSignature SignRequest(const std::string& method, const std::string& url, const std::string& body,
                             uint64_t now_seconds, uint64_t sequence, const SessionKey& key,
                             const std::string& access_token, const std::string& region);

// The "%Y%m%d" date a request signed at `now_seconds` is scoped to.
std::string SigningDateStamp(uint64_t now_seconds);
// The key of one day and region, the same for every request signed with them: a session keeps it
// rather than deriving it again for each request.
std::vector<uint8_t> DeriveDaySigningKey(const SessionKey& key, const std::string& date_stamp,
                                         const std::string& region);
// Signs with the key DeriveDaySigningKey gave for `now_seconds`'s date and `region`.
RequestSignature SignRequestWithDayKey(const std::string& method, const std::string& url, const std::string& body,
                                       uint64_t now_seconds, uint64_t sequence, const std::vector<uint8_t>& day_key,
                                       const std::string& access_token, const std::string& region);

// The eight authenticated headers, in their order.
HTTPHeaders AuthenticatedHeaders(const RequestSignature& signature, const std::string& access_token, uint64_t sequence);

QuillmarshHeaderMap ExtractQuillmarshHeaders(const HTTPHeaders& headers);

struct ResponseCheck {
    // A signature is required (a 2xx reply to a signed request, or the login's finalization).
    bool require_signature = false;
    // The sequence number the request carried; a signed echo must match it.
    bool has_sequence = false;
    uint64_t sequence = 0;
    int64_t now_seconds = 0;
};

// Throws IOException; texts begin "Response signature verification failed: ".
void VerifyResponseSignature(const std::string& body, uint16_t status, const QuillmarshHeaderMap& headers,
                             const SessionKey& key, const ResponseCheck& check);

bool IsResponseEncrypted(const QuillmarshHeaderMap& headers);
uint16_t ParseCipherSuite(const QuillmarshHeaderMap& headers);
std::string DecryptResponse(const std::string& body, const SessionKey& key, uint16_t suite);

// Every JSON reply of the server is read through this: empty when the text is not JSON or nests
// containers deeper than kReplyDepth, which no reply of the protocol needs.
constexpr std::size_t kReplyDepth = 64;
std::optional<nlohmann::ordered_json> ParseReplyJson(std::string_view text);

// The first 200 bytes of a body, marked when cut.
std::string BodyExcerpt(const std::string& body);

}  // namespace duckdb
