/*
 * Builds the login's primitives from libsodium's SHA-512, HMAC and ristretto255 calls. HKDF rests
 * on hmac_sha512, while hashing to a group element and to a scalar both rest on
 * expand_message_xmd_sha512 and are kept apart by domain tags that include oprf_context.
 * oprf_blind and oprf_finalize are two halves of one exchange and must be given the same input and
 * blind. Lengths out of range come back as empty vectors and failed group operations as false.
 */
#include "extensions/quillmarsh/opaque-client/opaque_primitives.hpp"

#include <algorithm>

namespace qm::opaque {

namespace {

// libsodium's pointers must not be null, even for an empty input.
const unsigned char* bytes_of(ByteView view) {
    static const unsigned char none = 0;
    return view.empty() ? &none : view.data();
}

}  // namespace

Secret<kHashSize> sha512(ByteView data) {
    Secret<kHashSize> out;
    crypto_hash_sha512(out.data(), bytes_of(data), data.size());
    return out;
}

Secret<kHashSize> hmac_sha512(ByteView key, ByteView message) {
    crypto_auth_hmacsha512_state state;
    // The init, update and final calls accept a key of any length, where libsodium's one-shot
    // function fixes it at 32 bytes; keys here can be empty or 64 bytes long.
    crypto_auth_hmacsha512_init(&state, bytes_of(key), key.size());
    crypto_auth_hmacsha512_update(&state, bytes_of(message), message.size());
    Secret<kHashSize> out;
    crypto_auth_hmacsha512_final(&state, out.data());
    sodium_memzero(&state, sizeof state);
    return out;
}

Secret<kHashSize> hkdf_sha512_extract(ByteView salt, ByteView ikm) {
    // An empty salt is HashLen zero bytes, which HMAC pads to the same key.
    return hmac_sha512(salt, ikm);
}

Bytes hkdf_sha512_expand(ByteView prk, ByteView info, size_t length) {
    // 255 blocks of 64 bytes make 16,320, the most that a one-byte counter starting at 1 can
    // number.
    if (length > 255 * kHashSize) return {};
    Bytes out;
    out.reserve(length);
    Secret<kHashSize> block;
    size_t block_len = 0;
    // Each block is the HMAC of the previous block, info and the counter; in the first round
    // block_len is 0, so nothing precedes info. A length of 128 takes two rounds, and 32 takes
    // half of one block.
    for (uint8_t counter = 1; out.size() < length; ++counter) {
        Concat input;
        input.add(ByteView(block.data(), block_len)).add(info).byte(counter);
        block = hmac_sha512(prk, input.bytes());
        block_len = kHashSize;
        size_t take = std::min(kHashSize, length - out.size());
        out.insert(out.end(), block.data(), block.data() + take);
    }
    return out;
}

Bytes expand_message_xmd_sha512(ByteView message, std::string_view dst, size_t length) {
    constexpr size_t kBlock = 128;  // SHA-512's input block
    // Rounds up to whole blocks: 64 bytes need one, 65 need two.
    size_t ell = (length + kHashSize - 1) / kHashSize;
    // ell and the tag's size are each written as one byte and length as two, so larger values
    // would be cut off. A length of 0 gives ell 0 and also returns empty.
    if (ell == 0 || ell > 255 || length > 65535 || dst.size() > 255) return {};
    Concat dst_prime;
    dst_prime.add(dst).byte(static_cast<uint8_t>(dst.size()));

    Concat first;
    std::array<uint8_t, kBlock> zero_pad{};
    first.add(zero_pad).add(message).u16(length).byte(0).add(dst_prime.bytes());
    auto b0 = sha512(first.bytes());

    Bytes out;
    out.reserve(ell * kHashSize);
    Secret<kHashSize> previous;
    for (size_t i = 1; i <= ell; ++i) {
        Secret<kHashSize> mixed = b0;
        // The first block hashes b0 unchanged; later ones mix in the block before, so each depends
        // on its predecessor.
        if (i > 1) {
            for (size_t k = 0; k < kHashSize; ++k) mixed.bytes[k] ^= previous.bytes[k];
        }
        Concat input;
        input.add(mixed).byte(static_cast<uint8_t>(i)).add(dst_prime.bytes());
        previous = sha512(input.bytes());
        out.insert(out.end(), previous.data(), previous.data() + kHashSize);
    }
    out.resize(length);
    return out;
}

std::string_view oprf_context() {
    // The zero byte is appended as a char because inside the literal it would end the C string and
    // drop the rest. The string is static since the returned view points into it.
    static const std::string context = std::string("OPRFV1-") + '\0' + "-ristretto255-SHA512";
    return context;
}

bool hash_to_group(ByteView input, uint8_t out[kElementSize]) {
    std::string dst = std::string("HashToGroup-") + std::string(oprf_context());
    SecretBytes uniform(expand_message_xmd_sha512(input, dst, kHashSize));
    // Reads exactly 64 bytes, which is why kHashSize is requested above.
    crypto_core_ristretto255_from_hash(out, uniform.bytes.data());
    // The identity is encoded as 32 zero bytes.
    return !sodium_is_zero(out, kElementSize);
}

void hash_to_scalar(ByteView input, std::string_view dst, uint8_t out[kScalarSize]) {
    SecretBytes uniform(expand_message_xmd_sha512(input, dst, kHashSize));
    // Reducing 64 bytes instead of 32 makes the bias towards some scalars negligible.
    crypto_core_ristretto255_scalar_reduce(out, uniform.bytes.data());
}

bool derive_key_pair(ByteView seed, std::string_view info, uint8_t secret_key[kScalarSize],
                     uint8_t public_key[kElementSize]) {
    std::string dst = std::string("DeriveKeyPair") + std::string(oprf_context());
    Concat derive_input;
    derive_input.add(seed).field(view(info));
    // The counter is an int so that the loop can end; a uint8_t would wrap from 255 to 0 and stay
    // within the limit. A further attempt is made only if the scalar is zero.
    for (int counter = 0; counter <= 255; ++counter) {
        Concat attempt;
        attempt.add(derive_input.bytes()).byte(static_cast<uint8_t>(counter));
        hash_to_scalar(attempt.bytes(), dst, secret_key);
        if (!sodium_is_zero(secret_key, kScalarSize)) {
            crypto_scalarmult_ristretto255_base(public_key, secret_key);
            return true;
        }
    }
    return false;
}

bool oprf_blind(ByteView input, const uint8_t blind[kScalarSize], uint8_t blinded[kElementSize]) {
    uint8_t input_element[kElementSize];
    if (!hash_to_group(input, input_element)) return false;
    return crypto_scalarmult_ristretto255(blinded, blind, input_element) == 0;
}

bool oprf_finalize(ByteView input, const uint8_t blind[kScalarSize], const uint8_t evaluated[kElementSize],
                   Secret<kHashSize>& output) {
    // field keeps only the low 16 bits of a size, so 65,536 bytes would be written as length 0.
    if (input.size() > 65535) return false;
    Secret<kScalarSize> inverse;
    // The inverse cancels the factor that oprf_blind applied, so the output depends on the input
    // and the server's key but not on the random blind.
    if (crypto_core_ristretto255_scalar_invert(inverse.data(), blind) != 0) return false;
    Secret<kElementSize> unblinded;
    if (crypto_scalarmult_ristretto255(unblinded.data(), inverse.data(), evaluated) != 0) return false;
    Concat hash_input;
    hash_input.field(input).field(unblinded).add("Finalize");
    output = sha512(hash_input.bytes());
    return true;
}

bool is_valid_element(const uint8_t element[kElementSize]) {
    return !sodium_is_zero(element, kElementSize) && crypto_core_ristretto255_is_valid_point(element) == 1;
}

}  // namespace qm::opaque
