#pragma once
// The canonical byte encoding of column types and cell values that the canonical table hash
// feeds into SHA-256. Little-endian throughout; nested values recurse; VARIANT objects hash
// their fields in an order independent of how they are stored.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "duckdb/common/types/value.hpp"

namespace duckdb {

// An incremental SHA-256. Small writes gather in a buffer, so a row costs few digest calls.
class MurreCanonicalHashState {
   public:
    MurreCanonicalHashState();
    ~MurreCanonicalHashState();
    MurreCanonicalHashState(const MurreCanonicalHashState&) = delete;
    MurreCanonicalHashState& operator=(const MurreCanonicalHashState&) = delete;

    // Starts over, for the next row.
    void Reset();
    void Append(const void* data, size_t size);
    std::array<uint8_t, 32> Finish();

   private:
    void Flush();
    EVP_MD_CTX* context;
    std::string buffer;
};

void MurreCanonicalHashWriteU8(MurreCanonicalHashState& state, uint8_t value);
void MurreCanonicalHashWriteU16(MurreCanonicalHashState& state, uint16_t value);
void MurreCanonicalHashWriteU32(MurreCanonicalHashState& state, uint32_t value);
void MurreCanonicalHashWriteU64(MurreCanonicalHashState& state, uint64_t value);
// U64 length, then the bytes.
void MurreCanonicalHashWriteString(MurreCanonicalHashState& state, std::string_view bytes);
void MurreCanonicalHashWriteType(MurreCanonicalHashState& state, const LogicalType& type);
void MurreCanonicalHashWriteValue(MurreCanonicalHashState& state, const Value& value);

}  // namespace duckdb
