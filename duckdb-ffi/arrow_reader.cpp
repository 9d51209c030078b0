/*
 * Turns Arrow C data interface structs into checked C++ descriptions that row readers can index. A
 * schema is first parsed recursively into a field tree, then an array is bound against that tree,
 * giving a parallel column tree whose buffers, offsets, union ids and run ends have been compared
 * with the declared layout. Binding relies on what parsing has established, such as child counts
 * and run-end types, so the field must come from the parser. Bound columns keep pointers to the
 * array structs instead of copying data, so a record batch holds the root array on the heap and
 * releases it on destruction.
 */
#include "duckdb-ffi/arrow_reader.hpp"

#include <charconv>
#include <cstring>
#include <string>

#include "duckdb-ffi/arrow_values.hpp"

namespace duckdb_ffi {

// Scans linearly, so the first entry wins when a key occurs twice. The result points into this
// field's own metadata and is null when the key is absent; it must not be kept beyond the field or
// across changes to its metadata.
const std::string* ArrowField::metadata_value(std::string_view key) const {
    for (const auto& [k, v] : metadata) {
        if (k == key) return &v;
    }
    return nullptr;
}

namespace {

// Accepts only text that is a number from start to end. "12" gives 12, while "12a" fails because
// parsing stops before the end, and empty text fails with an error code. Values outside the 32-bit
// range fail too.
qm::Result<int32_t> parse_int(std::string_view text, std::string_view what) {
    int32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return qm::fail("invalid " + std::string(what) + " in format");
    }
    return v;
}

// Reads the Arrow metadata block: a native-endian 32-bit pair count, then for each pair a
// length-prefixed key and a length-prefixed value. A null block means there is no metadata and
// succeeds. The block carries no total size, so the embedded lengths alone decide how far reading
// goes.
qm::Result<void> parse_metadata(const char* block, ArrowField& field) {
    if (!block) return {};
    // Captures the cursor by reference, so each call also moves it past the integer. The copy
    // through memcpy is needed because the preceding string can leave the next length at an
    // unaligned address.
    auto read32 = [&block]() {
        int32_t v;
        std::memcpy(&v, block, sizeof v);
        block += sizeof v;
        return v;
    };
    int32_t count = read32();
    if (count < 0) return qm::fail("negative metadata count");
    for (int32_t i = 0; i < count; i++) {
        int32_t key_len = read32();
        if (key_len < 0) return qm::fail("negative metadata key length");
        std::string key(block, static_cast<size_t>(key_len));
        block += key_len;
        int32_t value_len = read32();
        if (value_len < 0) return qm::fail("negative metadata value length");
        std::string value(block, static_cast<size_t>(value_len));
        block += value_len;
        field.metadata.emplace_back(std::move(key), std::move(value));
    }
    return {};
}

// Sets the kind and its parameters from an Arrow format string. Formats without parameters are
// matched whole against the table; those carrying a unit, size, precision or id list are taken
// apart by the branches after it.
qm::Result<void> parse_format(std::string_view f, ArrowField& field) {
    auto unsupported = [&f]() { return qm::fail("unsupported format '" + std::string(f) + "'"); };
    static const std::pair<std::string_view, ArrowKind> simple[] = {
        {"n", ArrowKind::Null},
        {"b", ArrowKind::Bool},
        {"c", ArrowKind::Int8},
        {"C", ArrowKind::UInt8},
        {"s", ArrowKind::Int16},
        {"S", ArrowKind::UInt16},
        {"i", ArrowKind::Int32},
        {"I", ArrowKind::UInt32},
        {"l", ArrowKind::Int64},
        {"L", ArrowKind::UInt64},
        {"e", ArrowKind::Float16},
        {"f", ArrowKind::Float32},
        {"g", ArrowKind::Float64},
        {"z", ArrowKind::Binary},
        {"Z", ArrowKind::LargeBinary},
        {"u", ArrowKind::Utf8},
        {"U", ArrowKind::LargeUtf8},
        {"vu", ArrowKind::Utf8View},
        {"vz", ArrowKind::BinaryView},
        {"tdD", ArrowKind::Date32},
        {"tdm", ArrowKind::Date64},
        {"tiM", ArrowKind::IntervalMonths},
        {"tiD", ArrowKind::IntervalDayTime},
        {"tin", ArrowKind::IntervalMonthDayNano},
        {"+l", ArrowKind::List},
        {"+L", ArrowKind::LargeList},
        {"+vl", ArrowKind::ListView},
        {"+vL", ArrowKind::LargeListView},
        {"+s", ArrowKind::Struct},
        {"+m", ArrowKind::Map},
        {"+r", ArrowKind::RunEnd},
    };
    for (const auto& [text, kind] : simple) {
        if (f == text) {
            field.kind = kind;
            return {};
        }
    }
    auto unit_of = [](char c) { return c == 's' || c == 'm' || c == 'u' || c == 'n'; };
    if (f.size() == 3 && f.substr(0, 2) == "tt" && unit_of(f[2])) {
        // Seconds and milliseconds are stored in 32 bits, microseconds and nanoseconds in 64.
        // "ttm" therefore becomes Time32 and "ttu" Time64, and fixed_width_bytes derives 4 or 8
        // bytes from that choice.
        field.kind = (f[2] == 's' || f[2] == 'm') ? ArrowKind::Time32 : ArrowKind::Time64;
        field.unit = f[2];
        return {};
    }
    if (f.size() == 3 && f.substr(0, 2) == "tD" && unit_of(f[2])) {
        field.kind = ArrowKind::Duration;
        field.unit = f[2];
        return {};
    }
    // The colon is required even without a timezone. "tsu:" has length 4 and leaves has_timezone
    // false, while "tsu:UTC" sets it; the timezone text itself stays only in the format string.
    if (f.size() >= 4 && f.substr(0, 2) == "ts" && unit_of(f[2]) && f[3] == ':') {
        field.kind = ArrowKind::Timestamp;
        field.unit = f[2];
        field.has_timezone = f.size() > 4;
        return {};
    }
    // Decimals read as precision, scale and an optional bit width. "d:10,2" gives precision 10,
    // scale 2 and the default 128 bits; "d:10,2,256" overrides the width.
    if (f.starts_with("d:")) {
        auto rest = f.substr(2);
        auto comma = rest.find(',');
        if (comma == std::string_view::npos) return unsupported();
        auto p = parse_int(rest.substr(0, comma), "decimal precision");
        if (!p) return std::unexpected(p.error());
        rest = rest.substr(comma + 1);
        comma = rest.find(',');
        // With no second comma, comma is npos and substr takes everything left, so the same call
        // handles both the two-part and the three-part form.
        auto s = parse_int(rest.substr(0, comma), "decimal scale");
        if (!s) return std::unexpected(s.error());
        int32_t bits = 128;
        if (comma != std::string_view::npos) {
            auto b = parse_int(rest.substr(comma + 1), "decimal bit width");
            if (!b) return std::unexpected(b.error());
            bits = *b;
        }
        if (bits != 32 && bits != 64 && bits != 128 && bits != 256) return unsupported();
        // Negative scales are valid. The 76-digit bound applies whatever the bit width is.
        if (*p < 1 || *p > 76 || *s < -76 || *s > 76) return unsupported();
        field.kind = ArrowKind::Decimal;
        field.precision = *p;
        field.scale = *s;
        field.decimal_bits = bits;
        return {};
    }
    if (f.starts_with("w:") || f.starts_with("+w:")) {
        // The prefix is three characters for "+w:" and two for "w:", so "+w:4" and "w:4" both
        // yield 4. Zero is accepted, and only negative sizes are refused.
        auto n = parse_int(f.substr(f[0] == '+' ? 3 : 2), "fixed size");
        if (!n) return std::unexpected(n.error());
        if (*n < 0) return unsupported();
        field.kind = f[0] == '+' ? ArrowKind::FixedList : ArrowKind::FixedBinary;
        field.fixed_size = *n;
        return {};
    }
    // The ids are kept in declaration order, because an id's position in this list is the index of
    // its child. "+ud:5,7" maps type id 5 to child 0 and 7 to child 1. Ids stop at 127 so that
    // they fit the int8_t type buffer.
    if (f.starts_with("+ud:") || f.starts_with("+us:")) {
        field.kind = f[2] == 'd' ? ArrowKind::DenseUnion : ArrowKind::SparseUnion;
        auto ids = f.substr(4);
        while (!ids.empty()) {
            auto comma = ids.find(',');
            auto id = parse_int(ids.substr(0, comma), "union type id");
            if (!id) return std::unexpected(id.error());
            if (*id < 0 || *id > 127) return unsupported();
            field.union_type_ids.push_back(static_cast<int8_t>(*id));
            ids = comma == std::string_view::npos ? std::string_view() : ids.substr(comma + 1);
        }
        return {};
    }
    return unsupported();
}

bool is_integer_kind(ArrowKind k) {
    switch (k) {
        case ArrowKind::Int8:
        case ArrowKind::Int16:
        case ArrowKind::Int32:
        case ArrowKind::Int64:
        case ArrowKind::UInt8:
        case ArrowKind::UInt16:
        case ArrowKind::UInt32:
        case ArrowKind::UInt64:
            return true;
        default:
            return false;
    }
}

// Number of children the format demands. A struct may have any number, so it reports what it has;
// a union needs one child per declared type id, which lets union_child results index the children
// directly.
size_t expected_children(const ArrowField& field) {
    switch (field.kind) {
        case ArrowKind::List:
        case ArrowKind::LargeList:
        case ArrowKind::ListView:
        case ArrowKind::LargeListView:
        case ArrowKind::FixedList:
        case ArrowKind::Map:
            return 1;
        case ArrowKind::RunEnd:
            return 2;
        case ArrowKind::DenseUnion:
        case ArrowKind::SparseUnion:
            return field.union_type_ids.size();
        case ArrowKind::Struct:
            return field.children.size();
        default:
            return 0;
    }
}

// Copies one schema node and its descendants into an ArrowField, so the result doesn't depend on
// the schema staying alive. Children and dictionaries share the depth counter, which bounds the
// recursion at 64 levels below the root.
qm::Result<ArrowField> parse_field(const ArrowSchema& schema, int depth) {
    if (depth > 64) return qm::fail("schema nested too deeply");
    if (!schema.format) return qm::fail("schema without format");
    ArrowField field;
    field.name = schema.name ? schema.name : "";
    field.format = schema.format;
    field.nullable = (schema.flags & ARROW_FLAG_NULLABLE) != 0;
    // parse_format receives a view of field.format, so the string has to be stored first and must
    // not change during the call.
    if (auto r = parse_format(field.format, field); !r) {
        return qm::fail("field '" + field.name + "'", r.error().message);
    }
    if (auto r = parse_metadata(schema.metadata, field); !r) return std::unexpected(r.error());
    if (schema.n_children < 0 || (schema.n_children > 0 && !schema.children)) {
        return qm::fail("field '" + field.name + "': invalid children");
    }
    for (int64_t i = 0; i < schema.n_children; i++) {
        if (!schema.children[i]) return qm::fail("field '" + field.name + "': null child schema");
        auto child = parse_field(*schema.children[i], depth + 1);
        if (!child) return child;
        field.children.push_back(std::move(*child));
    }
    // This count check must come before the map and run-end checks below, which read children[0]
    // without testing that it exists.
    if (field.kind != ArrowKind::Struct && field.children.size() != expected_children(field)) {
        return qm::fail("field '" + field.name + "': " + std::to_string(field.children.size()) +
                        " children for format '" + field.format + "'");
    }
    if (field.kind == ArrowKind::Map &&
        (field.children[0].kind != ArrowKind::Struct || field.children[0].children.size() != 2)) {
        return qm::fail("field '" + field.name + "': map entries are not a struct of key and value");
    }
    if (field.kind == ArrowKind::RunEnd) {
        auto k = field.children[0].kind;
        // run_end_at handles only these three widths and reads any other kind as 64-bit, so
        // another type must not get past this point.
        if (k != ArrowKind::Int16 && k != ArrowKind::Int32 && k != ArrowKind::Int64) {
            return qm::fail("field '" + field.name + "': run ends are not 16-, 32- or 64-bit integers");
        }
    }
    if (schema.dictionary) {
        // For a dictionary-encoded field the format describes the indices, while the type of the
        // values sits in the dictionary schema.
        if (!is_integer_kind(field.kind))
            return qm::fail("field '" + field.name + "': dictionary indices not integers");
        auto dict = parse_field(*schema.dictionary, depth + 1);
        if (!dict) return dict;
        field.dictionary = std::make_shared<ArrowField>(std::move(*dict));
    }
    return field;
}

// Bytes per value in the data buffer; a 128-bit decimal gives 16. Zero means either a kind without
// a fixed width or a FixedBinary of size zero, and bind_layout tells the two apart by kind.
int fixed_width_bytes(const ArrowField& field) {
    switch (field.kind) {
        case ArrowKind::Int8:
        case ArrowKind::UInt8:
            return 1;
        case ArrowKind::Int16:
        case ArrowKind::UInt16:
        case ArrowKind::Float16:
            return 2;
        case ArrowKind::Int32:
        case ArrowKind::UInt32:
        case ArrowKind::Float32:
        case ArrowKind::Date32:
        case ArrowKind::Time32:
        case ArrowKind::IntervalMonths:
            return 4;
        case ArrowKind::Int64:
        case ArrowKind::UInt64:
        case ArrowKind::Float64:
        case ArrowKind::Date64:
        case ArrowKind::Time64:
        case ArrowKind::Timestamp:
        case ArrowKind::Duration:
        case ArrowKind::IntervalDayTime:
            return 8;
        case ArrowKind::IntervalMonthDayNano:
            return 16;
        case ArrowKind::Decimal:
            return field.decimal_bits / 8;
        case ArrowKind::FixedBinary:
            return field.fixed_size;
        default:
            return 0;
    }
}

// Checks the length + 1 offsets that delimit the rows, starting at the array's own offset: with
// offset 1 and length 2 it reads entries 1 to 3. Equal neighbours are valid and mean an empty row.
// An empty array may omit the buffer.
template <class Offset>
qm::Result<void> check_offsets(const ArrowArray& a, const Offset* offsets, int64_t limit, bool check_limit) {
    if (a.length == 0 && !offsets) return {};
    if (!offsets) return qm::fail("missing offsets buffer");
    Offset prev = offsets[a.offset];
    if (prev < 0) return qm::fail("negative offset");
    for (int64_t i = 1; i <= a.length; i++) {
        Offset cur = offsets[a.offset + i];
        if (cur < prev) return qm::fail("offsets not ascending");
        prev = cur;
    }
    // Since the offsets never decrease, comparing the last one covers all of them. String and
    // binary callers turn this off, because the Arrow array doesn't state the size of their data
    // buffer.
    if (check_limit && static_cast<int64_t>(prev) > limit) return qm::fail("offsets beyond the child array");
    return {};
}

// List views store a start and a size per row, so rows may overlap or come in any order, and each
// one has to be compared with the child length by itself.
template <class Offset>
qm::Result<void> check_list_views(const ArrowArray& a, const Offset* offsets, const Offset* sizes, int64_t limit) {
    if (a.length == 0) return {};
    if (!offsets || !sizes) return qm::fail("missing list view buffers");
    for (int64_t i = 0; i < a.length; i++) {
        Offset o = offsets[a.offset + i], s = sizes[a.offset + i];
        if (o < 0 || s < 0 || static_cast<int64_t>(o) + static_cast<int64_t>(s) > limit) {
            return qm::fail("list view beyond the child array");
        }
    }
    return {};
}

qm::Result<ArrowColumn> bind_column(const ArrowArray& a, const ArrowField& field, int depth);

// Binds children in schema order, so col.children[i] always belongs to field.children[i]. The
// counts must match exactly before either list is indexed.
qm::Result<void> bind_children(const ArrowArray& a, const ArrowField& field, ArrowColumn& col, int depth) {
    if (a.n_children != static_cast<int64_t>(field.children.size())) {
        return qm::fail(std::to_string(a.n_children) + " child arrays for " + std::to_string(field.children.size()) +
                        " child fields");
    }
    if (a.n_children > 0 && !a.children) return qm::fail("missing child arrays");
    for (int64_t i = 0; i < a.n_children; i++) {
        if (!a.children[i]) return qm::fail("null child array");
        auto child = bind_column(*a.children[i], field.children[i], depth + 1);
        if (!child) return std::unexpected(child.error());
        col.children.push_back(std::move(*child));
    }
    return {};
}

// Checks that the buffers fit the field's layout. Within each case need_buffers runs before
// need_data, as the latter indexes a.buffers without testing it. An array of length zero may have
// null data buffers.
qm::Result<void> bind_layout(const ArrowArray& a, const ArrowField& field, ArrowColumn& col, int depth) {
    auto need_buffers = [&](int64_t n) -> qm::Result<void> {
        if (a.n_buffers != n) {
            return qm::fail(std::to_string(a.n_buffers) + " buffers for format '" + field.format + "', expected " +
                            std::to_string(n));
        }
        if (n > 0 && !a.buffers) return qm::fail("missing buffers");
        return {};
    };
    auto need_data = [&](int index) -> qm::Result<void> {
        if (a.length > 0 && !a.buffers[index]) return qm::fail("missing data buffer");
        return {};
    };
    // Slicing a parent leaves its children unsliced, so a child must cover the parent's offset as
    // well as its length. A struct with offset 2 and length 3 needs children of at least 5 rows.
    auto child_covers = [&](size_t i, int64_t rows) -> qm::Result<void> {
        if (col.children[i].length() < rows) return qm::fail("child array shorter than its parent");
        return {};
    };
    auto end = a.offset + a.length;
    // The buffers here hold integer indices, so the field is handled apart from the kind switch.
    // parse_field allows only integer kinds with a dictionary, and those have no children, so
    // bind_children merely confirms that the array has none either.
    if (field.dictionary) {
        if (auto r = need_buffers(2); !r) return r;
        if (auto r = need_data(1); !r) return r;
        if (!a.dictionary) return qm::fail("missing dictionary array");
        auto dict = bind_column(*a.dictionary, *field.dictionary, depth + 1);
        if (!dict) return std::unexpected(dict.error());
        col.dictionary = std::make_shared<ArrowColumn>(std::move(*dict));
        return bind_children(a, field, col, depth);
    }
    // Children are bound first because the cases below compare offsets, sizes and run ends with
    // the children's lengths.
    if (auto r = bind_children(a, field, col, depth); !r) return r;
    switch (field.kind) {
        case ArrowKind::Null:
            col.all_null = true;
            return {};
        case ArrowKind::Bool:
            if (auto r = need_buffers(2); !r) return r;
            return need_data(1);
        case ArrowKind::Utf8:
        case ArrowKind::Binary:
            if (auto r = need_buffers(3); !r) return r;
            if (auto r = check_offsets(a, col.buffer<int32_t>(1), 0, false); !r) return r;
            // The entry at end is the last offset, so a value above zero means some bytes are
            // referenced. If all strings are empty, the data buffer may be null.
            return a.length > 0 && col.buffer<int32_t>(1)[end] > 0 ? need_data(2) : qm::Result<void>{};
        case ArrowKind::LargeUtf8:
        case ArrowKind::LargeBinary:
            if (auto r = need_buffers(3); !r) return r;
            if (auto r = check_offsets(a, col.buffer<int64_t>(1), 0, false); !r) return r;
            return a.length > 0 && col.buffer<int64_t>(1)[end] > 0 ? need_data(2) : qm::Result<void>{};
        case ArrowKind::Utf8View:
        case ArrowKind::BinaryView: {
            if (a.n_buffers < 3 || !a.buffers) return qm::fail("too few buffers for a view array");
            if (auto r = need_data(1); !r) return r;
            // View arrays hold validity, views, any number of data buffers and finally a buffer of
            // their sizes. With n_buffers of 5 there are 2 data buffers, at positions 2 and 3, and
            // the sizes are at position 4.
            int64_t variadic = a.n_buffers - 3;
            const auto* views = col.buffer<uint8_t>(1);
            const auto* sizes = col.buffer<int64_t>(static_cast<int>(a.n_buffers - 1));
            if (variadic > 0 && !sizes) return qm::fail("missing view buffer sizes");
            for (int64_t i = a.offset; i < end && views; i++) {
                int32_t len, index, off;
                std::memcpy(&len, views + i * 16, 4);
                if (len < 0) return qm::fail("negative view length");
                // Each view takes 16 bytes. Values of up to 12 bytes are stored inside the view
                // itself; longer ones hold a data buffer index at byte 8 and an offset into that
                // buffer at byte 12.
                if (len <= 12) continue;
                std::memcpy(&index, views + i * 16 + 8, 4);
                std::memcpy(&off, views + i * 16 + 12, 4);
                if (index < 0 || index >= variadic || off < 0 || !a.buffers[2 + index] ||
                    static_cast<int64_t>(off) + len > sizes[index]) {
                    return qm::fail("view beyond its data buffer");
                }
            }
            return {};
        }
        case ArrowKind::List:
        case ArrowKind::Map:
            if (auto r = need_buffers(2); !r) return r;
            return check_offsets(a, col.buffer<int32_t>(1), col.children[0].length(), true);
        case ArrowKind::LargeList:
            if (auto r = need_buffers(2); !r) return r;
            return check_offsets(a, col.buffer<int64_t>(1), col.children[0].length(), true);
        case ArrowKind::ListView:
            if (auto r = need_buffers(3); !r) return r;
            return check_list_views(a, col.buffer<int32_t>(1), col.buffer<int32_t>(2), col.children[0].length());
        case ArrowKind::LargeListView:
            if (auto r = need_buffers(3); !r) return r;
            return check_list_views(a, col.buffer<int64_t>(1), col.buffer<int64_t>(2), col.children[0].length());
        case ArrowKind::FixedList:
            if (auto r = need_buffers(1); !r) return r;
            // Each row takes fixed_size consecutive child rows, so offset 2, length 3 and size 4
            // require 20 child rows.
            return child_covers(0, end * field.fixed_size);
        case ArrowKind::Struct:
            if (auto r = need_buffers(1); !r) return r;
            for (size_t i = 0; i < col.children.size(); i++) {
                if (auto r = child_covers(i, end); !r) return r;
            }
            return {};
        case ArrowKind::SparseUnion: {
            if (auto r = need_buffers(1); !r) return r;
            if (auto r = need_data(0); !r) return r;
            // In a sparse union each child has a slot for every row, whichever child is selected,
            // so all of them must reach the end.
            for (size_t i = 0; i < col.children.size(); i++) {
                if (auto r = child_covers(i, end); !r) return r;
            }
            const auto* ids = col.buffer<int8_t>(0);
            for (int64_t i = a.offset; i < end; i++) {
                if (union_child(field, ids[i]) < 0) return qm::fail("unknown union type id");
            }
            return {};
        }
        case ArrowKind::DenseUnion: {
            if (auto r = need_buffers(2); !r) return r;
            if (auto r = need_data(0); !r) return r;
            if (auto r = need_data(1); !r) return r;
            const auto* ids = col.buffer<int8_t>(0);
            const auto* offsets = col.buffer<int32_t>(1);
            for (int64_t i = a.offset; i < end; i++) {
                int c = union_child(field, ids[i]);
                if (c < 0) return qm::fail("unknown union type id");
                // A dense union child holds only its own rows, so the row's offset is compared
                // with the length of the selected child. The index c is valid because parsing
                // required as many children as type ids.
                if (offsets[i] < 0 || offsets[i] >= col.children[c].length())
                    return qm::fail("union offset out of range");
            }
            return {};
        }
        case ArrowKind::RunEnd: {
            if (auto r = need_buffers(0); !r) return r;
            const auto& ends = col.children[0];
            if (ends.validity) return qm::fail("run ends with nulls");
            if (auto r = child_covers(1, ends.length()); !r) return r;
            // Starting from zero forces the first run end to be at least 1, and each later one
            // must be larger. Ends of 3, 5, 10 describe runs of 3, 2 and 5 rows. run_end_physical
            // needs this order for its binary search.
            int64_t prev = 0;
            for (int64_t i = 0; i < ends.length(); i++) {
                int64_t e = run_end_at(ends, field.children[0].kind, i);
                if (e <= prev) return qm::fail("run ends not ascending");
                prev = e;
            }
            // The ends count from the start of the unsliced array, so the last must reach offset
            // plus length. This also rejects a non-empty array with no runs, since prev is then
            // still zero.
            if (a.length > 0 && prev < end) return qm::fail("run ends shorter than the array");
            return {};
        }
        default: {
            int width = fixed_width_bytes(field);
            // A FixedBinary of size zero is the one zero-width layout accepted here, and it needs
            // no data buffer.
            if (width <= 0 && !(field.kind == ArrowKind::FixedBinary && width == 0)) {
                return qm::fail("unsupported layout for format '" + field.format + "'");
            }
            if (auto r = need_buffers(2); !r) return r;
            return width > 0 ? need_data(1) : qm::Result<void>{};
        }
    }
}

// Binds one array node after checking the state shared by all layouts. The column stores the
// address of the array, so that struct must stay in place and unreleased while the column is used.
qm::Result<ArrowColumn> bind_column(const ArrowArray& a, const ArrowField& field, int depth) {
    if (depth > 64) return qm::fail("array nested too deeply");
    if (!a.release) return qm::fail("array already released");
    if (a.length < 0 || a.offset < 0) return qm::fail("negative length or offset");
    ArrowColumn col;
    col.array = &a;
    // These kinds have no validity bitmap. In unions buffer 0 holds the type ids, which would
    // otherwise be read as null bits.
    bool has_validity = field.kind != ArrowKind::Null && field.kind != ArrowKind::RunEnd &&
                        field.kind != ArrowKind::SparseUnion && field.kind != ArrowKind::DenseUnion;
    // A null count of zero leaves validity unset even if a bitmap exists. A negative count means
    // unknown, in which case a missing bitmap stands for no nulls; only a positive count makes it
    // mandatory.
    if (has_validity && a.n_buffers >= 1 && a.buffers && a.null_count != 0) {
        col.validity = static_cast<const uint8_t*>(a.buffers[0]);
        if (!col.validity && a.null_count > 0) return qm::fail("nulls without a validity buffer");
    }
    if (auto r = bind_layout(a, field, col, depth); !r) {
        return qm::fail("field '" + field.name + "'", r.error().message);
    }
    return col;
}

}  // namespace

// Maps a type id to its child index: with declared ids 5 and 7, id 7 gives 1. Returns -1 for an
// undeclared id, which bind_layout turns into an error.
int union_child(const ArrowField& field, int8_t type_id) {
    for (size_t i = 0; i < field.union_type_ids.size(); i++) {
        if (field.union_type_ids[i] == type_id) return static_cast<int>(i);
    }
    return -1;
}

// Reads run end i, counted from the offset of the ends array, and widens it to 64 bits. The
// default branch serves Int64, the only other kind parse_field lets through.
int64_t run_end_at(const ArrowColumn& ends, ArrowKind kind, int64_t i) {
    int64_t at = ends.offset() + i;
    switch (kind) {
        case ArrowKind::Int16:
            return ends.buffer<int16_t>(1)[at];
        case ArrowKind::Int32:
            return ends.buffer<int32_t>(1)[at];
        default:
            return ends.buffer<int64_t>(1)[at];
    }
}

// Finds the run containing a row by searching for the first end greater than its logical position.
// With ends 3, 5, 10, offset 2 and row 1, the logical position is 3, which is past the first run,
// so the result is 1. The row must lie within the column; a position beyond the last end would
// still give the last run.
int64_t run_end_physical(const ArrowColumn& column, const ArrowField& field, int64_t row) {
    const auto& ends = column.children[0];
    int64_t logical = column.offset() + row;
    int64_t lo = 0, hi = ends.length() - 1;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (run_end_at(ends, field.children[0].kind, mid) > logical) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// Leaves the schema unreleased; import_schema is the variant that consumes it.
qm::Result<ArrowField> parse_arrow_field(const ArrowSchema& schema) {
    return parse_field(schema, 0);
}

qm::Result<ArrowColumn> bind_arrow_column(const ArrowArray& array, const ArrowField& field) {
    return bind_column(array, field, 0);
}

// Copies the array struct to the heap so that its address survives moves of the batch, as the
// bound columns point to it. The copy is shallow, so the source must give up its release callback.
RecordBatch::RecordBatch(ArrowArray array, ArrowField schema)
    : array_(std::make_unique<ArrowArray>(array)), schema_(std::move(schema)) {}

RecordBatch::~RecordBatch() {
    // A moved-from batch has no array, and a released array has a null callback; neither may be
    // released again.
    if (array_ && array_->release) array_->release(array_.get());
}

// Consumes the schema whether or not parsing succeeds. Releasing it before returning is fine
// because the field holds its own copies of the names, formats and metadata.
qm::Result<ArrowField> import_schema(ArrowSchema& schema) {
    auto field = parse_arrow_field(schema);
    if (schema.release) schema.release(&schema);
    return field;
}

qm::Result<RecordBatch> import_record_batch(ArrowArray& array, ArrowSchema& schema) {
    // The batch owns the array from here on, so it is released on every path.
    RecordBatch batch(array, ArrowField{});
    // Marks the caller's struct as released, so the callback can't run a second time through it.
    array.release = nullptr;
    auto field = import_schema(schema);
    if (!field) return std::unexpected(field.error());
    if (field->kind != ArrowKind::Struct || field->dictionary) return qm::fail("top-level field is not a struct");
    batch.schema_ = std::move(*field);
    // Binding must use the batch's copy: the root column keeps its address, and the caller's
    // struct would now be rejected as already released.
    auto root = bind_arrow_column(*batch.array_, batch.schema_);
    if (!root) return std::unexpected(root.error());
    // A record batch has no place for null rows at the top level, so a root with a validity bitmap
    // is refused.
    if (root->validity) return qm::fail("top-level struct has nulls");
    batch.root_ = std::move(*root);
    return batch;
}

}  // namespace duckdb_ffi
