/*
 * Wraps the C login functions in two calls that take and return text and report failures as DuckDB
 * exceptions. LoginStart turns a password into a Base64 request and a state pointer, which the
 * caller keeps while the server answers. LoginFinish takes that state with the server's Base64
 * reply and returns the final message and the keys, also in Base64. Buffers from the C side are
 * released here after their contents have been encoded.
 */
#include "extensions/quillmarsh/opaque_client_wrapper.hpp"

#include <openssl/crypto.h>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/blob.hpp"
#include "duckdb/common/types/string_type.hpp"

namespace duckdb {

namespace {

// Counted in Base64 characters, before decoding; 65536 of them decode to at most 49152 bytes. A
// regular 320-byte reply needs 428.
constexpr size_t kMaxResponseChars = 65536;

std::string ToBase64(const uint8_t* data, size_t len) {
    if (data == nullptr) return {};
    return Blob::ToBase64(string_t(reinterpret_cast<const char*>(data), len));
}

// Releases a C buffer at scope exit, so the throws in LoginFinish need no cleanup of their own. Do
// not copy it: both copies would free the same memory.
struct Buffer {
    OpaqueBuffer buffer{};
    ~Buffer() { opaque_free_buffer(buffer.data, buffer.len); }
};

}  // namespace

// Wipes both secrets; the finalization is a message for the server and is left alone. Declaring a
// destructor also removes the implicit move, so moving a result really copies it, and each copy
// wipes its own strings.
LoginFinishResult::~LoginFinishResult() {
    OPENSSL_cleanse(session_key.data(), session_key.size());
    OPENSSL_cleanse(export_key.data(), export_key.size());
}

LoginStartResult OpaqueClientWrapper::LoginStart(const std::string& password) {
    LoginState* state = nullptr;
    auto result = opaque_client_login_start(reinterpret_cast<const uint8_t*>(password.data()), password.size(), &state);
    if (result.code != OPAQUE_OK) {
        // Cleanup comes before the switch because every branch of it throws.
        opaque_free_login_state(state);
        opaque_free_buffer(result.data, result.len);
        switch (result.code) {
            case OPAQUE_INVALID_INPUT:
                throw InvalidInputException("OPAQUE login start: Invalid input");
            case OPAQUE_PROTOCOL_ERROR:
                throw IOException("OPAQUE login start: Protocol error");
            case OPAQUE_SERIALIZATION_ERROR:
                throw IOException("OPAQUE login start: Serialization error");
            case OPAQUE_MEMORY_ERROR:
                throw IOException("OPAQUE login start: Memory error");
            default:
                throw IOException("OPAQUE login start: Unknown error");
        }
    }
    LoginStartResult out;
    out.credential_request = ToBase64(result.data, result.len);
    // Ownership passes to the caller here: the result struct has no destructor that would free the
    // state.
    out.state = state;
    opaque_free_buffer(result.data, result.len);
    return out;
}

LoginFinishResult OpaqueClientWrapper::LoginFinish(LoginState* state, const std::string& credential_response) {
    if (state == nullptr) throw InvalidInputException("OPAQUE login finish: NULL state");
    // Checked before decoding so an oversized reply costs no further memory. The C client has not
    // received the state yet, so it is freed by hand, as in the decoding failure below.
    if (credential_response.size() > kMaxResponseChars) {
        opaque_free_login_state(state);
        throw IOException("OPAQUE login finish: Response too large (%llu bytes, max %llu)", credential_response.size(),
                          static_cast<uint64_t>(kMaxResponseChars));
    }
    std::string raw;
    try {
        raw = Blob::FromBase64(string_t(credential_response));
    } catch (std::exception&) {
        opaque_free_login_state(state);
        throw IOException("OPAQUE login finish: Invalid server response");
    }
    Buffer finalization, session_key, export_key;
    auto code = opaque_client_login_finish(state, reinterpret_cast<const uint8_t*>(raw.data()), raw.size(),
                                           &finalization.buffer, &session_key.buffer, &export_key.buffer);
    // Text that is not Base64 and bytes the client cannot parse give the same message, so callers
    // see one error for an unreadable reply.
    switch (code) {
        case OPAQUE_OK:
            break;
        case OPAQUE_INVALID_INPUT:
            throw InvalidInputException("OPAQUE login finish: Invalid input");
        case OPAQUE_PROTOCOL_ERROR:
            throw IOException("OPAQUE login finish: Protocol error - incorrect password or server state");
        case OPAQUE_SERIALIZATION_ERROR:
            throw IOException("OPAQUE login finish: Invalid server response");
        case OPAQUE_MEMORY_ERROR:
            throw IOException("OPAQUE login finish: Memory error");
        default:
            throw IOException("OPAQUE login finish: Unknown error");
    }
    LoginFinishResult out;
    out.credential_finalization = ToBase64(finalization.buffer.data, finalization.buffer.len);
    out.session_key = ToBase64(session_key.buffer.data, session_key.buffer.len);
    out.export_key = ToBase64(export_key.buffer.data, export_key.buffer.len);
    return out;
}

}  // namespace duckdb
