#pragma once
// TOTP codes (RFC 6238 with HMAC-SHA-512, 30-second steps, six digits) from an unpadded
// RFC 4648 base32 secret. Both programs decode with the same strict rules; each words the
// refusal its own way.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm::totp {

struct Base32Error {
    enum class Reason { invalid_length, invalid_symbol, non_zero_trailing_bits };
    Reason reason;
    // Length: start of the incomplete last block. Symbol: byte offset of the bad character.
    // Trailing bits: index of the last character.
    std::size_t position;
};

std::string_view reason_text(Base32Error::Reason r);

// Upper-case alphabet A-Z, 2-7 only; "=" and everything else is a bad symbol.
std::expected<std::vector<std::uint8_t>, Base32Error> decode_base32(std::string_view text);

// Unicode White_Space dropped and every other character upper-cased (full mapping, so "ß"
// gives "SS" and "ﬁ" gives "FI"). Invalid UTF-8 is kept byte for byte and fails decoding.
std::string normalise_secret(std::string_view text);

// Six digits for the step holding `unix_seconds`, keyed by the decoded secret.
std::string code_at(const std::vector<std::uint8_t>& key, std::uint64_t unix_seconds);

}  // namespace qm::totp
