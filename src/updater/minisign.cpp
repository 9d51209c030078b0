/*
 * Encodes and decodes Base64 and checks detached Ed25519 signatures with libsodium.
 * verify_minisign() splits both texts into lines, decodes the Base64 ones and compares the key ids
 * before it checks any signature. Two checks with the same public key follow: one over the message
 * or its hash, one over the signature bytes joined with the comment text. The first step that
 * fails returns its own error text.
 */
#include "src/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace updater {
namespace {

// A decoded key is 2 algorithm bytes, 8 id bytes and 32 key bytes, 42 in all. A decoded signature
// starts with the same 10 bytes of layout and ends with 64 signature bytes, 74 in all.
constexpr std::size_t kKeyIdLen = 8;

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
// newline adds no empty line, but blank lines in between are kept.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    // Generous on purpose: 4 characters get room for 6 bytes and need at most 3. `len` supplies
    // the real size afterwards.
    std::string out(text.size() * 3 / 4 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // No characters are set to be ignored, so decoding stops at the first foreign one, line breaks
    // included. `end` then falls short of the input's end and the whole text is refused.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected("invalid Base64");
    out.resize(len);
    return out;
}

std::expected<void, std::string> verify_minisign(std::string_view public_key_file, std::string_view signature_file,
                                                 std::string_view message) {
    if (sodium_init() < 0) return std::unexpected("the signature library could not start");
    auto key_lines = lines(public_key_file);
    if (key_lines.size() < 2) return std::unexpected("the public key is malformed");
    auto key = base64_decode(key_lines[1]);
    if (!key || key->size() != 2 + kKeyIdLen + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0)
        return std::unexpected("the public key is malformed");

    auto sig_lines = lines(signature_file);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (sig_lines.size() < 4 || !sig_lines[2].starts_with(kTrusted))
        return std::unexpected("the signature is malformed");
    auto sig = base64_decode(sig_lines[1]);
    auto global = base64_decode(sig_lines[3]);
    if (!sig || sig->size() != 2 + kKeyIdLen + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
        return std::unexpected("the signature is malformed");
    if (sig->compare(2, kKeyIdLen, *key, 2, kKeyIdLen) != 0)
        return std::unexpected("the signature was made with another key");

    const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyIdLen);
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdLen);
    const std::string alg = sig->substr(0, 2);
    int rc = -1;
    // The signature's own tag picks the form, since the key's tag is "Ed" for both. Here the
    // signed data is the 64-byte BLAKE2b hash of the message, not the message.
    if (alg == "ED") {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        rc = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, pk);
    } else if (alg == "Ed") {
        rc = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size(), pk);
    } else {
        return std::unexpected("the signature uses an unknown algorithm");
    }
    if (rc != 0) return std::unexpected("the signature does not match the package");

    // The trusted comment is signed together with the signature itself.
    std::string signed_comment(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
    signed_comment.append(sig_lines[2].substr(kTrusted.size()));
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), pk) != 0)
        return std::unexpected("the trusted comment does not match its signature");
    return {};
}

}  // namespace updater
