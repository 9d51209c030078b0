/*
 * Signs outgoing requests, checks the signatures of replies and decrypts encrypted reply bodies,
 * all with keys derived from one session key. For a request, a day key is derived from date and
 * region, a canonical request is built and signed, and AuthenticatedHeaders puts the result into
 * HTTP headers. For a reply, ExtractQuillmarshHeaders gathers the lowercase header map that the
 * signature, encryption and cipher checks look names up in. Failed checks throw IOException, while
 * ParseReplyJson reports bad JSON as nullopt. The functions share no mutable state; derived keys
 * are wiped by scope guards, except where a key is the return value.
 */
#include "extensions/quillmarsh/signed_request.hpp"

#include <simdjson.h>

#include "common/json_strict.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/hex.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/common/types/blob.hpp"
#include "duckdb/common/types/string_type.hpp"
#include "extensions/quillmarsh/opaque-client/opaque_client.h"
#include "extensions/quillmarsh/opaque-client/session_labels.h"

namespace duckdb {

namespace {

// The list must name the same headers, in the same order, as header_block in
// SignRequestWithDayKey. The order is by byte value: "cipher-version" precedes "ciphers" because
// '-' sorts before 's'.
constexpr const char* kSignedHeaders =
    "x-quillmarsh-cipher-version;x-quillmarsh-ciphers;x-quillmarsh-credential;x-quillmarsh-date;x-quillmarsh-"
    "sequence";
constexpr size_t kMaxEnvelopeBytes = 10485760;
// Counts base64 characters, not decoded bytes: 1048576 characters decode to at most 786432 bytes.
constexpr size_t kMaxCiphertextChars = 1048576;

using Derive = int32_t (*)(const uint8_t*, size_t, uint8_t*);

// The callback writes into a 32-byte buffer and reports success as 0. The role only words the
// error messages and has no effect on the key. The returned bytes are secret, and wiping them is
// left to the caller.
std::vector<uint8_t> DeriveKey(const SessionKey& key, Derive derive, const char* role) {
    if (key.empty()) throw IOException("Cannot derive %s key: session_key not initialized", role);
    std::vector<uint8_t> out(32);
    if (derive(key.data(), key.size(), out.data()) != 0) throw IOException("Failed to derive %s key", role);
    return out;
}

// Holds a reference, so it must be declared after the vector it guards: destruction runs in
// reverse order, and the bytes are overwritten while the vector still owns them. It also runs when
// an exception unwinds the scope. The vector must not grow while guarded, since a reallocation
// would leave the old copy unwiped.
struct Wiped {
    std::vector<uint8_t>& bytes;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Bytes owned by the cryptographic client, released on every path.
struct Produced {
    // Initialize this directly from the call that returns the result. A copy of the struct would
    // hold the same pointer, and the two destructors would release the buffer twice.
    OpaqueResult result;
    ~Produced() { opaque_free_buffer(result.data, result.len); }
    std::string text() const { return std::string(reinterpret_cast<const char*>(result.data), result.len); }
};

// HMAC-SHA-256 over parts in order, through OpenSSL's accelerated digest.
bool HmacSha256(const std::vector<uint8_t>& key, std::initializer_list<std::pair<const uint8_t*, size_t>> parts,
                uint8_t out[32]) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
    if (!hmac) return false;
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(hmac.get()), &EVP_MAC_CTX_free);
    // OpenSSL's parameter constructor takes a non-const char pointer, hence a local array rather
    // than a literal. The length 0 tells it to measure the string itself, and the array must live
    // until EVP_MAC_init has read it.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return false;
    for (auto& [data, size] : parts) {
        if (EVP_MAC_update(ctx.get(), data, size) != 1) return false;
    }
    size_t written = 0;
    // A tag of any other length counts as failure, so a true result means that all 32 bytes of out
    // were written.
    return EVP_MAC_final(ctx.get(), out, &written, 32) == 1 && written == 32;
}

// Formats in UTC, since both the signing day and the signed timestamp depend on it. The formats
// used here give 8 and 16 characters, well within the 32-byte buffer; a longer format would need a
// larger one. For 1700000000 the compact form is "20231114T221320Z".
std::string FormatTime(uint64_t seconds, const char* format) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, format, &tm);
    return out;
}

std::string Sha256Hex(const std::string& data) {
    uint8_t digest[32];
    opaque_client_sha256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
    return qm::hex::encode(digest, sizeof digest);
}

// Comparing sizes first keeps CRYPTO_memcmp from reading past the shorter string. Only the length
// can show through timing, not the position of the first differing byte.
bool ConstantTimeEqual(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A 16-character "%Y%m%dT%H%M%SZ" date, or nullopt for any other shape.
bool ParseCompactDate(const std::string& text, int64_t& seconds, bool& well_formed) {
    // The length test comes first, which keeps the fixed positions here and the substrings below
    // within the text.
    well_formed = text.size() == 16 && text[8] == 'T' && text[15] == 'Z';
    if (!well_formed) return false;
    // Characters are checked before std::stoi because it would accept a sign or leading space,
    // such as "+7", and would throw its own exception type on plain letters.
    auto digits = [&](size_t from, size_t len) {
        for (size_t i = from; i < from + len; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                throw IOException("Response signature verification failed: date \"%s\" is not a number", text);
            }
        }
        return std::stoi(text.substr(from, len));
    };
    // struct tm counts years from 1900 and months from 0, so "20231114T221320Z" is stored as year
    // 123, month 10, day 14. timegm reads the fields as UTC, where mktime would apply the local
    // time zone.
    std::tm tm{};
    tm.tm_year = digits(0, 4) - 1900;
    tm.tm_mon = digits(4, 2) - 1;
    tm.tm_mday = digits(6, 2);
    tm.tm_hour = digits(9, 2);
    tm.tm_min = digits(11, 2);
    tm.tm_sec = digits(13, 2);
    auto t = ::timegm(&tm);
    if (t == -1) return false;
    seconds = t;
    return true;
}

// Table-driven: the envelope's ciphertext is public, so it needs no constant-time decoder.
std::vector<uint8_t> FromBase64(std::string_view text) {
    // string_t holds a 32-bit length. The texts passed in come from an envelope already limited to
    // kMaxEnvelopeBytes, so the cast does not truncate. A longer text is referenced rather than
    // copied, so the caller's view must stay valid during the decoding.
    string_t input(text.data(), static_cast<uint32_t>(text.size()));
    idx_t size;
    try {
        size = Blob::FromBase64Size(input);
    } catch (std::exception&) {
        // Only the first 64 characters are quoted, as the text may be close to a megabyte long.
        throw IOException("Could not decode string \"%s\" as base64", std::string(text.substr(0, 64)));
    }
    std::vector<uint8_t> out(size);
    try {
        Blob::FromBase64(input, out.data(), size);
    } catch (std::exception&) {
        throw IOException("Could not decode string \"%s\" as base64", std::string(text.substr(0, 64)));
    }
    return out;
}

}  // namespace

std::vector<uint8_t> DeriveSigningKey(const SessionKey& key) {
    return DeriveKey(key, opaque_client_derive_integrity_key, "signing");
}
std::vector<uint8_t> DeriveIntegrityKey(const SessionKey& key) {
    return DeriveKey(key, opaque_client_derive_signing_key, "integrity");
}
std::vector<uint8_t> DeriveEncryptionKey(const SessionKey& key) {
    return DeriveKey(key, opaque_client_derive_encryption_key, "encryption");
}

// Gives the UTC day that scopes a day key, such as "20231114". A caller that keeps a day key can
// compare this stamp to tell when a new key is due.
std::string SigningDateStamp(uint64_t now_seconds) {
    return FormatTime(now_seconds, "%Y%m%d");
}

// Mixes the day, the region and the service name "secrets" (7 characters) into the signing key.
// The result therefore fits only requests with the same UTC day and region. It is returned
// unwiped, and the caller has to clear it as SignRequest does.
std::vector<uint8_t> DeriveDaySigningKey(const SessionKey& key, const std::string& date_stamp,
                                         const std::string& region) {
    auto signing_key = DeriveSigningKey(key);
    Wiped wipe_signing{signing_key};
    Produced derived{aws_derive_signing_key(signing_key.data(), signing_key.size(), date_stamp.data(),
                                            date_stamp.size(), region.data(), region.size(), "secrets", 7)};
    if (derived.result.code != 0) throw IOException("AWS SigV4 signing failed: Could not derive signing key");
    std::vector<uint8_t> out(derived.result.data, derived.result.data + derived.result.len);
    // Cleared here because the Produced destructor hands the buffer back afterwards; the copy in
    // out is the one that lives on.
    OPENSSL_cleanse(derived.result.data, derived.result.len);
    return out;
}

// Derives the day key for a single request and wipes it on return. A caller with many requests can
// derive the key once and call SignRequestWithDayKey instead, with the same signature as the
// result.
RequestSignature SignRequest(const std::string& method, const std::string& url, const std::string& body,
                             uint64_t now_seconds, uint64_t sequence, const SessionKey& key,
                             const std::string& access_token, const std::string& region) {
    auto day_key = DeriveDaySigningKey(key, SigningDateStamp(now_seconds), region);
    Wiped wipe_day{day_key};
    return SignRequestWithDayKey(method, url, body, now_seconds, sequence, day_key, access_token, region);
}

// The day key must have been derived for the UTC day of now_seconds and for this region. Neither
// can be checked from the key bytes, and a mismatch still yields a signature, but one that
// contradicts the date and region in the credential.
RequestSignature SignRequestWithDayKey(const std::string& method, const std::string& url, const std::string& body,
                                       uint64_t now_seconds, uint64_t sequence, const std::vector<uint8_t>& day_key,
                                       const std::string& access_token, const std::string& region) {
    RequestSignature out;
    out.date = FormatTime(now_seconds, "%Y%m%dT%H%M%SZ");
    auto date_stamp = SigningDateStamp(now_seconds);
    if (access_token.size() < 64) {
        throw IOException("SignRequest: access_token too short (expected 64 chars, got %llu)", access_token.size());
    }
    if (region.empty()) throw IOException("SignRequest: region parameter is required (cannot be empty)");
    // Only the first 8 characters of the token enter the credential. A token starting "abcdefgh",
    // signed on 14 November 2023 for "us-east-1", gives "abcdefgh/20231114/us-east-1/secrets/"
    // followed by the terminator label.
    out.credential =
        access_token.substr(0, 8) + "/" + date_stamp + "/" + region + "/secrets/" + QM_LABEL_SCOPE_TERMINATOR;

    std::string path = "/", query;
    auto scheme = url.find("://");
    if (scheme != std::string::npos) {
        auto slash = url.find('/', scheme + 3);
        if (slash != std::string::npos) {
            auto question = url.find('?', slash);
            path = url.substr(slash, question == std::string::npos ? std::string::npos : question - slash);
            if (question != std::string::npos) query = url.substr(question + 1);
        }
    }
    // Each line is a lowercase name, a colon, the value and a newline, in the order of
    // kSignedHeaders. The values must equal what AuthenticatedHeaders sends, because the signature
    // is computed over these exact strings; a change to the cipher list or version has to be made
    // in both places.
    std::string header_block =
        "x-quillmarsh-cipher-version:1\nx-quillmarsh-ciphers:0x0001,0x0002\n"
        "x-quillmarsh-credential:" +
        out.credential + "\nx-quillmarsh-date:" + out.date + "\nx-quillmarsh-sequence:" + std::to_string(sequence) +
        "\n";
    std::string signed_headers = kSignedHeaders;
    Produced canonical{aws_build_canonical_request(method.data(), method.size(), path.data(), path.size(), query.data(),
                                                   query.size(), header_block.data(), header_block.size(),
                                                   signed_headers.data(), signed_headers.size(),
                                                   reinterpret_cast<const uint8_t*>(body.data()), body.size())};
    if (canonical.result.code != 0) throw IOException("AWS SigV4 signing failed: Could not build canonical request");
    // The signing call reads the canonical request's buffer directly, so canonical must stay in
    // scope until it returns.
    Produced signature{aws_sign_canonical_request(
        day_key.data(), day_key.size(), reinterpret_cast<const char*>(canonical.result.data), canonical.result.len)};
    if (signature.result.code != 0) throw IOException("AWS SigV4 signing failed: Could not sign request");
    out.signature = signature.text();
    return out;
}

// The sequence must be the one given to the signing call, since RequestSignature supplies the
// date, credential and signature while the sequence is passed separately. A different number here
// would not match the signed header block.
HTTPHeaders AuthenticatedHeaders(const RequestSignature& signature, const std::string& access_token,
                                 uint64_t sequence) {
    HTTPHeaders headers;
    headers.Insert("Authorization", "Bearer " + access_token);
    headers.Insert("Content-Type", "application/json");
    headers.Insert("X-Quillmarsh-Date", signature.date);
    headers.Insert("X-Quillmarsh-Sequence", std::to_string(sequence));
    headers.Insert("X-Quillmarsh-Signature", signature.signature);
    headers.Insert("X-Quillmarsh-Credential", signature.credential);
    headers.Insert("X-Quillmarsh-Ciphers", "0x0001,0x0002");
    headers.Insert("X-Quillmarsh-Cipher-Version", "1");
    return headers;
}

// Names are lowercased because HTTP header names ignore case, while the lookups and the signed
// text use lowercase. If two names differ only in case, the one visited last wins.
QuillmarshHeaderMap ExtractQuillmarshHeaders(const HTTPHeaders& headers) {
    QuillmarshHeaderMap out;
    for (auto& header : headers) {
        auto name = StringUtil::Lower(header.first);
        if (StringUtil::StartsWith(name, "x-quillmarsh-")) out[name] = header.second;
    }
    return out;
}

// Rebuilds the text the server signed from the status, all collected headers but the signature
// itself, and the body hash, then compares MACs. Date and sequence are examined only after the MAC
// matches, so those checks work on authenticated values. The header map should come from
// ExtractQuillmarshHeaders, and the body must be the exact bytes received, as any reformatting
// changes its hash.
void VerifyResponseSignature(const std::string& body, uint16_t status, const QuillmarshHeaderMap& headers,
                             const SessionKey& key, const ResponseCheck& check) {
    auto signature = headers.find("x-quillmarsh-response-signature");
    if (signature == headers.end()) {
        // An unsigned error goes on to the status handling; an unsigned success cannot be trusted.
        if (check.require_signature) {
            throw IOException("Response signature verification failed: missing x-quillmarsh-response-signature header");
        }
        return;
    }
    auto integrity_key = DeriveIntegrityKey(key);
    Wiped wipe_integrity{integrity_key};

    std::vector<std::string> names;
    for (auto& header : headers) {
        if (header.first != "x-quillmarsh-response-signature") names.push_back(StringUtil::Lower(header.first));
    }
    // Sorting makes the signed text independent of the order in which the map yields its headers.
    std::sort(names.begin(), names.end());
    // For status 200 with a date and sequence 7 the text is "200", "x-quillmarsh-date:...",
    // "x-quillmarsh-sequence:7", an empty line, "x-quillmarsh-date;x-quillmarsh-sequence" and the
    // body's hex digest, joined by newlines with none at the end.
    std::string to_sign = std::to_string(status) + "\n";
    for (auto& name : names) to_sign += name + ":" + headers.at(name) + "\n";
    to_sign += "\n";
    for (size_t i = 0; i < names.size(); ++i) to_sign += (i ? ";" : "") + names[i];
    to_sign += "\n" + Sha256Hex(body);

    std::vector<uint8_t> mac(32);
    opaque_client_hmac_sha256(integrity_key.data(), integrity_key.size(),
                              reinterpret_cast<const uint8_t*>(to_sign.data()), to_sign.size(), mac.data());
    auto expected = Blob::ToBase64(string_t(reinterpret_cast<const char*>(mac.data()), mac.size()));
    OPENSSL_cleanse(mac.data(), mac.size());
    // The 32-byte MAC is always 44 characters in base64, so the length is no secret, and testing
    // it separately gives a malformed header its own message.
    if (signature->second.size() != expected.size()) {
        throw IOException("Response signature verification failed: signature length mismatch");
    }
    if (!ConstantTimeEqual(signature->second, expected)) {
        throw IOException("Response signature verification failed: HMAC mismatch (potential tampering detected)");
    }
    auto date = headers.find("x-quillmarsh-date");
    if (date == headers.end()) {
        throw IOException("Response signature verification failed: missing x-quillmarsh-date header");
    }
    int64_t seconds = 0;
    bool well_formed = false;
    if (ParseCompactDate(date->second, seconds, well_formed)) {
        // Both directions are tested because the server's clock may run ahead or behind. A
        // difference of exactly 60 seconds passes and 61 fails.
        if (seconds - check.now_seconds > 60 || check.now_seconds - seconds > 60) {
            throw IOException("Response signature verification failed: timestamp outside 60-second window");
        }
    }
    if (!well_formed) {
        throw IOException("Response signature verification failed: date \"%s\" is not in the form YYYYMMDDTHHMMSSZ",
                          date->second);
    }
    // The signature covers the echoed sequence: a reply to another request cannot be replayed here.
    auto echo = headers.find("x-quillmarsh-sequence");
    if (check.has_sequence && echo == headers.end()) {
        throw IOException("Response signature verification failed: missing x-quillmarsh-sequence echo (sent %llu)",
                          check.sequence);
    }
    // Compared as text, so the echo must be the plain decimal form: "07" does not match 7. The
    // test before has already ruled out a missing header, which makes reading echo->second valid.
    if (check.has_sequence && echo->second != std::to_string(check.sequence)) {
        throw IOException("Response signature verification failed: sequence mismatch (sent %llu, reply is for %s)",
                          check.sequence, echo->second);
    }
}

// The value is matched without regard to case, so "True" counts. A missing header or any other
// value, such as "1", means the body is treated as plain.
bool IsResponseEncrypted(const QuillmarshHeaderMap& headers) {
    auto found = headers.find("x-quillmarsh-encrypted");
    return found != headers.end() && StringUtil::Lower(found->second) == "true";
}

uint16_t ParseCipherSuite(const QuillmarshHeaderMap& headers) {
    auto found = headers.find("x-quillmarsh-cipher");
    if (found == headers.end()) {
        throw IOException("ParseCipherSuite: X-Quillmarsh-Cipher header missing from encrypted response");
    }
    auto& value = found->second;
    if (value.size() <= 2 || value.compare(0, 2, "0x") != 0) {
        throw IOException("ParseCipherSuite: Invalid cipher suite format '%s' (expected 0xNNNN)", value);
    }
    size_t end = 2;
    while (end < value.size() && StringUtil::CharacterIsHex(value[end])) ++end;
    // Catches values such as "0xg", which pass the prefix and length test. Without it std::stoull
    // would get an empty string and throw std::invalid_argument, which the handler below does not
    // catch.
    if (end == 2) {
        throw IOException("ParseCipherSuite: Failed to parse cipher suite '%s': no hexadecimal digits", value);
    }
    uint64_t number = 0;
    try {
        number = std::stoull(value.substr(2, end - 2), nullptr, 16);
    } catch (std::out_of_range& e) {
        throw IOException("ParseCipherSuite: Cipher suite value out of range '%s': %s", value, e.what());
    }
    auto suite = static_cast<uint16_t>(number & 0xffff);
    if (suite != 1 && suite != 2) {
        throw IOException("ParseCipherSuite: Unsupported cipher suite 0x%04x (only 0x0001 and 0x0002 supported)",
                          static_cast<int>(suite));
    }
    return suite;
}

// Works from cheap checks to costly ones: size, nesting, structure and field lengths come before
// any key is derived. The HMAC over the decoded nonce and ciphertext is verified before
// decryption, so altered data never reaches the cipher. The suite is expected to come from
// ParseCipherSuite.
std::string DecryptResponse(const std::string& body, const SessionKey& key, uint16_t suite) {
    if (body.size() > kMaxEnvelopeBytes) {
        throw IOException("DecryptResponse: Response too large (%llu bytes, max %llu)", body.size(),
                          static_cast<uint64_t>(kMaxEnvelopeBytes));
    }
    // simdjson reads the envelope in one pass; its megabyte string is the cost that matters here.
    if (qm::json::nesting_exceeds(body, kReplyDepth)) {
        throw IOException("DecryptResponse: Failed to parse encrypted response JSON");
    }
    // The string views taken from the document point into memory owned by the parser, so it must
    // stay alive, and must not parse anything else, until the fields have been decoded.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS) {
        throw IOException("DecryptResponse: Failed to parse encrypted response JSON");
    }
    if (!root.is_object()) throw IOException("DecryptResponse: Invalid encrypted response structure");
    bool encrypted = false;
    // Only a JSON true is accepted. A missing field or the string "true" makes get fail, and false
    // is caught by the second test.
    if (root["encrypted"].get(encrypted) != simdjson::SUCCESS || !encrypted) {
        throw IOException("DecryptResponse: Response is not encrypted (encrypted field missing or false)");
    }
    std::string_view fields[3];
    const char* names[3] = {"nonce", "ciphertext", "hmac"};
    for (int i = 0; i < 3; ++i) {
        if (root[names[i]].get(fields[i]) != simdjson::SUCCESS) {
            throw IOException("DecryptResponse: Missing or invalid %s field", names[i]);
        }
    }
    auto& [nonce_text, ciphertext_text, hmac_text] = fields;
    // Checked on the encoded text, before FromBase64 allocates a buffer for it.
    if (ciphertext_text.size() > kMaxCiphertextChars) {
        throw IOException("DecryptResponse: Ciphertext field too large (%llu bytes, max %llu)", ciphertext_text.size(),
                          static_cast<uint64_t>(kMaxCiphertextChars));
    }
    if (nonce_text.empty() || ciphertext_text.empty() || hmac_text.empty()) {
        throw IOException("DecryptResponse: Required encryption field is empty (nonce=%d, ciphertext=%d, hmac=%d)",
                          static_cast<int>(nonce_text.size()), static_cast<int>(ciphertext_text.size()),
                          static_cast<int>(hmac_text.size()));
    }
    auto encryption_key = DeriveEncryptionKey(key);
    Wiped wipe_encryption{encryption_key};
    auto integrity_key = DeriveIntegrityKey(key);
    Wiped wipe_integrity{integrity_key};
    auto nonce = FromBase64(nonce_text);
    if (nonce.size() != 12) {
        throw IOException("DecryptResponse: Invalid nonce size (expected 12 bytes, got %llu)", nonce.size());
    }
    auto ciphertext = FromBase64(ciphertext_text);
    // The last 16 bytes are the AEAD tag, so exactly 16 bytes means an empty plaintext. The check
    // also keeps the subtraction that sizes the output below from wrapping around.
    if (ciphertext.size() < 16) {
        throw IOException("DecryptResponse: Invalid ciphertext size (must be at least 16 bytes for AEAD tag)");
    }
    // 64 hex characters decode to the 32 bytes that the comparison below reads. Without this test
    // a shorter value would make CRYPTO_memcmp read past the end of received.
    if (hmac_text.size() != 64) {
        throw IOException("DecryptResponse: Invalid HMAC size (expected 64 hex chars, got %llu)", hmac_text.size());
    }
    auto received = qm::hex::decode(std::string(hmac_text));
    if (!received) throw IOException("DecryptResponse: hmac \"%s\" is not hexadecimal", std::string(hmac_text));
    // The MAC covers nonce and ciphertext; fed in two parts, the megabyte is not copied again.
    uint8_t mac[32];
    if (!HmacSha256(integrity_key, {{nonce.data(), nonce.size()}, {ciphertext.data(), ciphertext.size()}}, mac)) {
        throw IOException("DecryptResponse: HMAC computation failed");
    }
    bool same = CRYPTO_memcmp(mac, received->data(), 32) == 0;
    OPENSSL_cleanse(mac, sizeof mac);
    if (!same) throw IOException("DecryptResponse: Response tampering detected (HMAC verification failed)");
    if (suite == 2) throw IOException("DecryptResponse: ChaCha20-Poly1305 not yet implemented");

    // Decrypted straight into the returned text; a failed decryption's output is wiped.
    std::string plain(ciphertext.size() - 16 + 1, '\0');
    auto rc = opaque_client_aes_gcm_decrypt(ciphertext.data(), ciphertext.size(), nonce.data(), nonce.size(),
                                            encryption_key.data(), encryption_key.size(),
                                            reinterpret_cast<uint8_t*>(plain.data()), plain.size());
    if (rc < 0) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw IOException(
            "DecryptResponse: AES-GCM decryption failed (error code: %lld). ciphertext=%lluB, nonce=12B, key=%lluB. "
            "Possible causes: wrong key, corrupted ciphertext, or AEAD tag mismatch",
            static_cast<long long>(rc), ciphertext.size(), encryption_key.size());
    }
    // A non-negative rc is the plaintext length, so resizing drops the spare byte and the string
    // ends where the text does.
    plain.resize(static_cast<size_t>(rc));
    return plain;
}

// A body of 200 bytes or fewer comes back whole; from 201 bytes on, the first 200 are kept and the
// marker is added, so the result can be longer than 200.
std::string BodyExcerpt(const std::string& body) {
    if (body.size() <= 200) return body;
    return body.substr(0, 200) + "... (truncated)";
}

// Nesting is checked before parsing, so over-deep input is rejected without building a tree. The
// false argument makes nlohmann return a discarded value instead of throwing. The text "null" is
// valid JSON and gives an optional holding null, which is not the same as nullopt.
std::optional<nlohmann::ordered_json> ParseReplyJson(std::string_view text) {
    if (qm::json::nesting_exceeds(text, kReplyDepth)) return std::nullopt;
    auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

}  // namespace duckdb
