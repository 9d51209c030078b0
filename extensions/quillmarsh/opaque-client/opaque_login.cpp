/*
 * Runs the client's two steps of the login. login_start draws randomness, blinds the password and
 * fills ke1; login_finish takes the server's ke2, unblinds its evaluation, unmasks and checks the
 * envelope, and combines three Diffie-Hellman products into the keys. ClientLogin carries the
 * password, blind, ephemeral secret and ke1 from one step to the other, so finish must see exactly
 * what start left. The outputs are written only after both the envelope tag and the server's MAC
 * have matched.
 */
#include "extensions/quillmarsh/opaque-client/opaque_login.hpp"

namespace qm::opaque {
namespace {

constexpr size_t kEnvelopeSize = kNonceSize + kHashSize;
constexpr size_t kMaskedSize = kElementSize + kEnvelopeSize;
// 32 + 32 + 128 = 192 bytes. The server's nonce, key share and 64-byte MAC follow it in ke2, which
// gives the 320 of kKe2Size.
constexpr size_t kCredentialResponseSize = kElementSize + kNonceSize + kMaskedSize;

constexpr std::string_view kDhKeyInfo = "OPAQUE-DeriveDiffieHellmanKeyPair";

// The info is a two-byte output length, then the prefixed label and the context, each behind a
// one-byte length, so neither may exceed 255 bytes. For "ServerMAC", no context and 64 bytes of
// output it reads 00 40, 10, the 16 characters of "OPAQUE-ServerMAC", 00.
Bytes expand_label(ByteView secret, std::string_view label, ByteView context, size_t length) {
    std::string full = std::string("OPAQUE-") + std::string(label);
    Concat info;
    info.u16(length).byte(static_cast<uint8_t>(full.size())).add(full);
    info.byte(static_cast<uint8_t>(context.size())).add(context);
    return hkdf_sha512_expand(secret, info.bytes(), length);
}

// Shared by the random and the fixed-randomness entry, so both build ke1 the same way. A return of
// 2 can leave login partly filled, with the blind already in it.
int start_with(ByteView password, const LoginRandomness& randomness, ClientLogin& login) {
    std::copy(randomness.blind.begin(), randomness.blind.end(), login.blind.bytes.begin());
    uint8_t blinded[kElementSize];
    if (!oprf_blind(password, login.blind.data(), blinded)) return 2;
    if (!derive_key_pair(randomness.keyshare_seed, kDhKeyInfo, login.ephemeral_secret.data(),
                         login.ephemeral_public.data())) {
        return 2;
    }
    // The blinded element, client nonce and ephemeral public key take 32 bytes each and fill the
    // 96 exactly. The protocol fixes their order.
    auto out = login.ke1.begin();
    out = std::copy(blinded, blinded + kElementSize, out);
    out = std::copy(randomness.client_nonce.begin(), randomness.client_nonce.end(), out);
    std::copy(login.ephemeral_public.begin(), login.ephemeral_public.end(), out);
    // oprf_finalize hashes the password again in the second step, so a copy has to outlive this
    // call.
    login.password.bytes.assign(password.begin(), password.end());
    return 0;
}

// sodium_memcmp does not stop at the first difference, so timing does not tell how many bytes of a
// tag matched.
bool equal(ByteView a, ByteView b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

int login_start(ByteView password, ClientLogin& login) {
    LoginRandomness randomness;
    // Gives a scalar that is never zero, which oprf_finalize needs because it inverts the blind.
    crypto_core_ristretto255_scalar_random(randomness.blind.data());
    randombytes_buf(randomness.client_nonce.data(), randomness.client_nonce.size());
    randombytes_buf(randomness.keyshare_seed.data(), randomness.keyshare_seed.size());
    int code = start_with(password, randomness, login);
    // LoginRandomness is made of plain arrays that nothing else wipes; login has its own copy of
    // the blind.
    sodium_memzero(&randomness, sizeof randomness);
    return code;
}

int login_start_ForTesting(ByteView password, const LoginRandomness& randomness, ClientLogin& login) {
    return start_with(password, randomness, login);
}

int login_finish(const ClientLogin& login, ByteView ke2, const LoginConfig& config, LoginOutputs& out) {
    // Because the size must match exactly, the pointers below need no bounds checks of their own.
    if (ke2.size() != kKe2Size) return 3;
    const uint8_t* evaluated = ke2.data();
    const uint8_t* masking_nonce = ke2.data() + kElementSize;
    const uint8_t* masked = masking_nonce + kNonceSize;
    const uint8_t* server_nonce = ke2.data() + kCredentialResponseSize;
    const uint8_t* server_keyshare = server_nonce + kNonceSize;
    const uint8_t* server_mac = server_keyshare + kElementSize;
    // Both points come from the server and are multiplied by secrets below, so malformed encodings
    // and the identity stop here.
    if (!is_valid_element(evaluated) || !is_valid_element(server_keyshare)) return 3;

    // A password of 65,536 bytes or more does not fit the OPRF's length prefix.
    Secret<kHashSize> oprf_output;
    if (!oprf_finalize(login.password.bytes, login.blind.data(), evaluated, oprf_output)) return 2;

    // Identity stretching: the randomized password covers the OPRF output twice.
    Concat stretched;
    stretched.add(oprf_output).add(oprf_output);
    auto randomized_password = hkdf_sha512_extract({}, stretched.bytes());

    SecretBytes masking_key(hkdf_sha512_expand(randomized_password, view("MaskingKey"), kHashSize));
    Concat pad_info;
    pad_info.add(ByteView(masking_nonce, kNonceSize)).add("CredentialResponsePad");
    SecretBytes pad(hkdf_sha512_expand(masking_key.bytes, pad_info.bytes(), kMaskedSize));
    SecretBytes unmasked{Bytes(kMaskedSize)};
    // XOR with the same pad undoes the server's masking. A wrong password yields a different pad
    // and meaningless bytes, which only the tag check further down detects.
    for (size_t i = 0; i < kMaskedSize; ++i) unmasked.bytes[i] = pad.bytes[i] ^ masked[i];
    // The 128 bytes split into the server's public key at 0, the nonce at 32 and the tag at 64.
    // These are views, so unmasked must neither be resized nor go away while they are in use.
    const ByteView server_public_key(unmasked.bytes.data(), kElementSize);
    const ByteView envelope_nonce(unmasked.bytes.data() + kElementSize, kNonceSize);
    const ByteView envelope_tag(unmasked.bytes.data() + kElementSize + kNonceSize, kHashSize);

    // Envelope recovery.
    auto labelled = [&](std::string_view label, size_t length) {
        Concat info;
        info.add(envelope_nonce).add(label);
        return SecretBytes(hkdf_sha512_expand(randomized_password, info.bytes(), length));
    };
    // The labels keep the three outputs independent although they share one randomized password
    // and nonce.
    SecretBytes auth_key = labelled("AuthKey", kHashSize);
    SecretBytes export_key = labelled("ExportKey", kHashSize);
    SecretBytes seed = labelled("PrivateKey", 32);
    Secret<kScalarSize> client_secret;
    std::array<uint8_t, kElementSize> client_public{};
    // The client's long-term key pair is recomputed from the password and envelope nonce at each
    // login, not loaded from storage.
    if (!derive_key_pair(seed.bytes, kDhKeyInfo, client_secret.data(), client_public.data())) return 2;

    const ByteView server_identity = config.server_identity.empty() ? server_public_key : config.server_identity;
    const ByteView client_identity = config.client_identity.empty() ? ByteView(client_public) : config.client_identity;
    Concat tag_input;
    tag_input.add(envelope_nonce).add(server_public_key).field(server_identity).field(client_identity);
    // A wrong password and an altered envelope look the same here, and both give 2.
    if (!equal(hmac_sha512(auth_key.bytes, tag_input.bytes()), envelope_tag)) return 2;
    if (!is_valid_element(server_public_key.data())) return 2;

    // 3DH.
    Secret<3 * kElementSize> ikm;
    // The products are ephemeral with ephemeral, ephemeral with the server's long-term key, and
    // the client's long-term key with the server's ephemeral. The server must join them in the
    // same order to reach the same keys.
    if (crypto_scalarmult_ristretto255(ikm.data(), login.ephemeral_secret.data(), server_keyshare) != 0 ||
        crypto_scalarmult_ristretto255(ikm.data() + kElementSize, login.ephemeral_secret.data(),
                                       server_public_key.data()) != 0 ||
        crypto_scalarmult_ristretto255(ikm.data() + 2 * kElementSize, client_secret.data(), server_keyshare) != 0) {
        return 2;
    }
    Concat preamble;
    preamble.add("OPAQUEv1-").field(config.context).field(client_identity).add(login.ke1);
    // Only the first 192 bytes of ke2 go in, then the nonce and key share; the server's MAC is
    // left out because it is computed over this hash.
    preamble.field(server_identity).add(ke2.first(kCredentialResponseSize));
    preamble.add(ByteView(server_nonce, kNonceSize)).add(ByteView(server_keyshare, kElementSize));
    auto transcript_hash = sha512(preamble.bytes());

    auto prk = hkdf_sha512_extract({}, ikm);
    SecretBytes handshake(expand_label(prk, "HandshakeSecret", transcript_hash, kHashSize));
    SecretBytes session_key(expand_label(prk, "SessionKey", transcript_hash, kHashSize));
    SecretBytes server_mac_key(expand_label(handshake.bytes, "ServerMAC", {}, kHashSize));
    SecretBytes client_mac_key(expand_label(handshake.bytes, "ClientMAC", {}, kHashSize));

    auto expected_server_mac = hmac_sha512(server_mac_key.bytes, transcript_hash);
    // A match shows that the server derived the same keys; until then no key leaves this function.
    if (!equal(expected_server_mac, ByteView(server_mac, kHashSize))) return 2;
    // The client's MAC covers the transcript with the server's MAC appended, so this must come
    // after transcript_hash is taken.
    preamble.add(expected_server_mac);
    out.ke3 = hmac_sha512(client_mac_key.bytes, sha512(preamble.bytes()));
    std::copy(session_key.bytes.begin(), session_key.bytes.end(), out.session_key.bytes.begin());
    std::copy(export_key.bytes.begin(), export_key.bytes.end(), out.export_key.bytes.begin());
    return 0;
}

void wipe(ClientLogin& login) {
    sodium_memzero(login.blind.data(), kScalarSize);
    sodium_memzero(login.ephemeral_secret.data(), kScalarSize);
    login.ephemeral_public.fill(0);  // the identity's encoding
    login.ke1.fill(0);
    // Zeroing has to precede clear, which sets the size to 0 and would leave the SecretBytes
    // destructor nothing to wipe.
    if (!login.password.bytes.empty()) sodium_memzero(login.password.bytes.data(), login.password.bytes.size());
    login.password.bytes.clear();
}

}  // namespace qm::opaque
