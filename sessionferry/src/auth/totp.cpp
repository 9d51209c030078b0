#include "sessionferry/src/auth/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <thread>

namespace sessionferry::auth::totp {

namespace {

constexpr std::string_view kInvalid = "Invalid base32 secret";

int base32_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

}  // namespace

qm::Result<std::vector<std::uint8_t>> decode_base32(std::string_view text) {
    // 8 characters carry 5 bytes; a tail of 1, 3 or 6 characters cannot end on a byte.
    switch (text.size() % 8) {
        case 1:
        case 3:
        case 6:
            return qm::fail(std::string(kInvalid));
        default:
            break;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = base32_value(c);
        if (v < 0) return qm::fail(std::string(kInvalid));
        buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    if (buffer != 0) return qm::fail(std::string(kInvalid));  // leftover bits must be zero
    return out;
}

qm::Result<std::string> totp_at(std::string_view secret, std::int64_t unix_seconds) {
    auto key = decode_base32(secret);
    if (!key) return std::unexpected(key.error());
    std::uint64_t counter = static_cast<std::uint64_t>(unix_seconds / 30);
    std::array<unsigned char, 8> msg{};
    for (int i = 7; i >= 0; --i) {
        msg[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_len = 0;
    static const unsigned char empty_key = 0;
    const unsigned char* key_ptr = key->empty() ? &empty_key : key->data();
    if (HMAC(EVP_sha512(), key_ptr, static_cast<int>(key->size()), msg.data(), msg.size(), mac.data(), &mac_len) ==
        nullptr)
        return qm::fail("HMAC-SHA-512 failed");
    unsigned offset = mac[mac_len - 1] & 0x0f;
    std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                           (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                           (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
    std::string code = std::to_string(binary % 1000000);
    return std::string(6 - code.size(), '0') + code;
}

qm::Result<std::string> generate_totp(std::string_view secret) {
    return totp_at(secret, system_clock().now_seconds());
}

Clock system_clock() {
    return Clock{
        [] {
            return static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
        },
        [](std::chrono::seconds d) { std::this_thread::sleep_for(d); },
    };
}

qm::Result<std::string> generate_fresh_totp(std::string_view secret, const Clock& clock) {
    auto first = totp_at(secret, clock.now_seconds());
    if (!first) return first;
    for (;;) {
        auto next = totp_at(secret, clock.now_seconds());
        if (!next) return next;
        if (*next != *first) return next;
        clock.sleep(std::chrono::seconds(1));
    }
}

}  // namespace sessionferry::auth::totp
