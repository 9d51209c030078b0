#pragma once
// The client side of the OPAQUE-3DH login (RFC 9807) with the identity key-stretching function.
// The exported interface uses the empty context and no identities; the published test vectors
// need both and fixed randomness, which the ForTesting entry takes.
#include "extensions/quillmarsh/opaque-client/opaque_primitives.hpp"

namespace qm::opaque {

constexpr size_t kNonceSize = 32;
constexpr size_t kKe1Size = 96;
constexpr size_t kKe2Size = 320;

struct LoginConfig {
    ByteView context;
    ByteView client_identity;  // empty: the client's public key
    ByteView server_identity;  // empty: the server's public key
};

struct LoginRandomness {
    std::array<uint8_t, kScalarSize> blind{};
    std::array<uint8_t, kNonceSize> client_nonce{};
    std::array<uint8_t, 32> keyshare_seed{};
};

struct ClientLogin {
    Secret<kScalarSize> blind;
    Secret<kScalarSize> ephemeral_secret;
    std::array<uint8_t, kElementSize> ephemeral_public{};
    std::array<uint8_t, kKe1Size> ke1{};
    SecretBytes password;
};

struct LoginOutputs {
    Secret<kHashSize> ke3;
    Secret<kHashSize> session_key;
    Secret<kHashSize> export_key;
};

// 0, or 2 when blinding fails.
int login_start(ByteView password, ClientLogin& login);
int login_start_ForTesting(ByteView password, const LoginRandomness& randomness, ClientLogin& login);

// 0, 2 (the protocol computation failed) or 3 (the reply's size or elements are wrong).
int login_finish(const ClientLogin& login, ByteView ke2, const LoginConfig& config, LoginOutputs& out);

// Wipes the scalars and sets the points to the identity.
void wipe(ClientLogin& login);

}  // namespace qm::opaque
