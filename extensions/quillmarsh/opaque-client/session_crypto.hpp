#pragma once
// HKDF-SHA256 (RFC 5869) on OpenSSL's HMAC, for the session keys and their tests.
#include <cstddef>
#include <cstdint>

namespace qm::opaque {

// False when length exceeds 255 blocks.
bool hkdf_sha256(const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len, const uint8_t* info,
                 size_t info_len, uint8_t* out, size_t length);
bool hkdf_sha256_expand(const uint8_t* prk, size_t prk_len, const uint8_t* info, size_t info_len, uint8_t* out,
                        size_t length);

}  // namespace qm::opaque
