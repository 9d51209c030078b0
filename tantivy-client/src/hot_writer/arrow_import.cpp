/*
 * Turns record batches received over the Arrow C data interface into column views of a few types:
 * Boolean, Int64, UInt64, Float64, nanosecond timestamps and Utf8. `import_schema` copies the
 * schema into `ArrowField` trees, and `import_batch` takes an array together with those fields,
 * checks its layout and then normalises it column by column. `arrow_column_kind` decides which
 * target type a field gets. Columns already in the target form are viewed in place, while others
 * are rebuilt in buffers held by the `ImportedBatch`, so a view is valid no longer than its batch.
 */
#include "tantivy-client/src/hot_writer/arrow_import.hpp"

#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace tantivy_client::hot_writer {

namespace {

using fts::ArrowType;
using fts::ColumnView;

constexpr const char* kExtensionKey = "ARROW:extension:name";

// Searching backwards from position 0 tries that position alone, which makes this a prefix test
// without a scan.
bool starts(const std::string& s, const char* p) {
    return s.rfind(p, 0) == 0;
}

// Reads the packed metadata block of the C data interface: an int32 pair count, then for each pair
// a length and bytes for the key and the same for the value, without terminators. A repeated key
// keeps its last value.
std::map<std::string, std::string> parse_metadata(const char* m) {
    std::map<std::string, std::string> out;
    if (!m) return out;
    auto rd = [&](std::size_t& at) {
        std::int32_t v;
        // Lengths need not be aligned: after a 5-byte key, which fills bytes 8 to 12, the next
        // length starts at byte 13. Hence the copy instead of a cast pointer.
        std::memcpy(&v, m + at, 4);
        at += 4;
        return v;
    };
    std::size_t at = 0;
    std::int32_t n = rd(at);
    for (std::int32_t i = 0; i < n; ++i) {
        auto kl = rd(at);
        std::string k(m + at, static_cast<std::size_t>(kl));
        at += static_cast<std::size_t>(kl);
        auto vl = rd(at);
        out[k] = std::string(m + at, static_cast<std::size_t>(vl));
        at += static_cast<std::size_t>(vl);
    }
    return out;
}

// Copies one schema node and its subtree into owned strings, so the result does not depend on the
// `ArrowSchema` staying alive. The first error found below ends the import and is handed up
// unchanged.
std::expected<ArrowField, std::string> import_field(const ArrowSchema& s, int depth) {
    if (depth > 64) return std::unexpected(std::string("schema nested too deeply"));
    if (!s.format) return std::unexpected(std::string("schema field without a format"));
    ArrowField f;
    // A null name is allowed by the interface and becomes an empty one.
    f.name = s.name ? s.name : "";
    if (auto why = qm::utf8::describe_error(f.name))
        return std::unexpected("field name '" + qm::utf8::lossy(f.name) + "' is not UTF-8: " + *why);
    f.format = s.format;
    f.metadata = parse_metadata(s.metadata);
    if (s.n_children < 0 || (s.n_children > 0 && !s.children))
        return std::unexpected("invalid children of field '" + f.name + "'");
    for (std::int64_t i = 0; i < s.n_children; ++i) {
        if (!s.children[i]) return std::unexpected("null child of field '" + f.name + "'");
        auto c = import_field(*s.children[i], depth + 1);
        if (!c) return c;
        f.children.push_back(std::move(*c));
    }
    if (s.dictionary) {
        // A dictionary-encoded field keeps its value type as an extra child named by this mark.
        auto d = import_field(*s.dictionary, depth + 1);
        if (!d) return d;
        // The mark replaces the dictionary's own name and goes in after the real children.
        // `is_dictionary` can therefore look at the last child alone, and the indexes of the real
        // children still agree with those of the array.
        d->name = "\x01dictionary";
        f.children.push_back(std::move(*d));
    }
    return f;
}

bool is_dictionary(const ArrowField& f) {
    return !f.children.empty() && f.children.back().name == "\x01dictionary";
}

std::string time_unit(char c) {
    switch (c) {
        case 's':
            return "Second";
        case 'm':
            return "Millisecond";
        case 'u':
            return "Microsecond";
        default:
            return "Nanosecond";
    }
}

// Builds the readable type name for error messages, taking the format string by itself and
// ignoring a dictionary mark, which `type_display` handles. Children go back through
// `type_display`, so a dictionary nested in a list is still shown as one. A format not known here
// is returned as it stands.
std::string plain_type_display(const ArrowField& f) {
    static const std::map<std::string, std::string> simple = {{"n", "Null"},
                                                              {"b", "Boolean"},
                                                              {"c", "Int8"},
                                                              {"C", "UInt8"},
                                                              {"s", "Int16"},
                                                              {"S", "UInt16"},
                                                              {"i", "Int32"},
                                                              {"I", "UInt32"},
                                                              {"l", "Int64"},
                                                              {"L", "UInt64"},
                                                              {"e", "Float16"},
                                                              {"f", "Float32"},
                                                              {"g", "Float64"},
                                                              {"z", "Binary"},
                                                              {"Z", "LargeBinary"},
                                                              {"vz", "BinaryView"},
                                                              {"u", "Utf8"},
                                                              {"U", "LargeUtf8"},
                                                              {"vu", "Utf8View"},
                                                              {"tdD", "Date32"},
                                                              {"tdm", "Date64"},
                                                              {"tiM", "Interval(YearMonth)"},
                                                              {"tiD", "Interval(DayTime)"},
                                                              {"tin", "Interval(MonthDayNano)"},
                                                              {"+r", "RunEndEncoded"}};
    const auto& fmt = f.format;
    if (auto it = simple.find(fmt); it != simple.end()) return it->second;
    if (starts(fmt, "d:")) {
        // d:precision,scale[,bits]
        std::string rest = fmt.substr(2);
        std::vector<std::string> parts;
        std::size_t a = 0;
        while (true) {
            auto b = rest.find(',', a);
            // On the last part `b` is npos and the length is far too large, which `substr` cuts to
            // the end of the text.
            parts.push_back(rest.substr(a, b - a));
            if (b == std::string::npos) break;
            a = b + 1;
        }
        // Without a third part the width is 128: "d:10,2" gives "Decimal128(10, 2)" and
        // "d:38,4,256" gives "Decimal256(38, 4)".
        std::string bits = parts.size() > 2 ? parts[2] : "128";
        return "Decimal" + bits + "(" + parts[0] + ", " + (parts.size() > 1 ? parts[1] : "0") + ")";
    }
    if (starts(fmt, "w:")) return "FixedSizeBinary(" + fmt.substr(2) + ")";
    // The unit is the third character and the zone follows the colon: "tsu:UTC" gives
    // Timestamp(Microsecond, Some("UTC")), and "tsn:" gives Timestamp(Nanosecond, None).
    if (starts(fmt, "ts") && fmt.size() >= 4) {
        std::string zone = fmt.size() > 4 ? fmt.substr(4) : "";
        return "Timestamp(" + time_unit(fmt[2]) + ", " + (zone.empty() ? "None" : "Some(\"" + zone + "\")") + ")";
    }
    // Arrow stores times of day in seconds or milliseconds in 32 bits, and the finer units in 64.
    if (starts(fmt, "tt") && fmt.size() == 3)
        return std::string(fmt[2] == 's' || fmt[2] == 'm' ? "Time32(" : "Time64(") + time_unit(fmt[2]) + ")";
    if (starts(fmt, "tD") && fmt.size() == 3) return "Duration(" + time_unit(fmt[2]) + ")";
    // Shows "?" for a missing child, so that a malformed schema can still be described in an
    // error.
    auto child = [&](std::size_t i) { return i < f.children.size() ? type_display(f.children[i]) : "?"; };
    if (fmt == "+l") return "List(" + child(0) + ")";
    if (fmt == "+L") return "LargeList(" + child(0) + ")";
    if (fmt == "+vl") return "ListView(" + child(0) + ")";
    if (fmt == "+vL") return "LargeListView(" + child(0) + ")";
    if (starts(fmt, "+w:")) return "FixedSizeList(" + child(0) + ", " + fmt.substr(3) + ")";
    if (fmt == "+s" || fmt == "+m") {
        std::string out = fmt == "+s" ? "Struct(" : "Map(";
        for (std::size_t i = 0; i < f.children.size(); ++i) {
            if (i) out += ", ";
            out += "\"" + f.children[i].name + "\": " + type_display(f.children[i]);
        }
        return out + ")";
    }
    if (starts(fmt, "+u")) return "Union";
    return fmt;
}

}  // namespace

std::string type_display(const ArrowField& f) {
    // The format of a dictionary-encoded field is that of its indexes, and the values are
    // described by the marked child. Format "i" over "u" gives "Dictionary(Int32, Utf8)". The mark
    // is removed from a copy so that the index type is shown without it.
    if (is_dictionary(f)) {
        ArrowField index = f;
        index.children.pop_back();
        return "Dictionary(" + plain_type_display(index) + ", " + plain_type_display(f.children.back()) + ")";
    }
    return plain_type_display(f);
}

// Chooses the target type of a column; `normalise` switches on the result and relies on the
// formats grouped here.
NormalType arrow_column_kind(const ArrowField& f) {
    // Must come before the format tests: the storage of this extension is an 8-bit integer, which
    // would otherwise be taken for an Int64 column.
    if (auto it = f.metadata.find(kExtensionKey); it != f.metadata.end() && it->second == "arrow.bool8")
        return NormalType::Boolean;
    // Without this, the index format would pass for a number column and the rows would yield
    // indexes instead of values.
    if (is_dictionary(f)) return NormalType::Unsupported;
    const auto& t = f.format;
    if (t == "b") return NormalType::Boolean;
    if (t == "c" || t == "s" || t == "i" || t == "l") return NormalType::Int64;
    if (t == "C" || t == "S" || t == "I" || t == "L") return NormalType::UInt64;
    if (t == "f" || t == "g") return NormalType::Float64;
    if (starts(t, "ts") && t.size() >= 4 && t[3] == ':') return NormalType::Timestamp;
    if (t == "u") return NormalType::Utf8;
    if (t == "U") return NormalType::LargeUtf8;
    if (t == "+s") return NormalType::Struct;
    if (t == "+m") return NormalType::Map;
    return NormalType::Unsupported;
}

// Names number columns by the type they are widened to, so an Int16 field shows as "Int64". Other
// kinds keep their own name, including timestamps with their original unit and zone.
std::string normal_type_display(const ArrowField& f) {
    switch (arrow_column_kind(f)) {
        case NormalType::Boolean:
            return "Boolean";
        case NormalType::Int64:
            return "Int64";
        case NormalType::UInt64:
            return "UInt64";
        case NormalType::Float64:
            return "Float64";
        default:
            return type_display(f);
    }
}

// Reads the schema without releasing it, which stays with the caller. The root must be a struct
// whose children are the columns; its own name and metadata are dropped.
std::expected<std::vector<ArrowField>, std::string> import_schema(const ArrowSchema& schema) {
    if (!schema.release) return std::unexpected(std::string("schema is released"));
    auto f = import_field(schema, 0);
    if (!f) return std::unexpected(f.error());
    if (f->format != "+s") return std::unexpected("record batch schema must be a struct, got " + type_display(*f));
    return std::move(f->children);
}

// ---- batches ----

ImportedBatch::ImportedBatch(ImportedBatch&& o) noexcept
    : array_(o.array_), view_(std::move(o.view_)), owned_(std::move(o.owned_)) {
    // The C struct was copied member by member, so both objects hold the same release callback;
    // clearing it here leaves one owner. The pointers in `view_` survive the move, since they lead
    // to the array's buffers or to heap blocks behind `owned_`, not into the batch object.
    o.array_.release = nullptr;
}

ImportedBatch& ImportedBatch::operator=(ImportedBatch&& o) noexcept {
    if (this != &o) {
        // The array held so far is released before it is overwritten, or its buffers would leak.
        // The self-assignment check matters because the steps below would otherwise release the
        // array and lose it.
        if (array_.release) array_.release(&array_);
        array_ = o.array_;
        o.array_.release = nullptr;
        view_ = std::move(o.view_);
        owned_ = std::move(o.owned_);
    }
    return *this;
}

ImportedBatch::~ImportedBatch() {
    // A null callback means that there is nothing to release, as after a move.
    if (array_.release) array_.release(&array_);
}

namespace {

using Error = std::unexpected<std::string>;

// `i` counts from the array's own offset. A null count of -1 means unknown in Arrow, so 0 alone
// skips the bitmap, and a missing bitmap means that the rows are valid.
bool valid_bit(const ArrowArray& a, std::int64_t i) {
    if (a.null_count == 0 || a.n_buffers < 1 || !a.buffers[0]) return true;
    // Bits are numbered from the lowest: row 3 with offset 10 is bit 13, that is bit 5 of byte 1.
    auto k = i + a.offset;
    return (static_cast<const std::uint8_t*>(a.buffers[0])[k >> 3] >> (k & 7)) & 1;
}

template <class T>
T value_at(const ArrowArray& a, int buffer, std::int64_t i) {
    T v;
    // Adds the array's offset itself, so callers must pass a row without it. An int32 at row 3
    // with offset 2 is read from byte 20. Copying the bytes avoids relying on the buffer's
    // alignment.
    std::memcpy(&v, static_cast<const std::uint8_t*>(a.buffers[buffer]) + (i + a.offset) * sizeof(T), sizeof(T));
    return v;
}

// Buffers and child lengths the layout of `f` requires, checked before any value is read.
std::expected<void, std::string> check_layout(const ArrowField& f, const ArrowArray& a, int depth) {
    if (depth > 64) return Error("array nested too deeply");
    if (!a.release) return Error("array of column '" + f.name + "' is released");
    if (a.length < 0 || a.offset < 0) return Error("negative length or offset in column '" + f.name + "'");
    const auto& t = f.format;
    // Two is the usual count: validity plus values, or validity plus offsets for lists and maps.
    // Text and binary add a data buffer, and structs and fixed-size lists have validity alone.
    std::int64_t buffers = 2;
    if (t == "n") buffers = 0;
    if (t == "u" || t == "U" || t == "z" || t == "Z") buffers = 3;
    if (t == "+s" || starts(t, "+w:")) buffers = 1;
    if (a.n_buffers < buffers || (buffers > 0 && !a.buffers))
        return Error("column '" + f.name + "' has " + std::to_string(a.n_buffers) + " buffers, expected " +
                     std::to_string(buffers));
    // Starts at 1 because the validity buffer may be null. An empty column may come without data
    // buffers.
    for (std::int64_t b = 1; b < buffers; ++b)
        if (!a.buffers[b] && a.length > 0) return Error("column '" + f.name + "' lacks a data buffer");
    // The dictionary mark is an extra child of the field, not of the array, so it is left out of
    // the count.
    if (a.n_children != static_cast<std::int64_t>(f.children.size()) - (is_dictionary(f) ? 1 : 0))
        return Error("column '" + f.name + "' has " + std::to_string(a.n_children) + " children, expected " +
                     std::to_string(f.children.size()));
    for (std::int64_t c = 0; c < a.n_children; ++c) {
        if (!a.children || !a.children[c]) return Error("null child array in column '" + f.name + "'");
        const auto& child = *a.children[c];
        // A struct's offset applies to its children as well: with offset 2 and length 3, a child
        // needs at least 5 rows.
        if (t == "+s" && child.length < a.offset + a.length)
            return Error("child '" + f.children[c].name + "' of column '" + f.name + "' is shorter than its parent");
        if (auto r = check_layout(f.children[c], child, depth + 1); !r) return r;
    }
    // Offsets of variable-length layouts must stay inside their child or data.
    if ((t == "u" || t == "+l" || t == "+m") && a.length > 0) {
        // N rows have N + 1 offsets, so reading at index `length` gives the end of the last row.
        // An empty column is skipped because it may have no offsets buffer.
        auto last = value_at<std::int32_t>(a, 1, a.length);
        auto first = value_at<std::int32_t>(a, 1, 0);
        if (first < 0 || last < first) return Error("invalid offsets in column '" + f.name + "'");
        if (t != "u" && a.n_children > 0 && last > a.children[0]->length)
            return Error("offsets of column '" + f.name + "' pass its child's length");
    }
    if ((t == "U" || t == "+L") && a.length > 0) {
        auto last = value_at<std::int64_t>(a, 1, a.length);
        auto first = value_at<std::int64_t>(a, 1, 0);
        if (first < 0 || last < first) return Error("invalid offsets in column '" + f.name + "'");
        if (t != "U" && a.n_children > 0 && last > a.children[0]->length)
            return Error("offsets of column '" + f.name + "' pass its child's length");
    }
    return {};
}

// Writes the value at row `i` to `out`, recursing into structs, lists and maps. `i` does not
// include `a.offset`. A null at any level becomes a JSON null, and a format without a branch here
// fails the whole column.
std::expected<void, std::string> append_json(nlohmann::json& out, const ArrowField& f, const ArrowArray& a,
                                             std::int64_t i) {
    if (!valid_bit(a, i)) {
        out = nullptr;
        return {};
    }
    const auto& t = f.format;
    if (t == "b") {
        auto k = i + a.offset;
        out = ((static_cast<const std::uint8_t*>(a.buffers[1])[k >> 3] >> (k & 7)) & 1) != 0;
    } else if (t == "c") {
        out = value_at<std::int8_t>(a, 1, i);
    } else if (t == "s") {
        out = value_at<std::int16_t>(a, 1, i);
    } else if (t == "i") {
        out = value_at<std::int32_t>(a, 1, i);
    } else if (t == "l") {
        out = value_at<std::int64_t>(a, 1, i);
    } else if (t == "C") {
        out = value_at<std::uint8_t>(a, 1, i);
    } else if (t == "S") {
        out = value_at<std::uint16_t>(a, 1, i);
    } else if (t == "I") {
        out = value_at<std::uint32_t>(a, 1, i);
    } else if (t == "L") {
        out = value_at<std::uint64_t>(a, 1, i);
    } else if (t == "f") {
        // Widening is exact, so the JSON shows the digits of the stored float: 0.1f is written as
        // 0.10000000149011612.
        out = static_cast<double>(value_at<float>(a, 1, i));
    } else if (t == "g") {
        // nlohmann::json writes NaN and infinity as null when the text is produced.
        out = value_at<double>(a, 1, i);
    } else if (t == "u" || t == "U") {
        std::int64_t b = t == "u" ? value_at<std::int32_t>(a, 1, i) : value_at<std::int64_t>(a, 1, i);
        // The end of a row is the start of the next one, which the extra last offset provides for
        // the final row.
        std::int64_t e = t == "u" ? value_at<std::int32_t>(a, 1, i + 1) : value_at<std::int64_t>(a, 1, i + 1);
        out = std::string(static_cast<const char*>(a.buffers[2]) + b, static_cast<std::size_t>(e - b));
    } else if (t == "+s") {
        out = nlohmann::json::object();
        for (std::size_t c = 0; c < f.children.size(); ++c) {
            nlohmann::json v;
            // The parent's offset is added here and the child's own in the recursive call. With
            // parent offset 2 and child offset 1, row 0 reads slot 3 of the child.
            if (auto r = append_json(v, f.children[c], *a.children[c], i + a.offset); !r) return r;
            // nlohmann::json keeps object keys sorted, so the text does not follow the schema's
            // order. Of two fields with the same name, the later one wins.
            out[f.children[c].name] = std::move(v);
        }
    } else if (t == "+l" || t == "+L" || t == "+m") {
        std::int64_t b = t == "+L" ? value_at<std::int64_t>(a, 1, i) : value_at<std::int32_t>(a, 1, i);
        std::int64_t e = t == "+L" ? value_at<std::int64_t>(a, 1, i + 1) : value_at<std::int32_t>(a, 1, i + 1);
        const auto& child = *a.children[0];
        // The child of a map is a struct of entries with two children, the key and the value.
        if (t == "+m") {
            const auto& entry = f.children[0];
            if (entry.children.size() != 2) return Error("map column '" + f.name + "' without key and value");
            out = nlohmann::json::object();
            for (std::int64_t k = b; k < e; ++k) {
                nlohmann::json key, value;
                // The entries struct is passed over and its children are read directly, so its
                // offset has to be added here.
                if (auto r = append_json(key, entry.children[0], *child.children[0], k + child.offset); !r) return r;
                if (auto r = append_json(value, entry.children[1], *child.children[1], k + child.offset); !r) return r;
                // JSON keys must be strings, so other keys use their JSON text: the number 7
                // becomes "7". A repeated key keeps the last value.
                out[key.is_string() ? key.get<std::string>() : key.dump()] = std::move(value);
            }
        } else {
            out = nlohmann::json::array();
            for (std::int64_t k = b; k < e; ++k) {
                nlohmann::json v;
                // `k` goes in without the child's offset, which the recursive call adds itself.
                if (auto r = append_json(v, f.children[0], child, k); !r) return r;
                out.push_back(std::move(v));
            }
        }
    } else {
        return Error("unsupported Arrow type inside a JSON column: " + type_display(f) + " (field '" + f.name + "')");
    }
    return {};
}

// Allocates buffers that live as long as the `keep` list. The blocks stay where they are while the
// list grows, because the list holds pointers to them. One element more than asked for is
// allocated, so the pointer is not null even for an empty column.
struct Owned {
    std::vector<std::shared_ptr<void>>& keep;
    template <class T>
    T* make(std::size_t n) {
        auto v = std::make_shared<std::vector<T>>(n + 1);
        keep.push_back(v);
        return v->data();
    }
};

// A validity bitmap starting at bit 0, or null when every row is valid.
const std::uint8_t* rebase_validity(const ArrowArray& a, std::int64_t start, std::int64_t n, Owned& own) {
    if (a.null_count == 0 || !a.buffers[0]) return nullptr;
    auto* out = own.make<std::uint8_t>(static_cast<std::size_t>((n + 7) / 8));
    std::memset(out, 0, static_cast<std::size_t>((n + 7) / 8));
    // Moves the bits down so that row `start` becomes bit 0; source bit 5 lands on bit 0 when
    // `start` is 5 and the array has no offset.
    for (std::int64_t r = 0; r < n; ++r)
        if (valid_bit(a, start + r)) out[r >> 3] |= static_cast<std::uint8_t>(1 << (r & 7));
    return out;
}

// Copies a column of narrower numbers into a new buffer of the wider type. The copy begins at the
// first wanted row, so the offset must become 0 and the validity bitmap must be rebased with it;
// changing one without the other would pair values with the null flags of other rows. Null rows
// are converted as well, and their values carry no meaning.
template <class From, class To>
void widen(ColumnView& v, const ArrowArray& a, std::int64_t start, std::int64_t n, Owned& own, ArrowType type,
           const char* name) {
    auto* out = own.make<To>(static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < n; ++r) out[r] = static_cast<To>(value_at<From>(a, 1, start + r));
    v.type = type;
    v.type_name = name;
    v.values = out;
    v.validity = rebase_validity(a, start, n, own);
    v.offset = 0;
}

// Views or rebuilds the `n` rows from `start`, which is counted from the array's own offset.
// Branches that point into the array's buffers keep the offset set below, while those that build
// new buffers reset it to 0 and replace the validity.
std::expected<ColumnView, std::string> normalise(const ArrowField& f, const ArrowArray& a, std::int64_t start,
                                                 std::int64_t n, Owned& own) {
    ColumnView v;
    v.length = n;
    v.offset = start + a.offset;
    v.validity = a.null_count == 0 ? nullptr : static_cast<const std::uint8_t*>(a.buffers[0]);
    const auto& t = f.format;
    switch (arrow_column_kind(f)) {
        case NormalType::Boolean:
            // Arrow already packs booleans as bits, so the view shares the buffer and its offset
            // counts bits.
            if (t == "b") {
                v.type = ArrowType::Boolean;
                v.type_name = "Boolean";
                v.values = a.buffers[1];
                return v;
            } else {
                // An 8-bit boolean extension: any non-zero byte is true.
                if (t != "c" && t != "C")
                    return Error("failed to cast column '" + f.name + "' from " + type_display(f) + " to Boolean");
                auto* bits = own.make<std::uint8_t>(static_cast<std::size_t>((n + 7) / 8));
                std::memset(bits, 0, static_cast<std::size_t>((n + 7) / 8));
                for (std::int64_t r = 0; r < n; ++r)
                    if (value_at<std::uint8_t>(a, 1, start + r))
                        bits[r >> 3] |= static_cast<std::uint8_t>(1 << (r & 7));
                v.type = ArrowType::Boolean;
                v.type_name = "Boolean";
                v.values = bits;
                v.validity = rebase_validity(a, start, n, own);
                v.offset = 0;
                return v;
            }
        case NormalType::Int64:
            if (t == "l") {
                v.type = ArrowType::Int64;
                v.type_name = "Int64";
                v.values = a.buffers[1];
            } else if (t == "c") {
                widen<std::int8_t, std::int64_t>(v, a, start, n, own, ArrowType::Int64, "Int64");
            } else if (t == "s") {
                widen<std::int16_t, std::int64_t>(v, a, start, n, own, ArrowType::Int64, "Int64");
            } else {
                // Only "i" is left here, given the formats that `arrow_column_kind` maps to Int64.
                widen<std::int32_t, std::int64_t>(v, a, start, n, own, ArrowType::Int64, "Int64");
            }
            return v;
        case NormalType::UInt64:
            if (t == "L") {
                v.type = ArrowType::UInt64;
                v.type_name = "UInt64";
                v.values = a.buffers[1];
            } else if (t == "C") {
                widen<std::uint8_t, std::uint64_t>(v, a, start, n, own, ArrowType::UInt64, "UInt64");
            } else if (t == "S") {
                widen<std::uint16_t, std::uint64_t>(v, a, start, n, own, ArrowType::UInt64, "UInt64");
            } else {
                widen<std::uint32_t, std::uint64_t>(v, a, start, n, own, ArrowType::UInt64, "UInt64");
            }
            return v;
        case NormalType::Float64:
            if (t == "g") {
                v.type = ArrowType::Float64;
                v.type_name = "Float64";
                v.values = a.buffers[1];
            } else {
                widen<float, double>(v, a, start, n, own, ArrowType::Float64, "Float64");
            }
            return v;
        case NormalType::Timestamp: {
            // The zone is dropped without touching the values, since Arrow stores zoned timestamps
            // as instants in UTC.
            v.type = ArrowType::TimestampNanosecond;
            v.type_name = "Timestamp(Nanosecond, None)";
            if (t[2] == 'n') {
                v.values = a.buffers[1];
                return v;
            }
            // Instants kept, unit changed; an instant outside the nanosecond range becomes null.
            std::int64_t factor = t[2] == 's' ? 1'000'000'000 : t[2] == 'm' ? 1'000'000 : 1'000;
            auto* out = own.make<std::int64_t>(static_cast<std::size_t>(n));
            auto* valid = own.make<std::uint8_t>(static_cast<std::size_t>((n + 7) / 8));
            std::memset(valid, 0, static_cast<std::size_t>((n + 7) / 8));
            bool any_null = false;
            for (std::int64_t r = 0; r < n; ++r) {
                std::int64_t x = value_at<std::int64_t>(a, 1, start + r), y = 0;
                // 1,700,000,000 seconds fit as 1.7e18 nanoseconds, while 10,000,000,000 seconds
                // would need 1e19, above the int64 limit of about 9.22e18, and become null.
                bool ok = valid_bit(a, start + r) && !__builtin_mul_overflow(x, factor, &y);
                out[r] = ok ? y : 0;
                if (ok)
                    valid[r >> 3] |= static_cast<std::uint8_t>(1 << (r & 7));
                else
                    any_null = true;
            }
            v.values = out;
            // The new bitmap covers source nulls and overflowed rows alike, and is left out when
            // there is neither.
            v.validity = any_null ? valid : nullptr;
            v.offset = 0;
            return v;
        }
        case NormalType::Utf8:
            v.type = ArrowType::Utf8;
            v.type_name = "Utf8";
            // The view's offset selects the entry in `offsets`; the characters need no shift,
            // since the offsets count from the start of the data buffer.
            v.offsets = static_cast<const std::int32_t*>(a.buffers[1]);
            v.values = a.buffers[2];
            return v;
        case NormalType::LargeUtf8: {
            // Read as Utf8: 32-bit offsets over the same characters.
            auto base = value_at<std::int64_t>(a, 1, start);
            auto end = value_at<std::int64_t>(a, 1, start + n);
            // The limit applies to the characters of the wanted rows, not to the whole data
            // buffer.
            if (end - base > std::numeric_limits<std::int32_t>::max())
                return Error("failed to cast column '" + f.name + "' from LargeUtf8 to Utf8: texts exceed 2 GiB");
            // Offsets are stored relative to `base`, and the values pointer moves forward by the
            // same amount. 5,000,000,000, 5,000,000,003 and 5,000,000,007 become 0, 3 and 7.
            auto* offsets = own.make<std::int32_t>(static_cast<std::size_t>(n + 1));
            for (std::int64_t r = 0; r <= n; ++r)
                offsets[r] = static_cast<std::int32_t>(value_at<std::int64_t>(a, 1, start + r) - base);
            v.type = ArrowType::Utf8;
            v.type_name = "Utf8";
            v.offsets = offsets;
            v.values = static_cast<const char*>(a.buffers[2]) + base;
            v.validity = rebase_validity(a, start, n, own);
            v.offset = 0;
            return v;
        }
        case NormalType::Struct:
        case NormalType::Map: {
            // JSON object text per row; a null row stays null.
            auto texts = std::make_shared<std::string>();
            own.keep.push_back(texts);
            auto* offsets = own.make<std::int32_t>(static_cast<std::size_t>(n + 1));
            offsets[0] = 0;
            for (std::int64_t r = 0; r < n; ++r) {
                // A null row adds no text, so its two offsets are equal and the bitmap alone tells
                // it from an empty one.
                if (valid_bit(a, start + r)) {
                    // Bytes that are not UTF-8 are replaced when the text is written instead of
                    // raising an exception, so these columns need no later UTF-8 check.
                    nlohmann::json j;
                    if (auto e = append_json(j, f, a, start + r); !e) return std::unexpected(e.error());
                    *texts += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                }
                // Tested after each row and before the cast, so the 32-bit offset cannot wrap.
                if (texts->size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
                    return Error("JSON texts of column '" + f.name + "' exceed 2 GiB");
                offsets[r + 1] = static_cast<std::int32_t>(texts->size());
            }
            v.type = ArrowType::Utf8;
            v.type_name = "Utf8";
            v.offsets = offsets;
            // Taken only after the loop, because appending may move the characters.
            v.values = texts->data();
            v.validity = rebase_validity(a, start, n, own);
            v.offset = 0;
            return v;
        }
        case NormalType::Unsupported:
            break;
    }
    return Error("unsupported Arrow type for tantivy hot writer: " + type_display(f) + " (field '" + f.name + "')");
}

// Text of every non-null row must be UTF-8: readers hand stored text on as such. The whole
// stretch of characters is checked at once; it is valid row by row when it is valid as a whole
// and no row starts inside a character.
std::expected<void, std::string> check_utf8(const ArrowField& f, const ColumnView& v) {
    // Must come first: an empty column may have no offsets to read.
    if (v.length == 0) return {};
    const auto* off = v.offsets + v.offset;
    const auto* data = static_cast<const char*>(v.values);
    const std::int32_t begin = off[0], end = off[v.length];
    bool valid = qm::utf8::is_valid(std::string_view(data + begin, static_cast<std::size_t>(end - begin)));
    // The byte at a row's start must not be a continuation byte (10xxxxxx). With C3 in one row and
    // A9 in the next, the whole is a valid "é" but the second row starts inside it. Starts at
    // either end of the stretch need no look, and the byte at `end` is not part of it.
    for (std::int64_t r = 1; valid && r < v.length; ++r)
        valid = off[r] <= begin || off[r] >= end || (static_cast<unsigned char>(data[off[r]]) & 0xC0) != 0x80;
    if (valid) return {};
    // The slow pass finds the row to report. It also lets a column through when the bad bytes
    // belong to null rows, whose content does not count.
    for (std::int64_t r = 0; r < v.length; ++r) {
        if (v.is_null(r)) continue;
        if (auto why = qm::utf8::describe_error(v.text(r)))
            return Error("column '" + f.name + "' holds text that is not UTF-8 in row " + std::to_string(r) + ": " +
                         *why);
    }
    return {};
}

}  // namespace

// `fields` must describe this array, as returned by `import_schema` for its schema. Ownership
// passes to the batch at once, so the array is released on the error paths too and the caller is
// left with a cleared callback either way.
std::expected<ImportedBatch, std::string> import_batch(const std::vector<ArrowField>& fields, ArrowArray& array) {
    ImportedBatch batch;
    batch.array_ = array;
    array.release = nullptr;
    const ArrowArray& a = batch.array_;
    // A nameless struct stands for the batch itself, so the column count and lengths go through
    // the same checks as nested data.
    ArrowField top{"", "+s", {}, fields};
    if (auto r = check_layout(top, a, 0); !r) return std::unexpected(r.error());
    // The views are built per column and have no place for a null at batch level, so such a row is
    // refused instead of lost.
    if (a.null_count != 0 && a.buffers[0])
        for (std::int64_t r = 0; r < a.length; ++r)
            if (!valid_bit(a, r)) return std::unexpected(std::string("record batch rows must not be null"));
    // Refers to the batch's own list, so rebuilt buffers are already in its hands if a later
    // column fails.
    Owned own{batch.owned_};
    batch.view_.num_rows = a.length;
    for (std::size_t c = 0; c < fields.size(); ++c) {
        // The batch's offset applies to its columns and is passed as `start`; `normalise` adds the
        // column's own offset to it.
        auto v = normalise(fields[c], *a.children[c], a.offset, a.length, own);
        if (!v) return std::unexpected(v.error());
        if (auto kind = arrow_column_kind(fields[c]); kind == NormalType::Utf8 || kind == NormalType::LargeUtf8)
            if (auto ok = check_utf8(fields[c], *v); !ok) return std::unexpected(ok.error());
        batch.view_.columns.push_back(std::move(*v));
    }
    return batch;
}

}  // namespace tantivy_client::hot_writer
