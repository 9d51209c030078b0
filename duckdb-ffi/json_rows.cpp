#include "duckdb-ffi/json_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/string_escape.hpp"
#include "common/utf8.hpp"
#include "duckdb-ffi/arrow_values.hpp"

namespace duckdb_ffi {
namespace {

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

// One column's writer, chosen once per batch. Lists and structs are written through writers
// of their children; what JsonColumnReader builds through a helper (maps, unions, wide
// integers, ...) is serialised from its value.
class ColumnWriter {
   public:
    ColumnWriter(const ArrowColumn& column, const ArrowField& field)
        : column_(column), reader_(column, field), kind_(field.kind), direct_(writes_directly(field)) {
        if (!direct_) return;
        // The reader has already resolved the children's fields (a large list's items take
        // a bare field), so the children are written from its own.
        if (kind_ == ArrowKind::List || kind_ == ArrowKind::LargeList) {
            const auto& item = reader_.children_[0];
            children_.emplace_back(*item.column_, *item.field_);
        } else if (kind_ == ArrowKind::Struct) {
            children_.reserve(reader_.children_.size());
            for (const auto& child : reader_.children_) children_.emplace_back(*child.column_, *child.field_);
            member_order(field);
        }
    }

    void write(std::string& out, int64_t row) const {
        if (reader_.check_nulls_ && !column_.is_valid(row)) {
            out += "null";
            return;
        }
        if (!direct_) return write_value(out, row);
        switch (kind_) {
            case ArrowKind::Bool:
                out += bool_at(column_, row) ? "true" : "false";
                return;
            case ArrowKind::Timestamp:
                append_timestamp_text(out, value_at<int64_t>(column_, row));
                return;
            case ArrowKind::Int8:
                append_integer(out, value_at<int8_t>(column_, row));
                return;
            case ArrowKind::Int16:
                append_integer(out, value_at<int16_t>(column_, row));
                return;
            case ArrowKind::Int32:
                append_integer(out, value_at<int32_t>(column_, row));
                return;
            case ArrowKind::UInt8:
                append_integer(out, value_at<uint8_t>(column_, row));
                return;
            case ArrowKind::UInt16:
                append_integer(out, value_at<uint16_t>(column_, row));
                return;
            case ArrowKind::UInt32:
                append_integer(out, value_at<uint32_t>(column_, row));
                return;
            case ArrowKind::Decimal:
                return append_decimal(out, decimal_at(column_, *reader_.field_, row));
            case ArrowKind::Date32:
                out.push_back('"');
                append_date(out, value_at<int32_t>(column_, row));
                out.push_back('"');
                return;
            case ArrowKind::Date64:
                out.push_back('"');
                append_date(out, value_at<int64_t>(column_, row) / 86400000);
                out.push_back('"');
                return;
            case ArrowKind::Int64: {
                int64_t v = value_at<int64_t>(column_, row);
                if (v >= -kJsonSafeInteger && v <= kJsonSafeInteger) {
                    append_integer(out, v);
                } else {
                    out.push_back('"');
                    append_integer(out, v);
                    out.push_back('"');
                }
                return;
            }
            case ArrowKind::Float64:
                append_number(out, value_at<double>(column_, row));
                return;
            case ArrowKind::Utf8: {
                int64_t i = column_.offset() + row;
                const auto* off = column_.buffer<int32_t>(1);
                append_json_string(
                    out, std::string_view(column_.buffer<char>(2) + off[i], static_cast<size_t>(off[i + 1] - off[i])));
                return;
            }
            case ArrowKind::Utf8View:
                append_json_string(out, bytes_at(column_, *reader_.field_, row));
                return;
            case ArrowKind::List:
            case ArrowKind::LargeList: {
                int64_t begin, end;
                list_range(column_, *reader_.field_, row, begin, end);
                out.push_back('[');
                for (int64_t j = begin; j < end; j++) {
                    if (j != begin) out.push_back(',');
                    children_[0].write(out, j);
                }
                out.push_back(']');
                return;
            }
            case ArrowKind::Struct: {
                int64_t at = column_.offset() + row;
                out.push_back('{');
                for (size_t k = 0; k < order_.size(); k++) {
                    if (k) out.push_back(',');
                    out += keys_[k];
                    out.push_back(':');
                    children_[order_[k]].write(out, at);
                }
                out.push_back('}');
                return;
            }
            default:
                return write_value(out, row);
        }
    }

   private:
    // The kinds written here rather than from the reader's value: those that JsonColumnReader
    // reads by their Arrow type alone (not through metadata or a dictionary).
    static bool writes_directly(const ArrowField& f) {
        if (f.dictionary) return false;
        if (f.kind == ArrowKind::Int8) {
            const auto* ext = f.metadata_value("ARROW:extension:name");
            return !(ext && *ext == "arrow.bool8");
        }
        if (f.metadata_value("duckdb_type") && (f.kind == ArrowKind::FixedBinary || f.kind == ArrowKind::LargeBinary))
            return false;
        switch (f.kind) {
            case ArrowKind::Timestamp:
            case ArrowKind::Bool:
            case ArrowKind::Int16:
            case ArrowKind::Int32:
            case ArrowKind::Int64:
            case ArrowKind::UInt8:
            case ArrowKind::UInt16:
            case ArrowKind::UInt32:
            case ArrowKind::Float64:
            case ArrowKind::Date32:
            case ArrowKind::Date64:
            case ArrowKind::Utf8:
            case ArrowKind::Utf8View:
            case ArrowKind::List:
            case ArrowKind::LargeList:
            case ArrowKind::Struct:
                return true;
            case ArrowKind::Decimal:
                return f.decimal_bits == 128;
            default:
                return false;
        }
    }

    // A struct is a JSON object of the library: members ordered by name, a repeated name
    // holding the last member's value.
    void member_order(const ArrowField& field) {
        std::map<std::string, size_t> by_name;
        for (size_t i = 0; i < field.children.size(); i++) by_name[field.children[i].name] = i;
        for (const auto& [name, index] : by_name) {
            order_.push_back(index);
            keys_.emplace_back();
            append_json_string(keys_.back(), name);
        }
    }

    void append_decimal(std::string& out, int128 v) const {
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
    }

    // The reader's value; scalars are written here, only what remains nested (none of the
    // kinds the reader builds today) goes through the serialiser.
    void write_value(std::string& out, int64_t row) const {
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

    const ArrowColumn& column_;
    JsonColumnReader reader_;
    ArrowKind kind_;
    bool direct_;
    std::vector<ColumnWriter> children_;  // list items, or struct members in field order
    std::vector<size_t> order_;           // struct members in the object's key order
    std::vector<std::string> keys_;       // their keys as JSON strings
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
