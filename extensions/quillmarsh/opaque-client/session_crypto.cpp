// SHA-256, HMAC-SHA256, the session-key derivations and decryption of encrypted replies.
#include "extensions/quillmarsh/opaque-client/session_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "extensions/quillmarsh/opaque-client/opaque_client.h"
#include "extensions/quillmarsh/opaque-client/session_labels.h"

namespace qm::opaque {
namespace {

// Digest size of SHA-256. It is also the PRK length, the length of each derived key and the step
// of the expand loop.
constexpr size_t kBlock = 32;

void hmac(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len, uint8_t* out) {
    // An empty key or message gets the address of this byte, so OpenSSL receives a valid pointer.
    // The length passed stays 0, so the byte itself is not hashed.
    static const uint8_t empty = 0;
    unsigned int out_len = kBlock;
    HMAC(EVP_sha256(), key_len ? key : &empty, static_cast<int>(key_len), data_len ? data : &empty, data_len, out,
         &out_len);
}

// Extracts a PRK from the session key under the fixed salt, then expands it with the label into
// one 32-byte key. N is deduced from the literal and counts its terminating NUL, so N - 1 bytes
// are used: "qm-request-integrity" gives N = 21 and 20 bytes of info.
template <size_t N>
int32_t derive(const uint8_t* session_key, size_t len, const char (&info)[N], uint8_t* out) {
    if (session_key == nullptr || len == 0 || out == nullptr) return -1;
    static constexpr char salt[] = QM_LABEL_SESSION_SALT;
    uint8_t prk[kBlock];
    hmac(reinterpret_cast<const uint8_t*>(salt), sizeof salt - 1, session_key, len, prk);
    // The return value can be ignored here: 32 bytes is far below the 8160-byte limit of the
    // expand step.
    hkdf_sha256_expand(prk, kBlock, reinterpret_cast<const uint8_t*>(info), N - 1, out, kBlock);
    OPENSSL_cleanse(prk, sizeof prk);
    return 0;
}

constexpr uint64_t kMaxCiphertext = (uint64_t{1} << 36) + 32;
constexpr size_t kTagSize = 16;

}  // namespace

bool hkdf_sha256_expand(const uint8_t* prk, size_t prk_len, const uint8_t* info, size_t info_len, uint8_t* out,
                        size_t length) {
    // The counter is a single byte, so 255 blocks is the limit: 255 * 32 = 8160 bytes. A length of
    // 0 passes, writes nothing and returns true.
    if (length > 255 * kBlock) return false;
    uint8_t block[kBlock];
    size_t block_len = 0;
    // One block of input at a time: the previous block, the info and the counter.
    std::vector<uint8_t> input(kBlock + info_len + 1);
    // For length 42, round 1 hashes info and 0x01 and copies 32 bytes; round 2 hashes the first
    // block, info and 0x02 and copies 10. block_len is 0 in round 1, so the unset block is not
    // read.
    for (size_t done = 0, counter = 1; done < length; ++counter) {
        std::memcpy(input.data(), block, block_len);
        if (info_len) std::memcpy(input.data() + block_len, info, info_len);
        input[block_len + info_len] = static_cast<uint8_t>(counter);
        hmac(prk, prk_len, input.data(), block_len + info_len + 1, block);
        block_len = kBlock;
        size_t take = std::min(kBlock, length - done);
        std::memcpy(out + done, block, take);
        done += take;
    }
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(input.data(), input.size());
    return true;
}

bool hkdf_sha256(const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len, const uint8_t* info,
                 size_t info_len, uint8_t* out, size_t length) {
    uint8_t prk[kBlock];
    // Extract step: the salt is the HMAC key and the input key material is the message.
    hmac(salt, salt_len, ikm, ikm_len, prk);
    bool ok = hkdf_sha256_expand(prk, kBlock, info, info_len, out, length);
    OPENSSL_cleanse(prk, sizeof prk);
    return ok;
}

}  // namespace qm::opaque

using namespace qm::opaque;

extern "C" {

void opaque_client_sha256(const uint8_t* data, size_t len, uint8_t* out) {
    if (data == nullptr || out == nullptr) return;
    SHA256(data, len, out);
}

void opaque_client_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* message, size_t message_len,
                               uint8_t* out) {
    if (key == nullptr || message == nullptr || out == nullptr) return;
    hmac(key, key_len, message, message_len, out);
}

// The request-integrity key is handed out as the "integrity" key and the response-integrity key
// as the "signing" key: the server pairs them the same way.
int32_t opaque_client_derive_integrity_key(const uint8_t* session_key, size_t len, uint8_t* out) {
    return derive(session_key, len, QM_LABEL_REQUEST_INTEGRITY, out);
}

int32_t opaque_client_derive_signing_key(const uint8_t* session_key, size_t len, uint8_t* out) {
    return derive(session_key, len, QM_LABEL_RESPONSE_INTEGRITY, out);
}

int32_t opaque_client_derive_encryption_key(const uint8_t* session_key, size_t len, uint8_t* out) {
    return derive(session_key, len, QM_LABEL_RESPONSE_ENCRYPTION, out);
}

int32_t opaque_client_derive_refresh_token(const uint8_t* session_key, size_t len, uint8_t* out) {
    if (session_key == nullptr || len == 0 || out == nullptr) return -1;
    static constexpr char label[] = QM_LABEL_SESSION_RESUMPTION;
    // The session key serves directly as the PRK, without the salted extract step that derive
    // performs, so a peer must skip that step too to get the same token.
    hkdf_sha256_expand(session_key, len, reinterpret_cast<const uint8_t*>(label), sizeof label - 1, out, kBlock);
    return 0;
}

int64_t opaque_client_aes_gcm_decrypt(const uint8_t* input, size_t input_len, const uint8_t* nonce, size_t nonce_len,
                                      const uint8_t* key, size_t key_len, uint8_t* out, size_t out_capacity) {
    if (input == nullptr || nonce == nullptr || key == nullptr || out == nullptr) return -1;
    if (nonce_len != 12 || key_len != 32 || input_len < kTagSize || input_len > kMaxCiphertext) return -1;
    // The tag is the last 16 bytes: 20 bytes of input hold 4 of ciphertext. Exactly 16 means an
    // empty plaintext and returns 0, so 0 is a success.
    size_t plain_len = input_len - kTagSize;
    if (out_capacity < plain_len) return -1;

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return -1;
    // Plaintext is unauthenticated until the final step, so it collects here and reaches out only
    // after the tag matches. The extra byte keeps the buffer non-empty when plain_len is 0.
    std::vector<uint8_t> scratch(plain_len + 1);
    uint8_t tag[kTagSize];
    std::memcpy(tag, input + plain_len, kTagSize);
    // Twelve bytes is GCM's default nonce length, so no call sets it. No additional data is fed
    // in, so the sender must seal without any.
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
    // EVP takes int lengths: feed the ciphertext in chunks.
    size_t done = 0;
    while (ok && done < plain_len) {
        int chunk = static_cast<int>(std::min<size_t>(plain_len - done, size_t{1} << 30));
        int written = 0;
        ok = EVP_DecryptUpdate(ctx.get(), scratch.data() + done, &written, input + done, chunk) == 1;
        done += static_cast<size_t>(written);
    }
    int final_len = 0;
    // For GCM this step compares the tag and produces no further plaintext.
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), scratch.data() + done, &final_len) == 1;
    if (ok) std::memcpy(out, scratch.data(), plain_len);
    OPENSSL_cleanse(scratch.data(), scratch.size());
    return ok ? static_cast<int64_t>(plain_len) : -1;
}

}  // extern "C"
