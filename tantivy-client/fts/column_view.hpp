#pragma once
// The view of one Arrow column that the segment writer reads: the buffers of a primitive,
// Boolean, Utf8 or Timestamp array as the Arrow C data interface lays them out.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tantivy_client::fts {

enum class ArrowType {
    Boolean,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float32,
    Float64,
    Utf8,
    LargeUtf8,
    TimestampSecond,
    TimestampMillisecond,
    TimestampMicrosecond,
    TimestampNanosecond,
    Other,
};

struct ColumnView {
    ArrowType type = ArrowType::Other;
    std::string type_name;  // shown in type errors, e.g. "Utf8"
    std::int64_t length = 0;
    std::int64_t offset = 0;                 // Arrow's element offset
    const std::uint8_t* validity = nullptr;  // null when no row is null
    const void* values = nullptr;            // values, or bits for Boolean, or characters for Utf8
    const std::int32_t* offsets = nullptr;   // Utf8 only

    bool is_null(std::int64_t r) const {
        if (!validity) return false;
        auto i = r + offset;
        return !((validity[i >> 3] >> (i & 7)) & 1);
    }
    template <class T>
    T value(std::int64_t r) const {
        return static_cast<const T*>(values)[r + offset];
    }
    bool bit(std::int64_t r) const {
        auto i = r + offset;
        return (static_cast<const std::uint8_t*>(values)[i >> 3] >> (i & 7)) & 1;
    }
    std::string_view text(std::int64_t r) const {
        auto a = offsets[r + offset], b = offsets[r + offset + 1];
        return {static_cast<const char*>(values) + a, static_cast<std::size_t>(b - a)};
    }
};

struct RecordBatchView {
    std::int64_t num_rows = 0;
    std::vector<ColumnView> columns;
};

}  // namespace tantivy_client::fts
