#pragma once
// One-byte field norms: token counts below 24 exactly, larger ones on a scale of 8% steps.
#include <array>
#include <cstdint>

namespace tantivy_client::fts {

// The smallest token count each code stands for, strictly increasing.
const std::array<std::uint32_t, 256>& fieldnorm_table();

std::uint8_t fieldnorm_code(std::uint32_t tokens);
inline std::uint32_t fieldnorm_tokens(std::uint8_t code) {
    return fieldnorm_table()[code];
}

}  // namespace tantivy_client::fts
