// The login half of the flat interface over opaque_login.
#include "extensions/quillmarsh/opaque-client/opaque_client.h"

#include <new>

#include "extensions/quillmarsh/opaque-client/opaque_login.hpp"
#include "extensions/quillmarsh/opaque-client/produced_bytes.hpp"

// C callers hold only a pointer to this; its C++ contents stay on this side of the interface.
struct LoginState {
    qm::opaque::ClientLogin login;
};

using namespace qm::opaque;

namespace {

// wipe runs before delete because ephemeral_public and ke1 are plain arrays that no destructor
// clears.
void release(LoginState* state) {
    wipe(state->login);
    delete state;
}

OpaqueBuffer buffer_of(const Secret<kHashSize>& bytes) {
    return OpaqueBuffer{produce(bytes.data(), bytes.size()), bytes.size()};
}

}  // namespace

extern "C" {

OpaqueResult opaque_client_login_start(const uint8_t* password, size_t password_len, LoginState** state) {
    if (password == nullptr || state == nullptr) return failure(OPAQUE_INVALID_INPUT);
    // Without its random source the library cannot start a login; the caller sees a failed one.
    if (sodium_init() < 0) return failure(OPAQUE_PROTOCOL_ERROR);
    // nothrow turns an exhausted heap into a return code, so no exception crosses the C boundary
    // here.
    auto* fresh = new (std::nothrow) LoginState;
    if (fresh == nullptr) return failure(OPAQUE_MEMORY_ERROR);
    if (login_start(ByteView(password, password_len), fresh->login) != 0) {
        release(fresh);
        return failure(OPAQUE_PROTOCOL_ERROR);
    }
    *state = fresh;
    // The caller gets a copy of the 96-byte ke1; the state keeps the blind and the password that
    // finish needs.
    return result_of(fresh->login.ke1.data(), fresh->login.ke1.size());
}

int32_t opaque_client_login_finish(LoginState* state, const uint8_t* response, size_t response_len,
                                   OpaqueBuffer* finalization, OpaqueBuffer* session_key, OpaqueBuffer* export_key) {
    if (state == nullptr || response == nullptr || finalization == nullptr || session_key == nullptr ||
        export_key == nullptr) {
        return OPAQUE_INVALID_INPUT;
    }
    LoginOutputs outputs;
    int code = login_finish(state->login, ByteView(response, response_len), LoginConfig{}, outputs);
    // The state is used up here whether or not the login succeeded, so the caller must not free or
    // reuse it. Only the OPAQUE_INVALID_INPUT return above leaves it alive.
    release(state);
    // Codes 2 and 3 already equal OPAQUE_PROTOCOL_ERROR and OPAQUE_SERIALIZATION_ERROR. The three
    // buffers stay untouched on this path.
    if (code != 0) return code;
    *finalization = buffer_of(outputs.ke3);
    *session_key = buffer_of(outputs.session_key);
    *export_key = buffer_of(outputs.export_key);
    return OPAQUE_OK;
}

// For a login abandoned before finish.
void opaque_free_login_state(LoginState* state) {
    if (state != nullptr) release(state);
}

void opaque_free_buffer(uint8_t* data, size_t len) {
    if (data == nullptr || len == 0) return;
    // len must be the length handed out with the pointer, since it decides how much is wiped.
    sodium_memzero(data, len);
    std::free(data);
}

}  // extern "C"
