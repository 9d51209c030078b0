#pragma once
// Reading single values out of checked Arrow columns, and their text forms.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "duckdb-ffi/arrow_reader.hpp"

namespace duckdb_ffi {

// Integers of larger magnitude lose precision as JSON numbers read by JavaScript.
inline constexpr int64_t kJsonSafeInteger = int64_t{1} << 53;

using int128 = __int128;
using uint128 = unsigned __int128;

// Child index of a union type id, or -1.
int union_child(const ArrowField& field, int8_t type_id);
// The run end stored at index i of a run-ends child.
int64_t run_end_at(const ArrowColumn& ends, ArrowKind kind, int64_t i);
// The index in the values child of a run-end encoded column's row.
int64_t run_end_physical(const ArrowColumn& column, const ArrowField& field, int64_t row);

template <class T>
inline T load(const void* base, int64_t index) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + index * static_cast<int64_t>(sizeof(T)), sizeof(T));
    return v;
}

// The fixed-width slot of a row (offset applied).
template <class T>
inline T value_at(const ArrowColumn& c, int64_t row) {
    return load<T>(c.array->buffers[1], c.offset() + row);
}

inline bool bool_at(const ArrowColumn& c, int64_t row) {
    int64_t i = c.offset() + row;
    return (c.buffer<uint8_t>(1)[i >> 3] >> (i & 7)) & 1;
}

// Bytes of a variable-length, view or fixed-size binary/text slot.
std::string_view bytes_at(const ArrowColumn& c, const ArrowField& f, int64_t row);

// Any integer column as a signed 64-bit value (dictionary indices, run ends).
int64_t integer_at(const ArrowColumn& c, ArrowKind kind, int64_t row);

// Element range [begin, end) of a list-like slot in its child.
void list_range(const ArrowColumn& c, const ArrowField& f, int64_t row, int64_t& begin, int64_t& end);

double half_to_double(uint16_t h);
// The stored integer of a 32-, 64- or 128-bit decimal slot.
int128 decimal_at(const ArrowColumn& c, const ArrowField& f, int64_t row);

void append_hex(std::string& out, std::string_view bytes);
void append_uuid(std::string& out, std::string_view bytes);
void append_int128(std::string& out, int128 v);
void append_uint128(std::string& out, uint128 v);
// v / 10^scale with exactly `scale` digits after the point (scale <= 0: v followed by zeros).
void append_decimal128(std::string& out, int128 v, int32_t scale);
// How a 128-bit decimal goes into JSON: as an integer when it is whole and fits 64 bits, as
// a double when one holds it to 15 digits, otherwise as its text, left in `digits`.
struct DecimalJson {
    enum Form { Integer, Double, Text } form;
    int64_t integer;
    double real;
};
DecimalJson decimal128_json(int128 v, int32_t scale, std::string& digits);
// A 256-bit little-endian two's complement value (four 64-bit limbs), scaled.
void append_decimal256(std::string& out, const uint8_t* bytes, int32_t scale);
// YYYY-MM-DD; the engine's infinite dates as "infinity" / "-infinity".
void append_date(std::string& out, int64_t days);
// Inline, so that a constant divisor becomes a multiplication.
inline int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}
// Whole seconds since 1970 of a timestamp in unit 's', 'm', 'u' or 'n'; false for the
// engine's infinities.
inline bool timestamp_seconds(int64_t value, char unit, int64_t& seconds) {
    if (value == std::numeric_limits<int64_t>::max() || value == -std::numeric_limits<int64_t>::max()) return false;
    // Nanoseconds are first cut to microseconds (towards zero), then everything floors.
    switch (unit) {
        case 's':
            seconds = value;
            break;
        case 'm':
            seconds = floor_div(value, 1000);
            break;
        case 'u':
            seconds = floor_div(value, 1000000);
            break;
        default:
            seconds = floor_div(value / 1000, 1000000);
            break;
    }
    return true;
}
// YYYY-MM-DD HH:MM:SS from a value in unit 's', 'm', 'u' or 'n'; sub-seconds dropped.
void append_timestamp(std::string& out, int64_t value, char unit);
// HH:MM:SS[.fraction] of a time of day.
void append_time(std::string& out, int64_t value, char unit);
// "1 year 2 months 3 days 04:05:06.5"; the time part is omitted when zero unless all is.
void append_interval(std::string& out, int64_t months, int64_t days, int64_t nanos);
void append_double(std::string& out, double v);

}  // namespace duckdb_ffi
