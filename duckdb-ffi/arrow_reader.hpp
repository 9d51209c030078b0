#pragma once
// A small reader of the Arrow C data interface: schemas parsed into fields, arrays checked
// against them, and the record batches the engine hands out. No column data is copied.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "duckdb-ffi/cpp_api.h"

namespace duckdb_ffi {

enum class ArrowKind {
    Null,
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float16,
    Float32,
    Float64,
    Decimal,  // 32-, 64-, 128- or 256-bit, see decimal_bits
    Utf8,
    LargeUtf8,
    Utf8View,
    Binary,
    LargeBinary,
    BinaryView,
    FixedBinary,
    Date32,
    Date64,
    Time32,
    Time64,
    Timestamp,
    Duration,
    IntervalMonths,
    IntervalDayTime,
    IntervalMonthDayNano,
    List,
    LargeList,
    ListView,
    LargeListView,
    FixedList,
    Struct,
    Map,
    DenseUnion,
    SparseUnion,
    RunEnd,
};

struct ArrowField {
    std::string name;
    std::string format;
    ArrowKind kind = ArrowKind::Null;
    bool nullable = true;
    int32_t precision = 0;  // decimals
    int32_t scale = 0;      // decimals
    int32_t decimal_bits = 128;
    int32_t fixed_size = 0;     // w:N and +w:N
    char unit = 0;              // 's', 'm', 'u' or 'n' for times, timestamps and durations
    bool has_timezone = false;  // timestamps
    std::vector<int8_t> union_type_ids;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::vector<ArrowField> children;
    std::shared_ptr<ArrowField> dictionary;  // value field of a dictionary-encoded field

    const std::string* metadata_value(std::string_view key) const;
};

// A checked view of one array and its children; the record batch owns the memory.
struct ArrowColumn {
    const ArrowArray* array = nullptr;
    const uint8_t* validity = nullptr;  // null when every slot is valid or the layout has none
    bool all_null = false;              // the null type
    std::vector<ArrowColumn> children;
    std::shared_ptr<ArrowColumn> dictionary;

    int64_t length() const { return array->length; }
    int64_t offset() const { return array->offset; }
    bool is_valid(int64_t row) const {
        if (all_null) return false;
        if (!validity) return true;
        int64_t i = array->offset + row;
        return (validity[i >> 3] >> (i & 7)) & 1;
    }
    template <class T>
    const T* buffer(int index) const {
        return static_cast<const T*>(array->buffers[index]);
    }
};

// Parses a schema (it is not released here).
qm::Result<ArrowField> parse_arrow_field(const ArrowSchema& schema);

// Checks that an array has the layout its field describes.
qm::Result<ArrowColumn> bind_arrow_column(const ArrowArray& array, const ArrowField& field);

// One imported batch: a top-level struct array without nulls whose children are the columns.
class RecordBatch {
   public:
    // Takes over the array's release callback.
    RecordBatch(ArrowArray array, ArrowField schema);
    RecordBatch(const RecordBatch&) = delete;
    RecordBatch& operator=(const RecordBatch&) = delete;
    RecordBatch(RecordBatch&&) = default;
    RecordBatch& operator=(RecordBatch&&) = default;
    ~RecordBatch();

    const ArrowField& schema() const { return schema_; }
    const ArrowColumn& column(size_t i) const { return root_.children[i]; }
    const ArrowField& field(size_t i) const { return schema_.children[i]; }
    size_t num_columns() const { return schema_.children.size(); }
    int64_t num_rows() const { return array_->length; }

   private:
    friend qm::Result<RecordBatch> import_record_batch(ArrowArray& array, ArrowSchema& schema);
    std::unique_ptr<ArrowArray> array_;
    ArrowField schema_;
    ArrowColumn root_;
};

// Moves the array into the batch (leaving `array` released) and releases the schema, on
// success and on failure.
qm::Result<RecordBatch> import_record_batch(ArrowArray& array, ArrowSchema& schema);

// Parses and then releases a schema.
qm::Result<ArrowField> import_schema(ArrowSchema& schema);

// One value as JSON, following the field's metadata and Arrow type.
nlohmann::json arrow_column_to_json(const ArrowColumn& column, const ArrowField& field, int64_t row);

// One value as display text (nested values included); "?" when the type has no display form.
std::string arrow_display_text(const ArrowColumn& column, const ArrowField& field, int64_t row);

// A column's conversion resolved once, for converting many rows of it.
class JsonColumnReader {
   public:
    JsonColumnReader(const ArrowColumn& column, const ArrowField& field);
    nlohmann::json read(int64_t row) const {
        if (check_nulls_ && !column_->is_valid(row)) return nullptr;
        return convert_(*this, row);
    }

    // Appends the values of rows [0, n) to rows[0, n), one each.
    void append_column(std::vector<nlohmann::json>* rows, int64_t n) const;

    using Convert = nlohmann::json (*)(const JsonColumnReader&, int64_t);

    const ArrowColumn* column_;
    const ArrowField* field_;
    Convert convert_;
    bool check_nulls_;
    std::vector<JsonColumnReader> children_;
    std::unique_ptr<ArrowField> item_field_;  // large lists convert elements with a bare field
    struct DateCache {
        int64_t day = 0;
        std::string text;
    };
    mutable DateCache date_cache_;  // timestamps: the text of the last day seen
};

}  // namespace duckdb_ffi
