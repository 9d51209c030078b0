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
#include "duckdb/common/types/vector.hpp"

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

// The value records of one column of a chunk, row by row, with the column's type record
// encoded once: flat reads for the fixed-width and string types, Values for the rest. Writes
// row `row`'s record into `state`.
class MurreCanonicalHashColumnWriter {
   public:
    explicit MurreCanonicalHashColumnWriter(const LogicalType& type);
    // Takes the column of the next chunk.
    void Load(Vector& column, idx_t count);
    void Write(MurreCanonicalHashState& state, idx_t row);

   private:
    LogicalType type;
    std::string prefix;  // Tag("value") and the type record
    bool flat = false;
    UnifiedVectorFormat format;
    Vector* column = nullptr;
};

}  // namespace duckdb
