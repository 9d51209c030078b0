#include "duckdb-ffi/json_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/string_escape.hpp"
#include "common/utf8.hpp"
#include "duckdb-ffi/arrow_values.hpp"

namespace duckdb_ffi {
namespace {

constexpr int64_t kSafeInteger = int64_t{1} << 53;

void dump(std::string& out, const nlohmann::json& value) {
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
void append_integer(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The JSON library's own shortest form, so that the text matches its serialisation.
void append_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// Decimals of at most four places and magnitude 2^27: for every one of them the JSON library
// writes the double v / 10^scale as the decimal's own digits, trailing zeros dropped but one
// kept after the point (checked over the whole range), so they are written without the double.
constexpr int32_t kShortScale = 4;
constexpr int32_t kShortLimit = int32_t{1} << 27;

void append_short_decimal(std::string& out, int32_t v, int32_t scale) {
    if (v < 0) out.push_back('-');
    uint32_t m = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    char digits[16];
    auto r = std::to_chars(digits, digits + sizeof digits, m);
    auto n = static_cast<int32_t>(r.ptr - digits);
    if (n <= scale) {  // 0.0ddd: pad to one integer digit
        std::memmove(digits + (scale + 1 - n), digits, static_cast<size_t>(n));
        std::memset(digits, '0', static_cast<size_t>(scale + 1 - n));
        n = scale + 1;
    }
    int32_t point = n - scale;
    int32_t end = n;
    while (end > point + 1 && digits[end - 1] == '0') end--;
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<size_t>(end - point));
}

// One column's writer, chosen once per batch; the values that JsonColumnReader builds
// through a helper (lists, structs, decimals, ...) are serialised from it.
class ColumnWriter {
   public:
    ColumnWriter(const ArrowColumn& column, const ArrowField& field)
        : column_(column), reader_(column, field), kind_(pick(field)) {}

    void write(std::string& out, int64_t row) const {
        if (reader_.check_nulls_ && !column_.is_valid(row)) {
            out += "null";
            return;
        }
        switch (kind_) {
            case Kind::Bool:
                out += bool_at(column_, row) ? "true" : "false";
                return;
            case Kind::Bool8:
                out += value_at<int8_t>(column_, row) != 0 ? "true" : "false";
                return;
            case Kind::Timestamp:
                append_timestamp_text(out, value_at<int64_t>(column_, row));
                return;
            case Kind::Int8:
                append_integer(out, value_at<int8_t>(column_, row));
                return;
            case Kind::Int16:
                append_integer(out, value_at<int16_t>(column_, row));
                return;
            case Kind::Int32:
                append_integer(out, value_at<int32_t>(column_, row));
                return;
            case Kind::UInt8:
                append_integer(out, value_at<uint8_t>(column_, row));
                return;
            case Kind::UInt16:
                append_integer(out, value_at<uint16_t>(column_, row));
                return;
            case Kind::UInt32:
                append_integer(out, value_at<uint32_t>(column_, row));
                return;
            case Kind::Decimal128: {
                int128 v = decimal_at(column_, *reader_.field_, row);
                int32_t scale = reader_.field_->scale;
                if (scale >= 1 && scale <= kShortScale && v >= -kShortLimit && v <= kShortLimit) {
                    append_short_decimal(out, static_cast<int32_t>(v), scale);
                    return;
                }
                auto number = decimal128_json(v, scale, digits_);
                switch (number.form) {
                    case DecimalJson::Integer:
                        append_integer(out, number.integer);
                        return;
                    case DecimalJson::Double:
                        append_number(out, number.real);
                        return;
                    case DecimalJson::Text:
                        out.push_back('"');
                        out += digits_;
                        out.push_back('"');
                        return;
                }
                return;
            }
            case Kind::Date32:
                out.push_back('"');
                append_date(out, value_at<int32_t>(column_, row));
                out.push_back('"');
                return;
            case Kind::Date64:
                out.push_back('"');
                append_date(out, value_at<int64_t>(column_, row) / 86400000);
                out.push_back('"');
                return;
            case Kind::Int64: {
                int64_t v = value_at<int64_t>(column_, row);
                if (v >= -kSafeInteger && v <= kSafeInteger) {
                    append_integer(out, v);
                } else {
                    out.push_back('"');
                    append_integer(out, v);
                    out.push_back('"');
                }
                return;
            }
            case Kind::Float64:
                append_number(out, value_at<double>(column_, row));
                return;
            case Kind::Utf8: {
                int64_t i = column_.offset() + row;
                const auto* off = column_.buffer<int32_t>(1);
                append_json_string(
                    out, std::string_view(column_.buffer<char>(2) + off[i], static_cast<size_t>(off[i + 1] - off[i])));
                return;
            }
            case Kind::Utf8View:
                append_json_string(out, bytes_at(column_, *reader_.field_, row));
                return;
            case Kind::Other: {
                // Scalars are written here; only nested values go through the serialiser.
                nlohmann::json v = reader_.convert_(reader_, row);
                switch (v.type()) {
                    case nlohmann::json::value_t::string:
                        append_json_string(out, v.get_ref<const std::string&>());
                        return;
                    case nlohmann::json::value_t::number_float:
                        append_number(out, v.get<double>());
                        return;
                    case nlohmann::json::value_t::number_integer:
                        append_integer(out, v.get<int64_t>());
                        return;
                    case nlohmann::json::value_t::number_unsigned:
                        append_integer(out, v.get<uint64_t>());
                        return;
                    case nlohmann::json::value_t::boolean:
                        out += v.get<bool>() ? "true" : "false";
                        return;
                    case nlohmann::json::value_t::null:
                        out += "null";
                        return;
                    default:
                        dump(out, v);
                        return;
                }
            }
        }
    }

   private:
    // The text of c_timestamp: "YYYY-MM-DD HH:MM:SS" and a "Z" with a zone; no character
    // in it needs escaping.
    void append_timestamp_text(std::string& out, int64_t value) const {
        const ArrowField& f = *reader_.field_;
        out.push_back('"');
        int64_t seconds;
        if (!timestamp_seconds(value, f.unit, seconds)) {
            append_timestamp(out, value, f.unit);
        } else {
            int64_t days = floor_div(seconds, 86400);
            if (day_ != days || day_text_.empty()) {
                day_ = days;
                day_text_.clear();
                append_date(day_text_, days);
            }
            int64_t s = seconds - days * 86400;
            char clock[10] = {' ', static_cast<char>('0' + s / 36000),   static_cast<char>('0' + s / 3600 % 10),
                              ':', static_cast<char>('0' + s / 600 % 6), static_cast<char>('0' + s / 60 % 10),
                              ':', static_cast<char>('0' + s % 60 / 10), static_cast<char>('0' + s % 10),
                              'Z'};
            out.append(day_text_).append(clock, f.has_timezone ? 10 : 9);
        }
        out.push_back('"');
    }

    enum class Kind {
        Bool,
        Bool8,
        Int8,
        Int16,
        Int32,
        Int64,
        UInt8,
        UInt16,
        UInt32,
        Float64,
        Decimal128,
        Date32,
        Date64,
        Utf8,
        Utf8View,
        Timestamp,
        Other
    };

    // The kinds that JsonColumnReader reads plainly (not through metadata).
    static Kind pick(const ArrowField& f) {
        if (f.dictionary) return Kind::Other;
        if (f.kind == ArrowKind::Int8) {
            const auto* ext = f.metadata_value("ARROW:extension:name");
            return ext && *ext == "arrow.bool8" ? Kind::Bool8 : Kind::Int8;
        }
        if (f.metadata_value("duckdb_type") && (f.kind == ArrowKind::FixedBinary || f.kind == ArrowKind::LargeBinary))
            return Kind::Other;
        switch (f.kind) {
            case ArrowKind::Timestamp:
                return Kind::Timestamp;
            case ArrowKind::Bool:
                return Kind::Bool;
            case ArrowKind::Int16:
                return Kind::Int16;
            case ArrowKind::Int32:
                return Kind::Int32;
            case ArrowKind::UInt8:
                return Kind::UInt8;
            case ArrowKind::UInt16:
                return Kind::UInt16;
            case ArrowKind::UInt32:
                return Kind::UInt32;
            case ArrowKind::Decimal:
                return f.decimal_bits == 128 ? Kind::Decimal128 : Kind::Other;
            case ArrowKind::Date32:
                return Kind::Date32;
            case ArrowKind::Date64:
                return Kind::Date64;
            case ArrowKind::Int64:
                return Kind::Int64;
            case ArrowKind::Float64:
                return Kind::Float64;
            case ArrowKind::Utf8:
                return Kind::Utf8;
            case ArrowKind::Utf8View:
                return Kind::Utf8View;
            default:
                return Kind::Other;
        }
    }

    const ArrowColumn& column_;
    JsonColumnReader reader_;
    Kind kind_;
    mutable int64_t day_ = 0;
    mutable std::string day_text_;
    mutable std::string digits_;  // a decimal's text, when it is written as one
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    // Only text that is not valid UTF-8 needs the library's own replacement rules; the scan
    // for a first non-ASCII byte keeps the check off plain ASCII.
    auto high = std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (high != text.end() && !qm::utf8::is_valid(text.substr(high - text.begin()))) {
        dump(out, nlohmann::json(std::string(text)));
        return;
    }
    qm::string_escape::append_quoted(out, text, qm::string_escape::json);
}

void append_json_rows(std::string& out, const RecordBatch& batch, bool& first_row) {
    std::vector<ColumnWriter> writers;
    writers.reserve(batch.num_columns());
    for (size_t c = 0; c < batch.num_columns(); c++) writers.emplace_back(batch.column(c), batch.field(c));
    // About a dozen bytes a value: one growth step at most for most results.
    out.reserve(out.size() + static_cast<size_t>(batch.num_rows()) * (batch.num_columns() * 12 + 3));
    for (int64_t row = 0; row < batch.num_rows(); row++) {
        if (!first_row) out.push_back(',');
        first_row = false;
        out.push_back('[');
        for (size_t c = 0; c < writers.size(); c++) {
            if (c) out.push_back(',');
            writers[c].write(out, row);
        }
        out.push_back(']');
    }
}

}  // namespace duckdb_ffi
