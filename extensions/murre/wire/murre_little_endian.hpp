#pragma once
// Fixed-width little-endian integers inside byte strings (typed payload layouts).
#include <cstring>
#include <string>
#include <type_traits>

namespace duckdb {

template <class T>
void MurreAppendLittleEndian(std::string& out, T value) {
    static_assert(std::is_unsigned<T>::value, "unsigned integers only");
    for (size_t i = 0; i < sizeof(T); i++) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller has checked that `offset + sizeof(T)` bytes exist.
template <class T>
T MurreReadLittleEndian(const std::string& bytes, size_t offset) {
    static_assert(std::is_unsigned<T>::value, "unsigned integers only");
    T value = 0;
    for (size_t i = 0; i < sizeof(T); i++)
        value |= static_cast<T>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return value;
}

}  // namespace duckdb
