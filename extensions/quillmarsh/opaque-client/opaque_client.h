/*
 * Declares the C entry points through which a client logs in with a password and then works with
 * the resulting session key. A login takes two calls: start turns the password into a message for
 * the server plus a LoginState, and finish consumes that state together with the server's reply to
 * give the closing message and two keys. Results come back either in blocks the library allocates
 * or in memory the caller supplies, so ownership differs from call to call.
 */
#ifndef QM_OPAQUE_CLIENT_H
#define QM_OPAQUE_CLIENT_H
/* The server client's cryptography behind a flat C interface: the OPAQUE login, the session
 * keys derived from its session key, response decryption, request signing and the registration
 * checks. No function throws, prints or keeps state outside a LoginState handle. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps these symbols visible when the rest of the library is built with hidden visibility. */
#define OPAQUE_CLIENT_EXPORT __attribute__((visibility("default")))

/* The numbers matter: login_finish in opaque_login.cpp returns a bare 2 or 3 that reaches the
   caller as one of these codes, so renumbering would change what its failures mean. */
enum {
    OPAQUE_OK = 0,
    OPAQUE_INVALID_INPUT = 1,
    OPAQUE_PROTOCOL_ERROR = 2,
    OPAQUE_SERIALIZATION_ERROR = 3,
    OPAQUE_MEMORY_ERROR = 4
};

/* Bytes handed out by the library; give them back through opaque_free_buffer. */
typedef struct OpaqueResult {
    /* When this is not OPAQUE_OK, data is null and len is 0, so there is nothing to free. */
    int32_t code;
    uint8_t* data;
    size_t len;
} OpaqueResult;

/* Carries no code of its own because opaque_client_login_finish returns one code for all three
   buffers. */
typedef struct OpaqueBuffer {
    uint8_t* data;
    size_t len;
} OpaqueBuffer;

typedef struct LoginState LoginState;

/* After success the state must go to exactly one of opaque_client_login_finish and
   opaque_free_login_state. */
OPAQUE_CLIENT_EXPORT OpaqueResult opaque_client_login_start(const uint8_t* password, size_t password_len,
                                                            LoginState** state);
/* On success each of the three buffers holds 64 bytes and is freed separately. */
OPAQUE_CLIENT_EXPORT int32_t opaque_client_login_finish(LoginState* state, const uint8_t* response, size_t response_len,
                                                        OpaqueBuffer* finalization, OpaqueBuffer* session_key,
                                                        OpaqueBuffer* export_key);
OPAQUE_CLIENT_EXPORT void opaque_free_login_state(LoginState* state);
OPAQUE_CLIENT_EXPORT void opaque_free_buffer(uint8_t* data, size_t len);

/* out needs room for the 32 bytes of a SHA-256 digest; no capacity is passed that could be
   checked. */
OPAQUE_CLIENT_EXPORT void opaque_client_sha256(const uint8_t* data, size_t len, uint8_t* out);
OPAQUE_CLIENT_EXPORT void opaque_client_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* message,
                                                    size_t message_len, uint8_t* out);

OPAQUE_CLIENT_EXPORT int32_t opaque_client_derive_integrity_key(const uint8_t* session_key, size_t len, uint8_t* out);
OPAQUE_CLIENT_EXPORT int32_t opaque_client_derive_signing_key(const uint8_t* session_key, size_t len, uint8_t* out);
OPAQUE_CLIENT_EXPORT int32_t opaque_client_derive_encryption_key(const uint8_t* session_key, size_t len, uint8_t* out);
OPAQUE_CLIENT_EXPORT int32_t opaque_client_derive_refresh_token(const uint8_t* session_key, size_t len, uint8_t* out);

OPAQUE_CLIENT_EXPORT int64_t opaque_client_aes_gcm_decrypt(const uint8_t* input, size_t input_len, const uint8_t* nonce,
                                                           size_t nonce_len, const uint8_t* key, size_t key_len,
                                                           uint8_t* out, size_t out_capacity);

/* payload may be null and then counts as empty; the other pointers must not be null. */
OPAQUE_CLIENT_EXPORT OpaqueResult aws_build_canonical_request(const char* method, size_t method_len, const char* path,
                                                              size_t path_len, const char* query, size_t query_len,
                                                              const char* headers, size_t headers_len,
                                                              const char* signed_headers, size_t signed_headers_len,
                                                              const uint8_t* payload, size_t payload_len);
OPAQUE_CLIENT_EXPORT OpaqueResult aws_derive_signing_key(const uint8_t* key, size_t key_len, const char* date,
                                                         size_t date_len, const char* region, size_t region_len,
                                                         const char* service, size_t service_len);
/* The result is base64 text of 44 characters with no terminating zero, so use len to read it. */
OPAQUE_CLIENT_EXPORT OpaqueResult aws_sign_canonical_request(const uint8_t* key, size_t key_len, const char* text,
                                                             size_t text_len);

OPAQUE_CLIENT_EXPORT int64_t registration_build_totp_uri(const char* account, const char* secret, const char* issuer,
                                                         char* out, size_t capacity);
/* Both checks return 0 for accepted and -1 for rejected, not the OPAQUE_ codes. */
OPAQUE_CLIENT_EXPORT int32_t registration_validate_email(const char* email);
OPAQUE_CLIENT_EXPORT int32_t registration_validate_password(const uint8_t* password, size_t len);

#ifdef __cplusplus
}
#endif

#endif
