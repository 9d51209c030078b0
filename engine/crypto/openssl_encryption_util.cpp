/*
 * Implements the engine's AES interface on OpenSSL's EVP calls. CreateEncryptionState hands out a
 * state object that owns one cipher context, and the engine drives it in a fixed order: initialise
 * for one direction, Process the data, then Finalize. Both initialisers meet in Initialize, which
 * records the direction that Process and Finalize later depend on. In GCM mode Finalize also takes
 * or produces the authentication tag. Failures surface as exceptions, so a returned byte count
 * means success.
 */
#include "engine/crypto/openssl_encryption_util.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "duckdb/common/exception.hpp"

namespace duckdb {
namespace {

// Maps cipher and key length to an OpenSSL cipher, checking the cipher first, so CBC with a valid
// 16-byte key still gets the "only GCM and CTR" error. Lengths are in bytes: 32 with GCM gives
// AES-256-GCM, while 20 throws.
const EVP_CIPHER* CipherFor(EncryptionTypes::CipherType cipher, idx_t key_len) {
    bool gcm = cipher == EncryptionTypes::GCM;
    if (!gcm && cipher != EncryptionTypes::CTR) {
        throw NotImplementedException("Only AES-GCM and AES-CTR encryption are supported");
    }
    switch (key_len) {
        case 16:
            return gcm ? EVP_aes_128_gcm() : EVP_aes_128_ctr();
        case 24:
            return gcm ? EVP_aes_192_gcm() : EVP_aes_192_ctr();
        case 32:
            return gcm ? EVP_aes_256_gcm() : EVP_aes_256_ctr();
        default:
            throw InvalidInputException("Invalid AES key length %llu: must be 16, 24 or 32 bytes", key_len);
    }
}

// One state serves one message at a time. The context carries the running cipher position between
// calls, so two messages must not be interleaved on the same object, but initialising again starts
// afresh.
class OpenSSLEncryptionState : public EncryptionState {
   public:
    OpenSSLEncryptionState(EncryptionTypes::CipherType cipher, idx_t key_len)
        : EncryptionState(cipher, key_len), context(EVP_CIPHER_CTX_new()) {
        if (!context) throw IOException("OpenSSL could not allocate a cipher context");
    }
    ~OpenSSLEncryptionState() override { EVP_CIPHER_CTX_free(context); }

    void InitializeEncryption(const_data_ptr_t iv, idx_t iv_len, const_data_ptr_t key, idx_t key_len_p,
                              const_data_ptr_t aad, idx_t aad_len) override {
        Initialize(true, iv, iv_len, key, key_len_p, aad, aad_len);
    }

    void InitializeDecryption(const_data_ptr_t iv, idx_t iv_len, const_data_ptr_t key, idx_t key_len_p,
                              const_data_ptr_t aad, idx_t aad_len) override {
        Initialize(false, iv, iv_len, key, key_len_p, aad, aad_len);
    }

    // GCM and CTR are stream-like modes, so output is as long as input and one size check is
    // enough. When decrypting GCM, the bytes written here are not yet authenticated: callers must
    // not rely on them until Finalize returns.
    size_t Process(const_data_ptr_t in, idx_t in_len, data_ptr_t out, idx_t out_len) override {
        if (out_len < in_len) throw InvalidInputException("AES output buffer is smaller than its input");
        int written = 0;
        if (EVP_CipherUpdate(context, out, &written, in, static_cast<int>(in_len)) != 1) {
            throw IOException("AES %s failed", encrypting ? "encryption" : "decryption");
        }
        return static_cast<size_t>(written);
    }

    size_t Finalize(data_ptr_t out, idx_t, data_ptr_t tag, idx_t tag_len) override {
        bool gcm = cipher == EncryptionTypes::GCM;
        // The expected tag has to be in the context before the final call, because that call does
        // the comparison when decrypting.
        if (gcm && !encrypting &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), tag) != 1) {
            throw IOException("AES-GCM could not take the authentication tag");
        }
        int written = 0;
        // Neither mode holds back a partial block, so this writes no bytes and `out` may be null.
        // For GCM decryption a failure here means that the key, nonce, additional data, ciphertext
        // or tag does not match.
        if (EVP_CipherFinal_ex(context, out, &written) != 1) {
            throw InvalidInputException("AES-GCM authentication failed: the data or its key is wrong");
        }
        // The tag exists only once the final call has closed the message, so it is read after it
        // when encrypting.
        if (gcm && encrypting &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len), tag) != 1) {
            throw IOException("AES-GCM could not produce the authentication tag");
        }
        return static_cast<size_t>(written);
    }

    // Needs no key or nonce, so it may be called before either initialiser, for instance to make
    // the key itself.
    void GenerateRandomData(data_ptr_t data, idx_t len) override {
        if (RAND_bytes(data, static_cast<int>(len)) != 1) throw IOException("OpenSSL could not produce random data");
    }

   private:
    void Initialize(bool encrypt, const_data_ptr_t iv, idx_t iv_len, const_data_ptr_t key, idx_t key_len_p,
                    const_data_ptr_t aad, idx_t aad_len) {
        encrypting = encrypt;
        auto evp = CipherFor(cipher, key_len_p);
        // Initialisation takes two steps: this one selects the cipher without key or nonce,
        // because the nonce length must be set before OpenSSL reads the nonce.
        if (EVP_CipherInit_ex(context, evp, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
            throw IOException("AES could not be initialised");
        }
        if (cipher == EncryptionTypes::GCM &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_len), nullptr) != 1) {
            throw InvalidInputException("Invalid AES-GCM nonce length %llu", iv_len);
        }
        // OpenSSL reads a whole 16-byte counter block in CTR mode without being told its length,
        // so a 12-byte nonce would be read past its end.
        if (cipher == EncryptionTypes::CTR && iv_len != 16) {
            throw InvalidInputException("Invalid AES-CTR counter length %llu: must be 16 bytes", iv_len);
        }
        if (EVP_CipherInit_ex(context, nullptr, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
            throw IOException("AES could not take its key");
        }
        // A null output pointer marks the bytes as additional data: authenticated but not
        // encrypted. They must go in before the first Process call, and decryption has to supply
        // the same bytes.
        if (aad && aad_len > 0) {
            int ignored = 0;
            if (EVP_CipherUpdate(context, nullptr, &ignored, aad, static_cast<int>(aad_len)) != 1) {
                throw IOException("AES-GCM could not take the additional data");
            }
        }
    }

    EVP_CIPHER_CTX* context;
    bool encrypting = true;
};

}  // namespace

shared_ptr<EncryptionState> OpenSSLEncryptionUtil::CreateEncryptionState(EncryptionTypes::CipherType cipher,
                                                                         idx_t key_len) const {
    // The key length is not checked here: the state validates the length given to its initialiser,
    // so a bad one is reported there.
    return make_shared_ptr<OpenSSLEncryptionState>(cipher, key_len);
}

void InstallOpenSSLEncryptionUtil(DatabaseInstance& db) {
    auto& util = db.config.encryption_util;
    // Keeps a util that can already encrypt, so a second call changes nothing.
    if (!util || !util->SupportsEncryption()) util = make_shared_ptr<OpenSSLEncryptionUtil>();
}

}  // namespace duckdb
