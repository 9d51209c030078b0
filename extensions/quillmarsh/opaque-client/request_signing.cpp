// The three steps of the request signature: canonical request, signing-key chain, signature.
#include <openssl/crypto.h>
#include <sodium.h>

#include <string>
#include <string_view>

#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "extensions/quillmarsh/opaque-client/produced_bytes.hpp"
#include "extensions/quillmarsh/opaque-client/session_labels.h"

using namespace qm::opaque;

namespace {

// Text that is not UTF-8 counts as empty.
std::string_view text_of(const char* data, size_t len) {
    std::string_view text(data, len);
    // A rejected part raises no error; it becomes an empty line in the canonical request or an
    // empty message in the key chain.
    return qm::utf8::is_valid(text) ? text : std::string_view();
}

const uint8_t* bytes_of(std::string_view s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

}  // namespace

extern "C" {

OpaqueResult aws_build_canonical_request(const char* method, size_t method_len, const char* path, size_t path_len,
                                         const char* query, size_t query_len, const char* headers, size_t headers_len,
                                         const char* signed_headers, size_t signed_headers_len, const uint8_t* payload,
                                         size_t payload_len) {
    // These pointers must not be null even when their length is 0; only payload may be.
    if (method == nullptr || path == nullptr || query == nullptr || headers == nullptr || signed_headers == nullptr) {
        return failure(OPAQUE_INVALID_INPUT);
    }
    static const uint8_t empty = 0;
    uint8_t digest[32];
    // A null payload is hashed as empty input and its payload_len ignored; the static byte just
    // supplies a non-null pointer.
    opaque_client_sha256(payload ? payload : &empty, payload ? payload_len : 0, digest);
    std::string text;
    // The order is fixed by the signature format. Each part gets a newline, even an empty one, and
    // the payload hash follows as the last line without one. A header block that ends in its own
    // newline is therefore followed by a blank line.
    for (auto part : {text_of(method, method_len), text_of(path, path_len), text_of(query, query_len),
                      text_of(headers, headers_len), text_of(signed_headers, signed_headers_len)}) {
        text.append(part).push_back('\n');
    }
    text += qm::hex::encode(digest, sizeof digest);
    return result_of(text.data(), text.size());
}

OpaqueResult aws_derive_signing_key(const uint8_t* key, size_t key_len, const char* date, size_t date_len,
                                    const char* region, size_t region_len, const char* service, size_t service_len) {
    if (key == nullptr || date == nullptr || region == nullptr || service == nullptr) {
        return failure(OPAQUE_INVALID_INPUT);
    }
    static constexpr std::string_view terminator = QM_LABEL_SCOPE_TERMINATOR;
    uint8_t current[32];
    uint8_t next[32];
    auto date_text = text_of(date, date_len);
    // key enters the first HMAC as given, with no prefix added here. Each result then keys the
    // next HMAC, over region, service and terminator in that order, and a different order gives a
    // different key.
    opaque_client_hmac_sha256(key, key_len, bytes_of(date_text), date_text.size(), current);
    for (auto step : {text_of(region, region_len), text_of(service, service_len), terminator}) {
        // The output goes to a second array because current is still being read as the key.
        opaque_client_hmac_sha256(current, sizeof current, bytes_of(step), step.size(), next);
        std::memcpy(current, next, sizeof current);
    }
    // The caller's heap copy has to be made before current is cleansed.
    auto result = result_of(current, sizeof current);
    OPENSSL_cleanse(current, sizeof current);
    OPENSSL_cleanse(next, sizeof next);
    return result;
}

OpaqueResult aws_sign_canonical_request(const uint8_t* key, size_t key_len, const char* text, size_t text_len) {
    if (key == nullptr || text == nullptr) return failure(OPAQUE_INVALID_INPUT);
    uint8_t mac[32];
    // The text is signed as raw bytes, without the UTF-8 filter of text_of.
    opaque_client_hmac_sha256(key, key_len, reinterpret_cast<const uint8_t*>(text), text_len, mac);
    // 32 bytes become 44 base64 characters; the macro's size also counts the terminating zero,
    // which the returned length leaves out.
    char encoded[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(encoded, sizeof encoded, mac, sizeof mac, sodium_base64_VARIANT_ORIGINAL);
    OPENSSL_cleanse(mac, sizeof mac);
    return result_of(encoded, std::strlen(encoded));
}

}  // extern "C"
