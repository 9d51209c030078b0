/*
 * Turns a base32 secret as a person typed it into the six-digit code for a moment in time. Three
 * separate calls feed one another: normalise_secret cleans the text, decode_base32 turns it into
 * key bytes or an error with its position, and code_at signs the time step with those bytes.
 * Nothing is kept between calls. Decoding does no clean-up of its own, so lower-case letters and
 * spaces fail unless the text was normalised first.
 */
#include "common/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <utf8proc.h>

#include <array>

#include "common/utf8.hpp"
#include "common/white_space.hpp"

namespace qm::totp {

namespace {

// Letters give 0 to 25 and the digits 2 to 7 give 26 to 31; -1 marks the rest, lower case
// included.
int symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

// Upper-case forms longer than one character; only those that end up as base32 letters
// matter, the rest fail decoding either way.
std::string_view special_upper(char32_t c) {
    switch (c) {
        case 0x00DF:
            return "SS";
        case 0xFB00:
            return "FF";
        case 0xFB01:
            return "FI";
        case 0xFB02:
            return "FL";
        case 0xFB03:
            return "FFI";
        case 0xFB04:
            return "FFL";
        case 0xFB05:
        case 0xFB06:
            return "ST";
        default:
            return {};
    }
}

void append_utf8(std::string& out, char32_t c) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

std::string_view reason_text(Base32Error::Reason r) {
    switch (r) {
        case Base32Error::Reason::invalid_length:
            return "invalid length";
        case Base32Error::Reason::invalid_symbol:
            return "invalid symbol";
        case Base32Error::Reason::non_zero_trailing_bits:
            return "non-zero trailing bits";
    }
    return "invalid symbol";
}

std::expected<std::vector<std::uint8_t>, Base32Error> decode_base32(std::string_view text) {
    // 8 symbols carry 5 bytes; a last block of 1, 3 or 6 symbols cannot end on a byte.
    switch (text.size() % 8) {
        case 1:
        case 3:
        case 6:
            // Rounds down to a block start: 11 symbols leave 3 over, so the position is 8.
            return std::unexpected(Base32Error{Base32Error::Reason::invalid_length, text.size() / 8 * 8});
        default:
            break;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int v = symbol_value(static_cast<unsigned char>(text[i]));
        if (v < 0) return std::unexpected(Base32Error{Base32Error::Reason::invalid_symbol, i});
        buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            // Clearing the emitted bits leaves fewer than 8 behind, so the buffer cannot overflow
            // and ends up holding just the leftover bits.
            buffer &= (1u << bits) - 1;
        }
    }
    // "MY" leaves two zero bits after its one byte and passes; "MZ" leaves 01 and is refused.
    // Empty text never gets here with a non-zero buffer.
    if (buffer != 0) return std::unexpected(Base32Error{Base32Error::Reason::non_zero_trailing_bits, text.size() - 1});
    return out;
}

std::string normalise_secret(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto d = utf8::decode(text, i);
        if (d.length == 0) {
            out.push_back(text[i++]);
            continue;
        }
        i += d.length;
        if (text::is_white_space(d.code_point)) continue;
        // Looked up first because utf8proc_toupper maps one code point to one and cannot give two
        // letters.
        if (auto s = special_upper(d.code_point); !s.empty()) {
            out.append(s);
            continue;
        }
        append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(d.code_point))));
    }
    return out;
}

std::string code_at(const std::vector<std::uint8_t>& key, std::uint64_t unix_seconds) {
    std::uint64_t counter = unix_seconds / 30;
    std::array<unsigned char, 8> msg{};
    // The step number is hashed big-endian: second 59 lies in step 1, so only the last byte is
    // set.
    for (int i = 7; i >= 0; --i) {
        msg[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_len = 0;
    // An empty vector may have a null data(), so an empty key passes a real address with length 0.
    static const unsigned char empty_key = 0;
    HMAC(EVP_sha512(), key.empty() ? &empty_key : key.data(), static_cast<int>(key.size()), msg.data(), msg.size(),
         mac.data(), &mac_len);
    // The last byte's low four bits pick an offset of 0 to 15, so the four bytes read stay inside
    // the 64-byte MAC. Masking with 0x7f keeps 31 bits.
    unsigned offset = mac[mac_len - 1] & 0x0f;
    std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                           (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                           (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
    std::string code = std::to_string(binary % 1000000);
    // Leading zeros are restored: 1234 becomes "001234".
    return std::string(6 - code.size(), '0') + code;
}

}  // namespace qm::totp
