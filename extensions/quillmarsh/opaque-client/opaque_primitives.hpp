#pragma once
// The hash, KDF and group operations of OPAQUE over ristretto255-SHA512. libsodium has the group
// and SHA-512/HMAC-SHA512 but neither HKDF nor hash-to-group, which are built here.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::opaque {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

constexpr size_t kElementSize = 32;
constexpr size_t kScalarSize = 32;
constexpr size_t kHashSize = 64;

// Fixed-size secret bytes, wiped when they go.
template <size_t N>
struct Secret {
    std::array<uint8_t, N> bytes{};
    Secret() = default;
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    ~Secret() { sodium_memzero(bytes.data(), N); }
    uint8_t* data() { return bytes.data(); }
    const uint8_t* data() const { return bytes.data(); }
    static constexpr size_t size() { return N; }
    operator ByteView() const { return {bytes.data(), N}; }
};

// A byte run wiped when it goes.
struct SecretBytes {
    Bytes bytes;
    SecretBytes() = default;
    explicit SecretBytes(Bytes b) : bytes(std::move(b)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
};

inline ByteView view(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Concatenation builder for transcripts and labels.
class Concat {
   public:
    Concat& add(ByteView b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    Concat& add(std::string_view s) { return add(view(s)); }
    Concat& byte(uint8_t b) {
        out_.push_back(b);
        return *this;
    }
    Concat& u16(size_t v) {
        out_.push_back(static_cast<uint8_t>(v >> 8));
        out_.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    // A length-prefixed field (two bytes, big-endian).
    Concat& field(ByteView b) { return u16(b.size()).add(b); }
    Bytes& bytes() { return out_; }
    ~Concat() {
        if (!out_.empty()) sodium_memzero(out_.data(), out_.size());
    }

   private:
    Bytes out_;
};

Secret<kHashSize> sha512(ByteView data);
Secret<kHashSize> hmac_sha512(ByteView key, ByteView message);

// RFC 5869 over SHA-512.
Secret<kHashSize> hkdf_sha512_extract(ByteView salt, ByteView ikm);
// Empty when length exceeds 255 blocks.
Bytes hkdf_sha512_expand(ByteView prk, ByteView info, size_t length);

// RFC 9380 expand_message_xmd with SHA-512; empty when the lengths are out of range.
Bytes expand_message_xmd_sha512(ByteView message, std::string_view dst, size_t length);

// RFC 9497 ristretto255-SHA512, base mode.
std::string_view oprf_context();
// False when the input maps to the identity.
bool hash_to_group(ByteView input, uint8_t out[kElementSize]);
void hash_to_scalar(ByteView input, std::string_view dst, uint8_t out[kScalarSize]);
// DeriveKeyPair of RFC 9497; false only in the negligible case of 256 zero scalars.
bool derive_key_pair(ByteView seed, std::string_view info, uint8_t secret_key[kScalarSize],
                     uint8_t public_key[kElementSize]);

// OPRF Blind with a given blind; false when the input maps to the identity.
bool oprf_blind(ByteView input, const uint8_t blind[kScalarSize], uint8_t blinded[kElementSize]);
// OPRF Finalize; false when the input is too long for its length prefix or the blind is zero.
bool oprf_finalize(ByteView input, const uint8_t blind[kScalarSize], const uint8_t evaluated[kElementSize],
                   Secret<kHashSize>& output);

// A canonical encoding of a ristretto255 element other than the identity.
bool is_valid_element(const uint8_t element[kElementSize]);

}  // namespace qm::opaque
