/*
 * One byte from this set stands ahead of each stored value and decides how the bytes after it are
 * read, so renumbering makes existing stores misread.
 */
#pragma once
// Type codes of values in stored documents.
#include <cstdint>

namespace tantivy_client::fts::store_code {
inline constexpr std::uint8_t kText = 0;
inline constexpr std::uint8_t kU64 = 1;
inline constexpr std::uint8_t kI64 = 2;
inline constexpr std::uint8_t kDate = 5;
inline constexpr std::uint8_t kF64 = 6;
inline constexpr std::uint8_t kBool = 9;
inline constexpr std::uint8_t kNull = 11;
inline constexpr std::uint8_t kArray = 12;
inline constexpr std::uint8_t kObject = 13;
}  // namespace tantivy_client::fts::store_code
