/*
 * Turns the raw buffers of a bound Arrow column into single values and appends their text forms to
 * a caller's string. The readers take a row relative to the column, add the array's offset
 * themselves and never look at validity, so nulls have to be ruled out first. Decimal output
 * funnels through uint128_digits and append_scaled, which place sign, zeros and point. Timestamps
 * split into days for append_date and a clock part, while intervals reuse append_time for their
 * nanoseconds. Nothing is kept between calls, and the append functions add to whatever the string
 * already holds.
 */
#include "duckdb-ffi/arrow_values.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace duckdb_ffi {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The sign counts towards the width and would land behind the zeros, so callers strip it when
// padding matters (append_date) or pass width 1, where no zero is ever added.
void append_padded(std::string& out, int64_t v, int width) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    for (int n = static_cast<int>(end - buf); n < width; n++) out.push_back('0');
    out.append(buf, end);
}

// Holds only for 0 to 99: a larger value would give a character past '9', which is why append_time
// switches to append_padded from 100 hours on.
void append_two(std::string& out, int64_t v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// Fractional digits of a count of 10^-digits seconds, trailing zeros dropped; nothing when 0.
void append_fraction(std::string& out, int64_t fraction, int digits) {
    if (fraction == 0 || digits == 0) return;
    char buf[12];
    // Digits are filled from the right so that leading zeros survive: 50 with 3 digits becomes
    // "050" and is written as ".05". The fraction must be below 10^digits, and digits at most 12
    // to fit the buffer.
    for (int i = digits - 1; i >= 0; i--) {
        buf[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    int n = digits;
    while (n > 0 && buf[n - 1] == '0') n--;
    out.push_back('.');
    out.append(buf, static_cast<size_t>(n));
}

void append_clock(std::string& out, int64_t seconds_of_day) {
    append_two(out, seconds_of_day / 3600);
    out.push_back(':');
    append_two(out, seconds_of_day / 60 % 60);
    out.push_back(':');
    append_two(out, seconds_of_day % 60);
}

// Must agree with unit_digits: the divisor is 10 to the power of the digit count, or append_time
// would misplace its fraction. Any unit other than 's', 'm' or 'u' counts as nanoseconds in both.
int64_t units_per_second(char unit) {
    switch (unit) {
        case 's':
            return 1;
        case 'm':
            return 1000;
        case 'u':
            return 1000000;
        default:
            return 1000000000;
    }
}

int unit_digits(char unit) {
    switch (unit) {
        case 's':
            return 0;
        case 'm':
            return 3;
        case 'u':
            return 6;
        default:
            return 9;
    }
}

// Decimal digits of a magnitude; `out` gets them most significant first.
std::string uint128_digits(uint128 v) {
    // The largest value, 2^128 - 1, has 39 digits. The loop body runs before its test, so zero
    // gives "0" and not an empty string.
    char buf[40];
    int i = sizeof buf;
    do {
        buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(buf + i, buf + sizeof buf);
}

void append_scaled(std::string& out, bool negative, std::string digits, int32_t scale) {
    // Keeps a zero from being written with a minus sign.
    if (digits == "0") negative = false;
    if (negative) out.push_back('-');
    if (scale <= 0) {
        out += digits;
        // A negative scale multiplies: "5" with scale -2 gives "500", while zero stays a single
        // "0". Widening before the negation keeps the smallest int32_t from overflowing.
        if (digits != "0") out.append(static_cast<size_t>(-static_cast<int64_t>(scale)), '0');
        return;
    }
    size_t s = static_cast<size_t>(scale);
    // Pads so that at least one digit stands before the point: "5" with scale 2 becomes "005" and
    // is written as "0.05".
    if (digits.size() <= s) digits.insert(0, s + 1 - digits.size(), '0');
    out.append(digits, 0, digits.size() - s);
    out.push_back('.');
    out.append(digits, digits.size() - s, s);
}

}  // namespace

// The result points into the column's buffers, so it is valid only while the owning batch lives.
// Kinds without byte slots give an empty view.
std::string_view bytes_at(const ArrowColumn& c, const ArrowField& f, int64_t row) {
    int64_t i = c.offset() + row;
    switch (f.kind) {
        case ArrowKind::Utf8:
        case ArrowKind::Binary: {
            const auto* off = c.buffer<int32_t>(1);
            return {c.buffer<char>(2) + off[i], static_cast<size_t>(off[i + 1] - off[i])};
        }
        case ArrowKind::LargeUtf8:
        case ArrowKind::LargeBinary: {
            const auto* off = c.buffer<int64_t>(1);
            return {c.buffer<char>(2) + off[i], static_cast<size_t>(off[i + 1] - off[i])};
        }
        case ArrowKind::Utf8View:
        case ArrowKind::BinaryView: {
            // Each view slot takes 16 bytes, starting with the length. Up to 12 bytes sit in the
            // slot itself from byte 4. Longer values keep a buffer index at byte 8 and an offset
            // at byte 12, and index 0 means the array's buffer 2, the first after validity and
            // views.
            const auto* view = c.buffer<char>(1) + i * 16;
            int32_t len;
            std::memcpy(&len, view, 4);
            if (len <= 12) return {view + 4, static_cast<size_t>(len)};
            int32_t index, offset;
            std::memcpy(&index, view + 8, 4);
            std::memcpy(&offset, view + 12, 4);
            return {c.buffer<char>(2 + index) + offset, static_cast<size_t>(len)};
        }
        case ArrowKind::FixedBinary: {
            size_t n = static_cast<size_t>(f.fixed_size);
            if (n == 0) return {};
            return {c.buffer<char>(1) + static_cast<size_t>(i) * n, n};
        }
        default:
            return {};
    }
}

int64_t integer_at(const ArrowColumn& c, ArrowKind kind, int64_t row) {
    switch (kind) {
        case ArrowKind::Int8:
            return value_at<int8_t>(c, row);
        case ArrowKind::Int16:
            return value_at<int16_t>(c, row);
        case ArrowKind::Int32:
            return value_at<int32_t>(c, row);
        case ArrowKind::Int64:
            return value_at<int64_t>(c, row);
        case ArrowKind::UInt8:
            return value_at<uint8_t>(c, row);
        case ArrowKind::UInt16:
            return value_at<uint16_t>(c, row);
        case ArrowKind::UInt32:
            return value_at<uint32_t>(c, row);
        case ArrowKind::UInt64: {
            uint64_t v = value_at<uint64_t>(c, row);
            // A value beyond the signed range gives -1, as a non-integer kind does. A signed
            // column can also store -1 itself, so the result alone does not tell these cases
            // apart.
            return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1 : static_cast<int64_t>(v);
        }
        default:
            return -1;
    }
}

// The range counts rows of the child before the child's own offset, which value_at and the other
// readers add when they are called with the child.
void list_range(const ArrowColumn& c, const ArrowField& f, int64_t row, int64_t& begin, int64_t& end) {
    int64_t i = c.offset() + row;
    switch (f.kind) {
        case ArrowKind::List:
        case ArrowKind::Map:
            begin = c.buffer<int32_t>(1)[i];
            end = c.buffer<int32_t>(1)[i + 1];
            return;
        case ArrowKind::LargeList:
            begin = c.buffer<int64_t>(1)[i];
            end = c.buffer<int64_t>(1)[i + 1];
            return;
        case ArrowKind::ListView:
            // List views store a start and a size per slot instead of shared boundaries, so slot i
            // + 1 says nothing about where slot i ends.
            begin = c.buffer<int32_t>(1)[i];
            end = begin + c.buffer<int32_t>(2)[i];
            return;
        case ArrowKind::LargeListView:
            begin = c.buffer<int64_t>(1)[i];
            end = begin + c.buffer<int64_t>(2)[i];
            return;
        case ArrowKind::FixedList:
            // There are no offsets to read, so position follows from the slot: with fixed_size 3,
            // offset 1 and row 2, i is 3 and the range is [9, 12).
            begin = i * f.fixed_size;
            end = begin + f.fixed_size;
            return;
        default:
            begin = end = 0;
    }
}

double half_to_double(uint16_t h) {
    int sign = (h >> 15) & 1;
    int exponent = (h >> 10) & 0x1f;
    int mantissa = h & 0x3ff;
    double v;
    if (exponent == 0) {
        // Subnormals and zero have no implied leading bit. Normal values below add it as 1024:
        // 0x3c00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.
        v = std::ldexp(static_cast<double>(mantissa), -24);
    } else if (exponent == 31) {
        v = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    } else {
        v = std::ldexp(static_cast<double>(mantissa + 1024), exponent - 25);
    }
    // Negating at the end also keeps the sign of zero and of infinity.
    return sign ? -v : v;
}

int128 decimal_at(const ArrowColumn& c, const ArrowField& f, int64_t row) {
    switch (f.decimal_bits) {
        case 32:
            return value_at<int32_t>(c, row);
        case 64:
            return value_at<int64_t>(c, row);
        default: {
            // Slots are 16 bytes wide here, low half first. Wider decimals do not fit the return
            // type and go through append_decimal256 instead.
            const auto* p = c.buffer<uint8_t>(1) + (c.offset() + row) * 16;
            uint64_t lo, hi;
            std::memcpy(&lo, p, 8);
            std::memcpy(&hi, p + 8, 8);
            return static_cast<int128>((static_cast<uint128>(hi) << 64) | lo);
        }
    }
}

void append_hex(std::string& out, std::string_view bytes) {
    size_t at = out.size();
    out.resize(at + bytes.size() * 2);
    // Iterating as unsigned char matters: a negative char would shift to a negative index into
    // kHex.
    for (unsigned char b : bytes) {
        out[at++] = kHex[b >> 4];
        out[at++] = kHex[b & 15];
    }
}

// Reads exactly 16 bytes whatever the view's length, so the caller must pass at least that many.
// The dashes give groups of 8, 4, 4, 4 and 12 digits.
void append_uuid(std::string& out, std::string_view bytes) {
    for (size_t i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        auto b = static_cast<unsigned char>(bytes[i]);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
}

void append_uint128(std::string& out, uint128 v) {
    out += uint128_digits(v);
}

void append_int128(std::string& out, int128 v) {
    if (v < 0) {
        out.push_back('-');
        // Converting before negating makes the smallest int128 work, since its magnitude 2^127
        // exists only in the unsigned type.
        out += uint128_digits(-static_cast<uint128>(v));
    } else {
        out += uint128_digits(static_cast<uint128>(v));
    }
}

void append_decimal128(std::string& out, int128 v, int32_t scale) {
    uint128 magnitude = v < 0 ? -static_cast<uint128>(v) : static_cast<uint128>(v);
    append_scaled(out, v < 0, uint128_digits(magnitude), scale);
}

namespace {
// Ends at 10^22, the largest power of ten a double holds exactly. The table's length and the scale
// test in decimal128_json have to stay in step.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
}  // namespace

// `digits` carries the result only for the Text form; after a Double it may still hold the text
// that was parsed. For example, 12 with scale -3 gives the integer 12000, and 12345 with scale 2
// gives the double 123.45.
DecimalJson decimal128_json(int128 v, int32_t scale, std::string& digits) {
    digits.clear();
    if (scale <= 0) {
        int128 p = v;
        bool fits = true;
        constexpr int128 kMax = std::numeric_limits<int64_t>::max();
        for (int32_t k = 0; k < -scale && fits && p != 0; k++) {
            if (p > kMax / 10 || p < -kMax / 10) fits = false;
            p *= 10;
        }
        if (fits && p >= std::numeric_limits<int64_t>::min() && p <= kMax)
            return {DecimalJson::Integer, static_cast<int64_t>(p), 0};
    } else {
        // Exact operands give a correctly rounded quotient; beyond 2^53 (or 10^22) the
        // decimal text is parsed instead, so the number is the nearest double all the same.
        constexpr int128 kExact = int128{1} << 53;
        if (v >= -kExact && v <= kExact && scale <= 22) {
            double d = static_cast<double>(v) / kPowersOfTen[scale];
            if (std::fabs(d) < 1e15) return {DecimalJson::Double, 0, d};
        } else {
            append_decimal128(digits, v, scale);
            double d = std::strtod(digits.c_str(), nullptr);
            if (std::isfinite(d) && std::fabs(d) < 1e15) return {DecimalJson::Double, 0, d};
            // Returns at once because `digits` is already filled; going on to the append below
            // would write the number twice.
            return {DecimalJson::Text, 0, 0};
        }
    }
    append_decimal128(digits, v, scale);
    return {DecimalJson::Text, 0, 0};
}

void append_decimal256(std::string& out, const uint8_t* bytes, int32_t scale) {
    uint64_t limbs[4];
    std::memcpy(limbs, bytes, sizeof limbs);
    bool negative = (limbs[3] >> 63) != 0;
    if (negative) {  // two's complement negation
        bool carry = true;
        for (auto& limb : limbs) {
            limb = ~limb;
            // The added one moves on to the next limb only while a limb wraps to zero. For -1
            // every inverted limb is 0, the first becomes 1 and the carry stops there.
            if (carry) carry = ++limb == 0;
        }
    }
    // Repeated division by 10^19, most significant limb first.
    constexpr uint64_t kChunk = 10000000000000000000ull;
    std::string digits;
    while (limbs[0] | limbs[1] | limbs[2] | limbs[3]) {
        uint128 rem = 0;
        for (int i = 3; i >= 0; i--) {
            // The remainder stays below 10^19, hence below 2^64, so the shift loses nothing and
            // each quotient fits one limb.
            uint128 cur = (rem << 64) | limbs[i];
            limbs[i] = static_cast<uint64_t>(cur / kChunk);
            rem = cur % kChunk;
        }
        std::string part = uint128_digits(rem);
        bool more = limbs[0] | limbs[1] | limbs[2] | limbs[3];
        // Every chunk but the leading one needs its full 19 digits: 10^19 + 5 leaves remainder 5,
        // padded to 19 digits, and then a leading "1".
        if (more) part.insert(0, 19 - part.size(), '0');
        digits.insert(0, part);
    }
    if (digits.empty()) digits = "0";
    append_scaled(out, negative, std::move(digits), scale);
}

void append_date(std::string& out, int64_t days) {
    if (days == std::numeric_limits<int32_t>::max()) {
        out += "infinity";
        return;
    }
    if (days == -std::numeric_limits<int32_t>::max()) {
        out += "-infinity";
        return;
    }
    // Civil from days: 400-year eras of 146097 days, years starting on 1 March.
    int64_t z = days + 719468;
    // Truncating division would put days before the first era into era 0; the shift by 146096
    // makes it round down, so doe stays within 0 to 146096.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March, which puts the leap day at the end of the year. Day 0 gives
    // year 1969, doy 306 and mp 10, so d is 1 and m is 1.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year that began before, so the calendar year
    // is one higher: 1969 becomes 1970 for day 0.
    if (m <= 2) y++;
    if (y < 0) {
        out.push_back('-');
        append_padded(out, -y, 4);
    } else {
        append_padded(out, y, 4);
    }
    out.push_back('-');
    append_two(out, m);
    out.push_back('-');
    append_two(out, d);
}

void append_timestamp(std::string& out, int64_t value, char unit) {
    int64_t seconds;
    if (!timestamp_seconds(value, unit, seconds)) {
        out += value > 0 ? "infinity" : "-infinity";
        return;
    }
    // Rounding down keeps the clock part non-negative before 1970: second -1 gives day -1 and
    // 86399 seconds, written as 1969-12-31 23:59:59.
    int64_t days = floor_div(seconds, 86400);
    append_date(out, days);
    out.push_back(' ');
    append_clock(out, seconds - days * 86400);
}

void append_time(std::string& out, int64_t value, char unit) {
    int64_t per_second = units_per_second(unit);
    if (value < 0) {
        out.push_back('-');
        // The smallest int64_t has no positive counterpart, so it is taken as the largest value,
        // one unit short.
        value = value == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -value;
    }
    int64_t seconds = value / per_second;
    // Hours do not wrap at 24, because append_interval passes whole durations. As an example,
    // 3723500 in unit 'm' gives 01:02:03.5.
    int64_t hours = seconds / 3600;
    if (hours < 100) {
        append_two(out, hours);
    } else {
        append_padded(out, hours, 2);
    }
    out.push_back(':');
    append_two(out, seconds / 60 % 60);
    out.push_back(':');
    append_two(out, seconds % 60);
    append_fraction(out, value % per_second, unit_digits(unit));
}

void append_interval(std::string& out, int64_t months, int64_t days, int64_t nanos) {
    bool any = false;
    auto part = [&](int64_t n, const char* one, const char* many) {
        if (n == 0) return;
        if (any) out.push_back(' ');
        append_padded(out, n, 1);
        out.push_back(' ');
        out += (n == 1 || n == -1) ? one : many;
        any = true;
    };
    // Division and remainder both truncate towards zero, so the two parts share a sign: -14 months
    // gives "-1 year -2 months".
    part(months / 12, "year", "years");
    part(months % 12, "month", "months");
    part(days, "day", "days");
    // An interval with no non-zero part still gets "00:00:00", so the text is never empty.
    if (nanos != 0 || !any) {
        if (any) out.push_back(' ');
        append_time(out, nanos, 'n');
    }
}

void append_double(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // at most 24 characters, so its error code can be ignored.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

}  // namespace duckdb_ffi
