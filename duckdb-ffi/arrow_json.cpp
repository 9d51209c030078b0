// Arrow values as JSON. A column's conversion is chosen once per batch (JsonColumnReader);
// the per-row work is a null test and one indirect call.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "duckdb-ffi/arrow_reader.hpp"
#include "duckdb-ffi/arrow_values.hpp"

namespace duckdb_ffi {

using json = nlohmann::json;

namespace {

// Declared ahead because display and display_range call each other for nested lists.
void display(std::string& out, const ArrowColumn& c, const ArrowField& f, int64_t row);

// Writes child rows begin up to but not including end; equal bounds give "[]".
void display_range(std::string& out, const ArrowColumn& child, const ArrowField& f, int64_t begin, int64_t end) {
    out.push_back('[');
    for (int64_t j = begin; j < end; j++) {
        if (j != begin) out += ", ";
        display(out, child, f, j);
    }
    out.push_back(']');
}

// Appends one value as plain text, calling itself for nested values. `row` counts from the
// column's own offset, which is why the branches that index a buffer directly add c.offset().
// Strings are written without quotes or escapes, so the result is for reading and not for parsing.
void display(std::string& out, const ArrowColumn& c, const ArrowField& f, int64_t row) {
    // Tested before the switch so that the branches below need not consider a null slot.
    if (!c.is_valid(row)) {
        out += "null";
        return;
    }
    // In a dictionary column f.kind describes the index, not the value, so this must come before
    // the switch. The value is then shown by the dictionary's own column and field, and an index
    // outside it gives "?".
    if (f.dictionary) {
        int64_t index = integer_at(c, f.kind, row);
        if (index < 0 || index >= c.dictionary->length()) {
            out += "?";
        } else {
            display(out, *c.dictionary, *f.dictionary, index);
        }
        return;
    }
    switch (f.kind) {
        case ArrowKind::Null:
            out += "null";
            return;
        case ArrowKind::Bool:
            out += bool_at(c, row) ? "true" : "false";
            return;
        case ArrowKind::Int8:
        case ArrowKind::Int16:
        case ArrowKind::Int32:
        case ArrowKind::Int64:
        case ArrowKind::UInt8:
        case ArrowKind::UInt16:
        case ArrowKind::UInt32:
            out += std::to_string(integer_at(c, f.kind, row));
            return;
        // Read as its own type because the upper half of its range does not fit a signed 64-bit
        // integer.
        case ArrowKind::UInt64:
            out += std::to_string(value_at<uint64_t>(c, row));
            return;
        case ArrowKind::Float16:
            append_double(out, half_to_double(value_at<uint16_t>(c, row)));
            return;
        case ArrowKind::Float32:
            append_double(out, value_at<float>(c, row));
            return;
        case ArrowKind::Float64:
            append_double(out, value_at<double>(c, row));
            return;
        case ArrowKind::Decimal:
            // A 256-bit value takes 32 bytes, so its address is worked out here and the raw bytes
            // are handed on; narrower decimals are fetched as a number by decimal_at.
            if (f.decimal_bits == 256) {
                append_decimal256(out, c.buffer<uint8_t>(1) + (c.offset() + row) * 32, f.scale);
            } else {
                append_decimal128(out, decimal_at(c, f, row), f.scale);
            }
            return;
        case ArrowKind::Utf8:
        case ArrowKind::LargeUtf8:
        case ArrowKind::Utf8View:
            out += bytes_at(c, f, row);
            return;
        case ArrowKind::Binary:
        case ArrowKind::LargeBinary:
        case ArrowKind::BinaryView:
        case ArrowKind::FixedBinary:
            append_hex(out, bytes_at(c, f, row));
            return;
        case ArrowKind::Date32:
            append_date(out, value_at<int32_t>(c, row));
            return;
        case ArrowKind::Date64:
            // A day has 86400000 milliseconds, so 172800000 becomes day 2.
            append_date(out, value_at<int64_t>(c, row) / 86400000);
            return;
        case ArrowKind::Time32:
            append_time(out, value_at<int32_t>(c, row), f.unit);
            return;
        case ArrowKind::Time64:
            append_time(out, value_at<int64_t>(c, row), f.unit);
            return;
        case ArrowKind::Timestamp:
            append_timestamp(out, value_at<int64_t>(c, row), f.unit);
            if (f.has_timezone) out.push_back('Z');
            return;
        case ArrowKind::Duration: {
            int64_t v = value_at<int64_t>(c, row);
            // Starts out for seconds, which the default case keeps; the other units scale both
            // numbers. For 'm' and 90000000, per_day is 86400000, giving 1 day and 3600000 left,
            // which times 1000000 is one hour in nanoseconds. The remainder is under one day, so
            // that product always fits 64 bits. Quotient and remainder both round toward zero, so
            // a negative duration has no parts of opposite sign.
            int64_t per_day = 86400;
            int64_t to_nanos = 1000000000;
            switch (f.unit) {
                case 'm':
                    per_day *= 1000, to_nanos = 1000000;
                    break;
                case 'u':
                    per_day *= 1000000, to_nanos = 1000;
                    break;
                case 'n':
                    per_day *= 1000000000, to_nanos = 1;
                    break;
                default:
                    break;
            }
            append_interval(out, 0, v / per_day, v % per_day * to_nanos);
            return;
        }
        case ArrowKind::IntervalMonths:
            append_interval(out, value_at<int32_t>(c, row), 0, 0);
            return;
        case ArrowKind::IntervalDayTime: {
            // Eight bytes per value: the days, then the milliseconds, each a 32-bit integer.
            const auto* p = c.buffer<uint8_t>(1) + (c.offset() + row) * 8;
            int32_t days = load<int32_t>(p, 0), millis = load<int32_t>(p, 1);
            // Widened before multiplying, since anything above 2147 milliseconds would overflow 32
            // bits as nanoseconds.
            append_interval(out, 0, days, static_cast<int64_t>(millis) * 1000000);
            return;
        }
        case ArrowKind::IntervalMonthDayNano: {
            // Sixteen bytes per value: months and days in four each, then the nanoseconds from
            // byte 8.
            const auto* p = c.buffer<uint8_t>(1) + (c.offset() + row) * 16;
            int32_t months = load<int32_t>(p, 0), days = load<int32_t>(p, 1);
            int64_t nanos = load<int64_t>(p + 8, 0);
            append_interval(out, months, days, nanos);
            return;
        }
        case ArrowKind::List:
        case ArrowKind::LargeList:
        case ArrowKind::ListView:
        case ArrowKind::LargeListView:
        case ArrowKind::FixedList: {
            int64_t begin, end;
            // The bounds are rows of the child column, in the form display_range takes them.
            list_range(c, f, row, begin, end);
            display_range(out, c.children[0], f.children[0], begin, end);
            return;
        }
        case ArrowKind::Struct: {
            out.push_back('{');
            for (size_t i = 0; i < f.children.size(); i++) {
                if (i) out += ", ";
                out += f.children[i].name;
                out += ": ";
                // The children are not sliced along with their parent, so the parent's offset is
                // added to get the child's row: offset 2 and row 3 read child row 5. The child
                // adds its own offset in turn.
                display(out, c.children[i], f.children[i], c.offset() + row);
            }
            out.push_back('}');
            return;
        }
        case ArrowKind::Map: {
            int64_t begin, end;
            list_range(c, f, row, begin, end);
            // A map is a list whose items are structs of two children, key and value. The entries'
            // own offset is added for the same reason as in a struct.
            const auto& entries = c.children[0];
            const auto& entry_field = f.children[0];
            out.push_back('{');
            for (int64_t j = begin; j < end; j++) {
                if (j != begin) out += ", ";
                display(out, entries.children[0], entry_field.children[0], entries.offset() + j);
                out += ": ";
                display(out, entries.children[1], entry_field.children[1], entries.offset() + j);
            }
            out.push_back('}');
            return;
        }
        case ArrowKind::SparseUnion:
        case ArrowKind::DenseUnion: {
            // The member's value alone, as the engine shows a union.
            int64_t i = c.offset() + row;
            // Buffer 0 holds a type id for each slot, which need not equal the child's position,
            // hence the lookup.
            int child = union_child(f, c.buffer<int8_t>(0)[i]);
            // In a sparse union every child is as long as the union, so the slot is used as it is;
            // a dense one stores the child row in buffer 1.
            int64_t at = f.kind == ArrowKind::SparseUnion ? i : c.buffer<int32_t>(1)[i];
            display(out, c.children[child], f.children[child], at);
            return;
        }
        case ArrowKind::RunEnd:
            // Child 1 holds one value per run, so the row must first be turned into the index of
            // its run.
            display(out, c.children[1], f.children[1], run_end_physical(c, f, row));
            return;
    }
    // Reached only by a kind that has no case above.
    out += "?";
}

json text(std::string s) {
    return json(std::move(s));
}

// This and the converters below share one signature, so a reader can hold any of them as a
// pointer. None of them tests its own row for null; that is done before they are called.
json c_null(const JsonColumnReader&, int64_t) {
    return nullptr;
}
// The fallback for columns without a JSON form of their own: the whole value, however nested,
// becomes a single string.
json c_display(const JsonColumnReader& r, int64_t row) {
    std::string out;
    display(out, *r.column_, *r.field_, row);
    return text(std::move(out));
}
json c_bool(const JsonColumnReader& r, int64_t row) {
    return bool_at(*r.column_, row);
}
// Stored as a byte per value, where anything but 0 is true.
json c_bool8(const JsonColumnReader& r, int64_t row) {
    return value_at<int8_t>(*r.column_, row) != 0;
}

// For integers of up to 32 bits, which need no range check. Widening keeps the sign, and unsigned
// types stay unsigned in the JSON value.
template <class T>
json c_int(const JsonColumnReader& r, int64_t row) {
    if constexpr (std::is_signed_v<T>) {
        return static_cast<int64_t>(value_at<T>(*r.column_, row));
    } else {
        return static_cast<uint64_t>(value_at<T>(*r.column_, row));
    }
}

// Beyond kJsonSafeInteger on either side the number turns into a string, so a reader that holds
// JSON numbers as doubles does not round it. The bound itself is still a number, and one column
// may therefore mix both forms.
json c_int64(const JsonColumnReader& r, int64_t row) {
    int64_t v = value_at<int64_t>(*r.column_, row);
    if (v >= -kJsonSafeInteger && v <= kJsonSafeInteger) return v;
    return text(std::to_string(v));
}
json c_uint64(const JsonColumnReader& r, int64_t row) {
    uint64_t v = value_at<uint64_t>(*r.column_, row);
    // The bound is cast so that the comparison is unsigned; no lower bound is needed.
    if (v <= static_cast<uint64_t>(kJsonSafeInteger)) return v;
    return text(std::to_string(v));
}

json number_or_null(double v) {
    // JSON has no way to write NaN or infinity.
    if (!std::isfinite(v)) return nullptr;
    return v;
}
json c_f16(const JsonColumnReader& r, int64_t row) {
    return number_or_null(half_to_double(value_at<uint16_t>(*r.column_, row)));
}
// The float is widened to a double exactly, so a stored 0.1 shows the float's true value, about
// 0.10000000149.
json c_f32(const JsonColumnReader& r, int64_t row) {
    return number_or_null(value_at<float>(*r.column_, row));
}
json c_f64(const JsonColumnReader& r, int64_t row) {
    return number_or_null(value_at<double>(*r.column_, row));
}

// Writes the date and a clock to the second, with "Z" when the column has a time zone. Values that
// timestamp_seconds turns down take the general route through append_timestamp instead.
json c_timestamp(const JsonColumnReader& r, int64_t row) {
    int64_t value = value_at<int64_t>(*r.column_, row);
    int64_t seconds;
    if (!timestamp_seconds(value, r.field_->unit, seconds)) {
        std::string out;
        append_timestamp(out, value, r.field_->unit);
        return text(std::move(out));
    }
    // Neighbouring rows mostly share their day: its text is kept from the row before.
    int64_t days = floor_div(seconds, 86400);
    // The cache is written through a const reader, so one reader must not be used by two threads
    // at once.
    auto& cache = r.date_cache_;
    // Empty text marks a cache not filled yet; comparing the day alone could match its starting
    // value by chance.
    if (cache.day != days || cache.text.empty()) {
        cache.day = days;
        cache.text.clear();
        append_date(cache.text, days);
    }
    // Must lie in 0 to 86399 for the digits below, which is why the day is rounded down and not
    // toward zero: -1 seconds is day -1 with 86399 left, or 23:59:59.
    int64_t s = seconds - days * 86400;
    // Each entry picks one digit: 45296 gives 1, 2, 3, 4, 5 and 6, which is 12:34:56.
    char clock[10] = {' ', static_cast<char>('0' + s / 36000),   static_cast<char>('0' + s / 3600 % 10),
                      ':', static_cast<char>('0' + s / 600 % 6), static_cast<char>('0' + s / 60 % 10),
                      ':', static_cast<char>('0' + s % 60 / 10), static_cast<char>('0' + s % 10),
                      'Z'};
    // Built on the stack: the value's own string is the only allocation.
    char buf[48];
    // Caps the date at 38 bytes so that the 10 bytes of clock still fit behind it.
    size_t day = std::min(cache.text.size(), sizeof buf - sizeof clock);
    std::memcpy(buf, cache.text.data(), day);
    std::memcpy(buf + day, clock, sizeof clock);
    // The space and the clock take 9 bytes; the tenth is the "Z", left off when there is no time
    // zone.
    return json(std::string_view(buf, day + (r.field_->has_timezone ? 10 : 9)));
}
json c_date32(const JsonColumnReader& r, int64_t row) {
    std::string out;
    append_date(out, value_at<int32_t>(*r.column_, row));
    return text(std::move(out));
}
json c_date64(const JsonColumnReader& r, int64_t row) {
    std::string out;
    append_date(out, value_at<int64_t>(*r.column_, row) / 86400000);
    return text(std::move(out));
}

json c_hex(const JsonColumnReader& r, int64_t row) {
    std::string out;
    append_hex(out, bytes_at(*r.column_, *r.field_, row));
    return text(std::move(out));
}

// Offset is the width of the entries in buffer 1, 32 bits for Utf8 and 64 for LargeUtf8. Text i
// runs from off[i] to off[i + 1] in buffer 2, so there is one more offset than there are rows, and
// equal neighbours mean an empty string.
template <class Offset>
json c_utf8(const JsonColumnReader& r, int64_t row) {
    const auto& c = *r.column_;
    int64_t i = c.offset() + row;
    const auto* off = c.buffer<Offset>(1);
    return json(std::string_view(c.buffer<char>(2) + off[i], static_cast<size_t>(off[i + 1] - off[i])));
}
json c_utf8_view(const JsonColumnReader& r, int64_t row) {
    return json(bytes_at(*r.column_, *r.field_, row));
}

json c_list(const JsonColumnReader& r, int64_t row) {
    int64_t begin, end;
    list_range(*r.column_, *r.field_, row, begin, end);
    json out = json::array();
    // Going to the underlying array allows its size to be reserved before the items are added.
    auto& items = out.get_ref<json::array_t&>();
    items.reserve(static_cast<size_t>(end - begin));
    // Items go through the child's reader, so nested lists and structs become real JSON and not
    // display text.
    for (int64_t j = begin; j < end; j++) items.push_back(r.children_[0].read(j));
    return out;
}

// Fields land in an object keyed by name: nlohmann::json sorts the keys, so the struct's field
// order is not kept, and a repeated name leaves only the last value.
json c_struct(const JsonColumnReader& r, int64_t row) {
    json out = json::object();
    int64_t at = r.column_->offset() + row;
    for (size_t i = 0; i < r.children_.size(); i++) {
        out[r.field_->children[i].name] = r.children_[i].read(at);
    }
    return out;
}

// Needs 16 bytes, the low half first; callers check the length. Copying with memcpy avoids any
// demand on alignment, and the halves are joined unsigned so that the shift cannot touch a sign
// bit.
int128 int128_of(std::string_view b) {
    uint64_t lo, hi;
    std::memcpy(&lo, b.data(), 8);
    std::memcpy(&hi, b.data() + 8, 8);
    return static_cast<int128>((static_cast<uint128>(hi) << 64) | lo);
}

// A value that is not 16 bytes wide cannot be laid out as a UUID and is shown as plain
// hexadecimal.
json c_uuid(const JsonColumnReader& r, int64_t row) {
    auto b = bytes_at(*r.column_, *r.field_, row);
    std::string out;
    if (b.size() == 16) {
        append_uuid(out, b);
    } else {
        append_hex(out, b);
    }
    return text(std::move(out));
}

json c_uhugeint(const JsonColumnReader& r, int64_t row) {
    auto b = bytes_at(*r.column_, *r.field_, row);
    if (b.size() != 16) return c_hex(r, row);
    auto v = static_cast<uint128>(int128_of(b));
    // With an empty upper half the value is an exact integer. Anything larger becomes a double and
    // keeps about 53 significant bits. Unlike c_uint64, no string is used for large values.
    if (v >> 64 == 0) return static_cast<uint64_t>(v);
    return static_cast<double>(v);
}

json c_hugeint(const JsonColumnReader& r, int64_t row) {
    auto b = bytes_at(*r.column_, *r.field_, row);
    if (b.size() != 16) return c_hex(r, row);
    int128 v = int128_of(b);
    // Compared at 128 bits, so the narrowing below loses nothing; values outside become a rounded
    // double, as for the unsigned type.
    if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max()) {
        return static_cast<int64_t>(v);
    }
    return static_cast<double>(v);
}

json c_decimal128(const JsonColumnReader& r, int64_t row) {
    std::string digits;
    // decimal128_json chooses the form; `digits` is used only when that is neither an integer nor
    // a double.
    auto number = decimal128_json(decimal_at(*r.column_, *r.field_, row), r.field_->scale, digits);
    switch (number.form) {
        case DecimalJson::Integer:
            return number.integer;
        case DecimalJson::Double:
            return number.real;
        default:
            return text(std::move(digits));
    }
}

// Always a string, whatever the size of the value.
json c_decimal256(const JsonColumnReader& r, int64_t row) {
    std::string out;
    append_decimal256(out, r.column_->buffer<uint8_t>(1) + (r.column_->offset() + row) * 32, r.field_->scale);
    return text(std::move(out));
}

// Finds a converter from what the field's metadata says about its logical type; null means that
// by_kind decides. The storage kind is checked along with the name, so a label on unexpected
// storage is ignored.
JsonColumnReader::Convert by_metadata(const ArrowField& f) {
    // A dictionary column's kind is that of its index, so the label must not be applied to it.
    if (f.dictionary) return nullptr;
    if (f.kind == ArrowKind::Int8) {
        if (const auto* ext = f.metadata_value("ARROW:extension:name"); ext && *ext == "arrow.bool8") return c_bool8;
    }
    const auto* type = f.metadata_value("duckdb_type");
    if (!type) return nullptr;
    if (*type == "UUID" && f.kind == ArrowKind::FixedBinary) return c_uuid;
    if (*type == "UHUGEINT" && f.kind == ArrowKind::FixedBinary) return c_uhugeint;
    if (*type == "HUGEINT" && (f.kind == ArrowKind::FixedBinary || f.kind == ArrowKind::LargeBinary)) return c_hugeint;
    return nullptr;
}

// Chooses by the physical kind alone and always returns a converter.
JsonColumnReader::Convert by_kind(const ArrowField& f) {
    if (f.dictionary) return c_display;
    switch (f.kind) {
        case ArrowKind::Null:
            return c_null;
        case ArrowKind::Bool:
            return c_bool;
        case ArrowKind::Int8:
            return c_int<int8_t>;
        case ArrowKind::Int16:
            return c_int<int16_t>;
        case ArrowKind::Int32:
            return c_int<int32_t>;
        case ArrowKind::UInt8:
            return c_int<uint8_t>;
        case ArrowKind::UInt16:
            return c_int<uint16_t>;
        case ArrowKind::UInt32:
            return c_int<uint32_t>;
        case ArrowKind::Int64:
            return c_int64;
        case ArrowKind::UInt64:
            return c_uint64;
        case ArrowKind::Float16:
            return c_f16;
        case ArrowKind::Float32:
            return c_f32;
        case ArrowKind::Float64:
            return c_f64;
        case ArrowKind::Timestamp:
            return c_timestamp;
        case ArrowKind::Date32:
            return c_date32;
        case ArrowKind::Date64:
            return c_date64;
        case ArrowKind::Binary:
        case ArrowKind::LargeBinary:
        case ArrowKind::FixedBinary:
            return c_hex;
        case ArrowKind::Utf8:
            return c_utf8<int32_t>;
        case ArrowKind::LargeUtf8:
            return c_utf8<int64_t>;
        // Only these two list kinds become JSON arrays; list views and fixed-size lists fall to
        // the default and come out as text.
        case ArrowKind::List:
        case ArrowKind::LargeList:
            return c_list;
        case ArrowKind::Struct:
            return c_struct;
        case ArrowKind::Decimal:
            if (f.decimal_bits == 128) return c_decimal128;
            if (f.decimal_bits == 256) return c_decimal256;
            return c_display;
        case ArrowKind::Utf8View:
            return c_utf8_view;
        // Takes in times, durations, intervals, maps, unions, binary views and run-end columns,
        // among others.
        default:
            return c_display;
    }
}

}  // namespace

// Keeps pointers to the column and field, so both must outlive the reader. Nulls need checking
// only when there is a validity bitmap or the whole column is null.
JsonColumnReader::JsonColumnReader(const ArrowColumn& column, const ArrowField& field)
    : column_(&column), field_(&field), check_nulls_(column.validity != nullptr || column.all_null) {
    // Metadata goes first, since by_kind would show a UUID column as mere hexadecimal. Returning
    // early is fine because none of those converters uses child readers.
    convert_ = by_metadata(field);
    if (convert_) return;
    convert_ = by_kind(field);
    if (convert_ == c_list) {
        if (field.kind == ArrowKind::LargeList) {
            // The items of a large list are read through a copy of their field without metadata,
            // so by_kind alone picks their converter: UUID items come out as hexadecimal here, but
            // as UUIDs in a plain list. The reader owns the copy because the child keeps a pointer
            // to it.
            item_field_ = std::make_unique<ArrowField>(field.children[0]);
            item_field_->name = "item";
            item_field_->metadata.clear();
            children_.emplace_back(column.children[0], *item_field_);
        } else {
            children_.emplace_back(column.children[0], field.children[0]);
        }
    } else if (convert_ == c_struct) {
        children_.reserve(field.children.size());
        // Child readers stand in the same order as the fields; c_struct pairs names and values by
        // that index.
        for (size_t i = 0; i < field.children.size(); i++)
            children_.emplace_back(column.children[i], field.children[i]);
    }
}

namespace {

// The column's values appended to rows[0, n), with the conversion inlined into the loop.
template <JsonColumnReader::Convert convert>
void append_with(const JsonColumnReader& r, std::vector<json>* rows, int64_t n) {
    // Without nulls to look for, the loop drops the test from every row.
    if (!r.check_nulls_) {
        for (int64_t row = 0; row < n; row++) rows[row].push_back(convert(r, row));
        return;
    }
    for (int64_t row = 0; row < n; row++)
        rows[row].push_back(r.column_->is_valid(row) ? convert(r, row) : json(nullptr));
}

}  // namespace

// Adds exactly one value to each of the n rows, null or not, so calling it column after column
// keeps the rows aligned. `rows` must point to at least n vectors.
void JsonColumnReader::append_column(std::vector<json>* rows, int64_t n) const {
    // The kinds of most results get a loop of their own; the rest call through the pointer.
    if (convert_ == c_int64) return append_with<c_int64>(*this, rows, n);
    if (convert_ == c_int<int32_t>) return append_with<c_int<int32_t>>(*this, rows, n);
    if (convert_ == c_f64) return append_with<c_f64>(*this, rows, n);
    if (convert_ == c_bool) return append_with<c_bool>(*this, rows, n);
    if (convert_ == c_utf8<int32_t>) return append_with<c_utf8<int32_t>>(*this, rows, n);
    if (convert_ == c_utf8_view) return append_with<c_utf8_view>(*this, rows, n);
    if (convert_ == c_timestamp) return append_with<c_timestamp>(*this, rows, n);
    if (convert_ == c_decimal128) return append_with<c_decimal128>(*this, rows, n);
    for (int64_t row = 0; row < n; row++) rows[row].push_back(read(row));
}

// Builds a reader, with its children, for this one value; for many rows of a column a single
// JsonColumnReader saves that work.
json arrow_column_to_json(const ArrowColumn& column, const ArrowField& field, int64_t row) {
    return JsonColumnReader(column, field).read(row);
}

// Unlike the JSON route this ignores metadata, and a null comes back as the word "null".
std::string arrow_display_text(const ArrowColumn& column, const ArrowField& field, int64_t row) {
    std::string out;
    display(out, column, field, row);
    return out;
}

}  // namespace duckdb_ffi
