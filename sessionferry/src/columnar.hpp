#pragma once
// A minimal columnar model with Arrow's type names and buffer layout, so a batch can be
// written to the wire or handed to the engine as it is:
//   validity: LSB-ordered bitmap, one bit per row (empty when the column has no nulls);
//   values:   fixed-width little-endian values, a bitmap for Boolean, the bytes for Utf8;
//   offsets:  Utf8 only, length + 1 int32 offsets into values.
#include "common/error.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sessionferry::columnar {

enum class TypeId { Utf8, Int32, Int64, Float64, Boolean, Timestamp };
enum class TimeUnit { Second, Millisecond, Microsecond, Nanosecond };

struct DataType {
    TypeId id = TypeId::Utf8;
    TimeUnit unit = TimeUnit::Microsecond;  // Timestamp only
    std::optional<std::string> timezone;    // Timestamp only; none here

    static DataType utf8() { return {TypeId::Utf8, TimeUnit::Microsecond, std::nullopt}; }
    static DataType int32() { return {TypeId::Int32, TimeUnit::Microsecond, std::nullopt}; }
    static DataType int64() { return {TypeId::Int64, TimeUnit::Microsecond, std::nullopt}; }
    static DataType float64() { return {TypeId::Float64, TimeUnit::Microsecond, std::nullopt}; }
    static DataType boolean() { return {TypeId::Boolean, TimeUnit::Microsecond, std::nullopt}; }
    static DataType timestamp_us() { return {TypeId::Timestamp, TimeUnit::Microsecond, std::nullopt}; }

    bool operator==(const DataType&) const = default;
    std::string to_string() const;
};

struct Field {
    std::string name;
    DataType type;
    bool nullable = true;
    bool operator==(const Field&) const = default;
};

struct Schema {
    std::vector<Field> fields;
    bool operator==(const Schema&) const = default;
};
using SchemaRef = std::shared_ptr<const Schema>;

struct Array {
    DataType type;
    std::int64_t length = 0;
    std::int64_t null_count = 0;
    std::vector<std::uint8_t> validity;
    std::vector<std::uint8_t> values;
    std::vector<std::int32_t> offsets;

    bool is_null(std::int64_t i) const {
        return null_count > 0 && !(validity[static_cast<std::size_t>(i >> 3)] & (1u << (i & 7)));
    }
    std::string_view string_at(std::int64_t i) const {
        auto b = offsets[static_cast<std::size_t>(i)], e = offsets[static_cast<std::size_t>(i) + 1];
        return {reinterpret_cast<const char*>(values.data()) + b, static_cast<std::size_t>(e - b)};
    }
    template <class T>
    T value_at(std::int64_t i) const {
        T v;
        std::memcpy(&v, values.data() + static_cast<std::size_t>(i) * sizeof(T), sizeof(T));
        return v;
    }
    bool bool_at(std::int64_t i) const { return values[static_cast<std::size_t>(i >> 3)] & (1u << (i & 7)); }
};

class RecordBatch {
   public:
    // Checks column count, lengths and types against the schema.
    static qm::Result<RecordBatch> make(SchemaRef schema, std::vector<Array> columns);

    const SchemaRef& schema() const { return schema_; }
    std::int64_t num_rows() const { return num_rows_; }
    std::size_t num_columns() const { return columns_.size(); }
    const Array& column(std::size_t i) const { return columns_[i]; }
    const std::vector<Array>& columns() const { return columns_; }

   private:
    SchemaRef schema_;
    std::int64_t num_rows_ = 0;
    std::vector<Array> columns_;
};

// Builders: reserve for n rows, append one value per row, finish into an Array.
class BuilderBase {
   protected:
    Array a_;
    std::int64_t cap_ = 0;
    void start(DataType t, std::int64_t n);
    void push_valid_bit(bool valid);
    Array take();  // drops an all-valid bitmap

   public:
    std::int64_t length() const { return a_.length; }
};

class StringBuilder : public BuilderBase {
   public:
    explicit StringBuilder(std::int64_t rows = 1024, std::size_t bytes = 1024);
    void append(std::string_view s);
    void append_null();
    void append_opt(const std::optional<std::string>& s) { s ? append(*s) : append_null(); }
    Array finish();
};

template <class T>
class FixedBuilder : public BuilderBase {
   public:
    explicit FixedBuilder(DataType t, std::int64_t rows = 1024) {
        start(std::move(t), rows);
        a_.values.reserve(static_cast<std::size_t>(rows) * sizeof(T));
    }
    void append(T v) {
        push_valid_bit(true);
        auto old = a_.values.size();
        a_.values.resize(old + sizeof(T));
        std::memcpy(a_.values.data() + old, &v, sizeof(T));
    }
    void append_null() {
        push_valid_bit(false);
        a_.values.resize(a_.values.size() + sizeof(T), 0);
    }
    void append_opt(const std::optional<T>& v) { v ? append(*v) : append_null(); }
    Array finish() { return take(); }
};

using Int32Builder = FixedBuilder<std::int32_t>;
using Int64Builder = FixedBuilder<std::int64_t>;
using Float64Builder = FixedBuilder<double>;

class BooleanBuilder : public BuilderBase {
   public:
    explicit BooleanBuilder(std::int64_t rows = 1024);
    void append(bool v);
    void append_null();
    void append_opt(const std::optional<bool>& v) { v ? append(*v) : append_null(); }
    Array finish();
};

}  // namespace sessionferry::columnar
