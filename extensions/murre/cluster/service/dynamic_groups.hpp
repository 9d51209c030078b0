#pragma once
// Names inside request identities of dynamic catalog groups.
#include <cstdint>
#include <string>

namespace duckdb {

// 16 lowercase hexadecimal digits, zero-padded.
std::string MurreHex64(std::uint64_t value);
// FNV-1a, 64-bit, over the text's bytes.
std::uint64_t MurreStableHash64(const std::string& text);

}  // namespace duckdb
