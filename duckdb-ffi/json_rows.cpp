#include "duckdb-ffi/json_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <utility>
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

// Room for any one integer, number or timestamp text below.
constexpr size_t kScalarRoom = 64;

template <class T>
void put_integer(TextBuffer& out, T v) {
    out.advance_to(std::to_chars(out.tail(), out.tail() + kScalarRoom, v).ptr);
}

template <class T>
void append_integer(TextBuffer& out, T v) {
    out.reserve(kScalarRoom);
    put_integer(out, v);
}

// The JSON library's own shortest form, so that the text matches its serialisation.
void append_number(TextBuffer& out, double v) {
    out.reserve(kScalarRoom);
    if (!std::isfinite(v)) return out.put("null", 4);
    out.advance_to(nlohmann::detail::to_chars(out.tail(), out.tail() + kScalarRoom, v));
}

// Bytes that a JSON string cannot hold as they are ('"', '\\', control characters), and
// bytes of non-ASCII text, whose UTF-8 is checked: both leave the plain copy.
bool plain_json_text(std::string_view text) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
        // A byte below 0x20, or equal to '"' or '\\', or with its high bit set.
        uint64_t special = ((w - ones * 0x20) | (quote - ones) | (slash - ones) | w) & highs;
        if (special) return false;
    }
    for (; i < text.size(); i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
    }
    return true;
}

// Decimals of at most four places and magnitude 2^27: for every one of them the JSON library
// writes the double v / 10^scale as the decimal's own digits, trailing zeros dropped but one
// kept after the point (checked over the whole range), so they are written without the double.
constexpr int32_t kShortScale = 4;
constexpr int32_t kShortLimit = int32_t{1} << 27;

void put_short_decimal(TextBuffer& out, int32_t v, int32_t scale) {
    if (v < 0) out.put('-');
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
    out.put(digits, static_cast<size_t>(point));
    out.put('.');
    out.put(digits + point, static_cast<size_t>(end - point));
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

    void write(TextBuffer& out, int64_t row) const {
        if (reader_.check_nulls_ && !column_.is_valid(row)) return out.append("null");
        if (!direct_) return write_value(out, row);
        switch (kind_) {
            case ArrowKind::Bool:
                return bool_at(column_, row) ? out.append("true") : out.append("false");
            case ArrowKind::Timestamp:
                return append_timestamp_text(out, value_at<int64_t>(column_, row));
            case ArrowKind::Int8:
                return append_integer(out, value_at<int8_t>(column_, row));
            case ArrowKind::Int16:
                return append_integer(out, value_at<int16_t>(column_, row));
            case ArrowKind::Int32:
                return append_integer(out, value_at<int32_t>(column_, row));
            case ArrowKind::UInt8:
                return append_integer(out, value_at<uint8_t>(column_, row));
            case ArrowKind::UInt16:
                return append_integer(out, value_at<uint16_t>(column_, row));
            case ArrowKind::UInt32:
                return append_integer(out, value_at<uint32_t>(column_, row));
            case ArrowKind::Decimal:
                return append_decimal(out, decimal_at(column_, *reader_.field_, row));
            case ArrowKind::Date32:
                return append_date_text(out, value_at<int32_t>(column_, row));
            case ArrowKind::Date64:
                return append_date_text(out, value_at<int64_t>(column_, row) / 86400000);
            case ArrowKind::Int64: {
                int64_t v = value_at<int64_t>(column_, row);
                out.reserve(kScalarRoom);
                if (v >= -kJsonSafeInteger && v <= kJsonSafeInteger) return put_integer(out, v);
                out.put('"');
                put_integer(out, v);
                return out.put('"');
            }
            case ArrowKind::Float64:
                return append_number(out, value_at<double>(column_, row));
            case ArrowKind::Utf8: {
                int64_t i = column_.offset() + row;
                const auto* off = column_.buffer<int32_t>(1);
                return append_string(
                    out, std::string_view(column_.buffer<char>(2) + off[i], static_cast<size_t>(off[i + 1] - off[i])));
            }
            case ArrowKind::Utf8View:
                return append_string(out, bytes_at(column_, *reader_.field_, row));
            case ArrowKind::List:
            case ArrowKind::LargeList: {
                int64_t begin, end;
                list_range(column_, *reader_.field_, row, begin, end);
                out.append('[');
                for (int64_t j = begin; j < end; j++) {
                    if (j != begin) out.append(',');
                    children_[0].write(out, j);
                }
                return out.append(']');
            }
            case ArrowKind::Struct: {
                int64_t at = column_.offset() + row;
                out.append('{');
                for (size_t k = 0; k < order_.size(); k++) {
                    if (k) out.append(',');
                    out.append(keys_[k]);
                    out.append(':');
                    children_[order_[k]].write(out, at);
                }
                return out.append('}');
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

    // Text without anything to escape is copied as it is; the rest takes the library's rules.
    void append_string(TextBuffer& out, std::string_view text) const {
        if (plain_json_text(text)) {
            out.reserve(text.size() + 2);
            out.put('"');
            out.put(text.data(), text.size());
            return out.put('"');
        }
        scratch_.clear();
        append_json_string(scratch_, text);
        out.append(scratch_);
    }

    void append_date_text(TextBuffer& out, int64_t days) const {
        scratch_.clear();
        scratch_.push_back('"');
        append_date(scratch_, days);
        scratch_.push_back('"');
        out.append(scratch_);
    }

    void append_decimal(TextBuffer& out, int128 v) const {
        int32_t scale = reader_.field_->scale;
        if (scale >= 1 && scale <= kShortScale && v >= -kShortLimit && v <= kShortLimit) {
            out.reserve(kScalarRoom);
            return put_short_decimal(out, static_cast<int32_t>(v), scale);
        }
        auto number = decimal128_json(v, scale, scratch_);
        switch (number.form) {
            case DecimalJson::Integer:
                return append_integer(out, number.integer);
            case DecimalJson::Double:
                return append_number(out, number.real);
            case DecimalJson::Text:
                out.append('"');
                out.append(scratch_);
                return out.append('"');
        }
    }

    // The reader's value; scalars are written here, only what remains nested (none of the
    // kinds the reader builds today) goes through the serialiser.
    void write_value(TextBuffer& out, int64_t row) const {
        nlohmann::json v = reader_.convert_(reader_, row);
        switch (v.type()) {
            case nlohmann::json::value_t::string:
                return append_string(out, v.get_ref<const std::string&>());
            case nlohmann::json::value_t::number_float:
                return append_number(out, v.get<double>());
            case nlohmann::json::value_t::number_integer:
                return append_integer(out, v.get<int64_t>());
            case nlohmann::json::value_t::number_unsigned:
                return append_integer(out, v.get<uint64_t>());
            case nlohmann::json::value_t::boolean:
                return v.get<bool>() ? out.append("true") : out.append("false");
            case nlohmann::json::value_t::null:
                return out.append("null");
            default:
                scratch_.clear();
                dump(scratch_, v);
                return out.append(scratch_);
        }
    }

    // The text of c_timestamp: "YYYY-MM-DD HH:MM:SS" and a "Z" with a zone; no character
    // in it needs escaping.
    void append_timestamp_text(TextBuffer& out, int64_t value) const {
        const ArrowField& f = *reader_.field_;
        int64_t seconds;
        if (!timestamp_seconds(value, f.unit, seconds)) {
            scratch_.assign(1, '"');
            append_timestamp(scratch_, value, f.unit);
            scratch_.push_back('"');
            return out.append(scratch_);
        }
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
        out.reserve(day_text_.size() + sizeof clock + 2);
        out.put('"');
        out.put(day_text_.data(), day_text_.size());
        out.put(clock, f.has_timezone ? 10 : 9);
        out.put('"');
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
    mutable std::string scratch_;  // the text of a value written through a helper
};

}  // namespace

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

TextBuffer::~TextBuffer() {
    std::free(data_);
}

void TextBuffer::grow(size_t more) {
    size_t capacity = std::max({size_ + more, capacity_ * 2, size_t{4096}});
    void* data = std::malloc(capacity);
    if (!data) throw std::bad_alloc();
    if (size_) std::memcpy(data, data_, size_);
    std::free(data_);
    data_ = static_cast<char*>(data);
    capacity_ = capacity;
}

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

void append_json_rows(TextBuffer& out, const RecordBatch& batch) {
    std::vector<ColumnWriter> writers;
    writers.reserve(batch.num_columns());
    for (size_t c = 0; c < batch.num_columns(); c++) writers.emplace_back(batch.column(c), batch.field(c));
    // About a dozen bytes a value: one growth step at most for most results.
    out.reserve(static_cast<size_t>(batch.num_rows()) * (batch.num_columns() * 12 + 3));
    for (int64_t row = 0; row < batch.num_rows(); row++) {
        out.reserve(2 + writers.size());
        if (row) out.put(',');
        out.put('[');
        for (size_t c = 0; c < writers.size(); c++) {
            if (c) out.append(',');
            writers[c].write(out, row);
        }
        out.append(']');
    }
}

}  // namespace duckdb_ffi
