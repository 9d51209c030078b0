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

// Copies n <= N bytes of a source that has N readable bytes as one fixed-size copy, within
// room reserved before.
template <size_t N>
void put_upto(TextBuffer& out, const char* text, size_t n) {
    std::memcpy(out.tail(), text, N);
    out.advance_to(out.tail() + n);
}

// Decimals of at most four places and magnitude 2^27: for every one of them the JSON library
// writes the double v / 10^scale as the decimal's own digits, trailing zeros dropped but one
// kept after the point (checked over the whole range), so they are written without the double.
constexpr int32_t kShortScale = 4;
constexpr int64_t kShortLimit = int64_t{1} << 27;

template <int32_t Scale>
void put_short_decimal(TextBuffer& out, int64_t v) {
    static_assert(Scale >= 1 && Scale <= kShortScale);
    constexpr uint32_t kUnit = Scale == 1 ? 10 : Scale == 2 ? 100 : Scale == 3 ? 1000 : 10000;
    char* p = out.tail();
    if (v < 0) *p++ = '-';
    auto m = static_cast<uint32_t>(v < 0 ? -v : v);
    p = std::to_chars(p, p + 16, m / kUnit).ptr;
    *p++ = '.';
    char places[kShortScale];
    uint32_t fraction = m % kUnit;
    for (int32_t i = Scale - 1; i >= 0; i--, fraction /= 10) places[i] = static_cast<char>('0' + fraction % 10);
    int32_t kept = Scale;
    while (kept > 1 && places[kept - 1] == '0') kept--;
    std::memcpy(p, places, kShortScale);
    out.advance_to(p + kept);
}

// One column's writer, chosen once per batch: a function for the column's kind, behind a null
// test only when the column has nulls. Lists and structs are written through writers of their
// children; what JsonColumnReader builds through a helper (maps, unions, wide integers, ...)
// is serialised from its value.
class ColumnWriter {
   public:
    ColumnWriter(const ArrowColumn& column, const ArrowField& field)
        : column_(column), reader_(column, field), write_(choose(field, reader_.check_nulls_)) {
        if (!writes_directly(field)) return;
        // The reader has already resolved the children's fields (a large list's items take
        // a bare field), so the children are written from its own.
        if (field.kind == ArrowKind::List || field.kind == ArrowKind::LargeList) {
            const auto& item = reader_.children_[0];
            children_.emplace_back(*item.column_, *item.field_);
        } else if (field.kind == ArrowKind::Struct) {
            children_.reserve(reader_.children_.size());
            for (const auto& child : reader_.children_) children_.emplace_back(*child.column_, *child.field_);
            member_order(field);
        }
    }
    void write(TextBuffer& out, int64_t row) const { write_(*this, out, row); }

   private:
    using Write = void (*)(const ColumnWriter&, TextBuffer&, int64_t);

    template <Write body>
    static void nullable(const ColumnWriter& w, TextBuffer& out, int64_t row) {
        if (!w.column_.is_valid(row)) return out.append("null");
        body(w, out, row);
    }
    template <Write body>
    static Write with_nulls(bool nulls) {
        return nulls ? &nullable<body> : body;
    }

    static Write choose(const ArrowField& f, bool nulls) {
        if (!writes_directly(f)) return with_nulls<&ColumnWriter::w_value>(nulls);
        switch (f.kind) {
            case ArrowKind::Bool:
                return with_nulls<&ColumnWriter::w_bool>(nulls);
            case ArrowKind::Timestamp:
                return with_nulls<&ColumnWriter::w_timestamp>(nulls);
            case ArrowKind::Int8:
                return with_nulls<&ColumnWriter::w_integer<int8_t>>(nulls);
            case ArrowKind::Int16:
                return with_nulls<&ColumnWriter::w_integer<int16_t>>(nulls);
            case ArrowKind::Int32:
                return with_nulls<&ColumnWriter::w_integer<int32_t>>(nulls);
            case ArrowKind::UInt8:
                return with_nulls<&ColumnWriter::w_integer<uint8_t>>(nulls);
            case ArrowKind::UInt16:
                return with_nulls<&ColumnWriter::w_integer<uint16_t>>(nulls);
            case ArrowKind::UInt32:
                return with_nulls<&ColumnWriter::w_integer<uint32_t>>(nulls);
            case ArrowKind::Int64:
                return with_nulls<&ColumnWriter::w_int64>(nulls);
            case ArrowKind::Float64:
                return with_nulls<&ColumnWriter::w_double>(nulls);
            case ArrowKind::Decimal:
                switch (f.scale) {
                    case 1:
                        return with_nulls<&ColumnWriter::w_decimal<1>>(nulls);
                    case 2:
                        return with_nulls<&ColumnWriter::w_decimal<2>>(nulls);
                    case 3:
                        return with_nulls<&ColumnWriter::w_decimal<3>>(nulls);
                    case 4:
                        return with_nulls<&ColumnWriter::w_decimal<4>>(nulls);
                    default:
                        return with_nulls<&ColumnWriter::w_decimal<0>>(nulls);
                }
            case ArrowKind::Date32:
                return with_nulls<&ColumnWriter::w_date32>(nulls);
            case ArrowKind::Date64:
                return with_nulls<&ColumnWriter::w_date64>(nulls);
            case ArrowKind::Utf8:
                return with_nulls<&ColumnWriter::w_utf8>(nulls);
            case ArrowKind::Utf8View:
                return with_nulls<&ColumnWriter::w_utf8_view>(nulls);
            case ArrowKind::List:
            case ArrowKind::LargeList:
                return with_nulls<&ColumnWriter::w_list>(nulls);
            case ArrowKind::Struct:
                return with_nulls<&ColumnWriter::w_struct>(nulls);
            default:
                return with_nulls<&ColumnWriter::w_value>(nulls);
        }
    }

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

    static void w_bool(const ColumnWriter& w, TextBuffer& out, int64_t row) {
        bool_at(w.column_, row) ? out.append("true") : out.append("false");
    }
    template <class T>
    static void w_integer(const ColumnWriter& w, TextBuffer& out, int64_t row) {
        append_integer(out, value_at<T>(w.column_, row));
    }
    static void w_int64(const ColumnWriter& w, TextBuffer& out, int64_t row) {
        int64_t v = value_at<int64_t>(w.column_, row);
        out.reserve(kScalarRoom);
        if (v >= -kJsonSafeInteger && v <= kJsonSafeInteger) return put_integer(out, v);
        out.put('"');
        put_integer(out, v);
        out.put('"');
    }
    static void w_double(const ColumnWriter& w, TextBuffer& out, int64_t row) {
        append_number(out, value_at<double>(w.column_, row));
    }
    // Scale is the column's scale when it is short enough for put_short_decimal, else 0.
    template <int32_t Scale>
    static void w_decimal(const ColumnWriter& w, TextBuffer& out, int64_t row) {
        const auto* p = w.column_.buffer<uint8_t>(1) + (w.column_.offset() + row) * 16;
        int64_t lo, hi;
        std::memcpy(&lo, p, 8);
        std::memcpy(&hi, p + 8, 8);
        if constexpr (Scale > 0) {
            if (hi == (lo >> 63) && lo >= -kShortLimit && lo <= kShortLimit) {
                out.reserve(kScalarRoom);
                return put_short_decimal<Scale>(out, lo);
            }
        }
        auto v =
            static_cast<int128>((static_cast<uint128>(static_cast<uint64_t>(hi)) << 64) | static_cast<uint64_t>(lo));
        w.append_wide_decimal(out, v);
    }
    static void w_date32(const ColumnWriter& w, TextBuffer& out, int64_t row) {
        w.append_date_text(out, value_at<int32_t>(w.column_, row));
    }
    static void w_date64(const ColumnWriter& w, TextBuffer& out, int64_t row) {
        w.append_date_text(out, value_at<int64_t>(w.column_, row) / 86400000);
    }
    static void w_utf8(const ColumnWriter& w, TextBuffer& out, int64_t row) {
        int64_t i = w.column_.offset() + row;
        const auto* off = w.column_.buffer<int32_t>(1);
        w.append_string(out,
                        std::string_view(w.column_.buffer<char>(2) + off[i], static_cast<size_t>(off[i + 1] - off[i])));
    }
    static void w_utf8_view(const ColumnWriter& w, TextBuffer& out, int64_t row) {
        w.append_string(out, bytes_at(w.column_, *w.reader_.field_, row));
    }
    static void w_list(const ColumnWriter& w, TextBuffer& out, int64_t row) {
        int64_t begin, end;
        list_range(w.column_, *w.reader_.field_, row, begin, end);
        out.append('[');
        for (int64_t j = begin; j < end; j++) {
            if (j != begin) out.append(',');
            w.children_[0].write(out, j);
        }
        out.append(']');
    }
    static void w_struct(const ColumnWriter& w, TextBuffer& out, int64_t row) {
        int64_t at = w.column_.offset() + row;
        out.append('{');
        for (size_t k = 0; k < w.order_.size(); k++) {
            if (k) out.append(',');
            out.append(w.keys_[k]);
            out.append(':');
            w.children_[w.order_[k]].write(out, at);
        }
        out.append('}');
    }
    static void w_timestamp(const ColumnWriter& w, TextBuffer& out, int64_t row) {
        w.append_timestamp_text(out, value_at<int64_t>(w.column_, row));
    }
    static void w_value(const ColumnWriter& w, TextBuffer& out, int64_t row) { w.write_value(out, row); }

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

    void append_wide_decimal(TextBuffer& out, int128 v) const {
        auto number = decimal128_json(v, reader_.field_->scale, scratch_);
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
    // in it needs escaping. The text up to the seconds is kept from the row before.
    void append_timestamp_text(TextBuffer& out, int64_t value) const {
        const ArrowField& f = *reader_.field_;
        int64_t seconds;
        // Infinities have no zone letter.
        auto whole_text = [&](bool zone) {
            scratch_.assign(1, '"');
            append_timestamp(scratch_, value, f.unit);
            if (zone) scratch_.push_back('Z');
            scratch_.push_back('"');
            out.append(scratch_);
        };
        if (!timestamp_seconds(value, f.unit, seconds)) return whole_text(false);
        int64_t minute = floor_div(seconds, 60);
        if (minute != minute_ || minute_size_ == 0) {
            int64_t days = floor_div(minute, 1440);
            if (day_ != days || day_size_ == 0) {
                scratch_.assign(1, '"');
                append_date(scratch_, days);
                scratch_.push_back(' ');
                // At most 21 long: room is left for the clock's "HH:MM:".
                if (scratch_.size() + 6 > sizeof minute_text_) return whole_text(f.has_timezone);
                day_ = days;
                day_size_ = scratch_.size();
                std::memcpy(day_text_, scratch_.data(), day_size_);
            }
            auto of_day = static_cast<uint32_t>(minute - days * 1440);
            uint32_t h = of_day / 60, m = of_day % 60;
            const char clock[6] = {static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10), ':',
                                   static_cast<char>('0' + m / 10), static_cast<char>('0' + m % 10), ':'};
            std::memcpy(minute_text_, day_text_, day_size_);
            std::memcpy(minute_text_ + day_size_, clock, sizeof clock);
            minute_ = minute;
            minute_size_ = day_size_ + sizeof clock;
        }
        // Neighbouring rows mostly share their minute: only the seconds are written anew.
        auto sec = static_cast<uint32_t>(seconds - minute * 60);
        out.reserve(kScalarRoom);
        put_upto<sizeof minute_text_>(out, minute_text_, minute_size_);
        char* p = out.tail();
        p[0] = static_cast<char>('0' + sec / 10);
        p[1] = static_cast<char>('0' + sec % 10);
        p[2] = f.has_timezone ? 'Z' : '"';
        p[3] = '"';
        out.advance_to(p + (f.has_timezone ? 4 : 3));
    }

    const ArrowColumn& column_;
    JsonColumnReader reader_;
    Write write_;
    std::vector<ColumnWriter> children_;  // list items, or struct members in field order
    std::vector<size_t> order_;           // struct members in the object's key order
    std::vector<std::string> keys_;       // their keys as JSON strings
    mutable int64_t day_ = 0, minute_ = 0;
    mutable size_t day_size_ = 0, minute_size_ = 0;
    mutable char day_text_[32] = {};     // the opening quote, the day and a space
    mutable char minute_text_[32] = {};  // that and "HH:MM:"
    mutable std::string scratch_;        // the text of a value written through a helper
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

size_t estimated_json_size(const RecordBatch& batch, int64_t begin, int64_t end) {
    const auto rows = static_cast<size_t>(end - begin);
    size_t total = rows * (batch.num_columns() + 2);  // brackets and commas
    for (size_t c = 0; c < batch.num_columns(); c++) {
        const ArrowField& f = batch.field(c);
        const ArrowColumn& column = batch.column(c);
        size_t each = 16;
        switch (f.dictionary ? ArrowKind::Null : f.kind) {
            case ArrowKind::Bool:
            case ArrowKind::Int8:
                each = 5;
                break;
            case ArrowKind::Int16:
            case ArrowKind::Int32:
            case ArrowKind::UInt8:
            case ArrowKind::UInt16:
            case ArrowKind::UInt32:
                each = 11;
                break;
            case ArrowKind::Int64:
            case ArrowKind::UInt64:
                each = 22;
                break;
            case ArrowKind::Float64:
            case ArrowKind::Float32:
                each = 24;
                break;
            case ArrowKind::Decimal:
                each = 48;
                break;
            case ArrowKind::Date32:
            case ArrowKind::Timestamp:
                each = 23;
                break;
            case ArrowKind::Utf8: {
                const auto* off = column.buffer<int32_t>(1) + column.offset();
                total += static_cast<size_t>(off[end] - off[begin]);
                each = 2;
                break;
            }
            default:
                break;
        }
        total += rows * each;
    }
    return total;
}

void append_json_rows(TextBuffer& out, const RecordBatch& batch, int64_t begin, int64_t end) {
    std::vector<ColumnWriter> writers;
    writers.reserve(batch.num_columns());
    for (size_t c = 0; c < batch.num_columns(); c++) writers.emplace_back(batch.column(c), batch.field(c));
    out.reserve(estimated_json_size(batch, begin, end));
    for (int64_t row = begin; row < end; row++) {
        out.reserve(2 + writers.size());
        if (row != begin) out.put(',');
        out.put('[');
        for (size_t c = 0; c < writers.size(); c++) {
            if (c) out.append(',');
            writers[c].write(out, row);
        }
        out.append(']');
    }
}

}  // namespace duckdb_ffi
