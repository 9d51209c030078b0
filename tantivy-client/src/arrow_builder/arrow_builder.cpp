/*
 * Maps index fields to Arrow columns and packs rows into arrays for the Arrow C data interface.
 * arrow_schema picks the columns; the resulting OutputSchema drives both export_schema and
 * BatchBuilder, so the children of schema and batch come in the same order. Rows pass through
 * append into one Column per output column, and finish moves those buffers into heap objects hung
 * on private_data. The consumer frees them by calling the top-level release callback, which
 * releases the children first.
 */
#include "tantivy-client/src/arrow_builder/arrow_builder.hpp"

#include <cstring>
#include <memory>

#include "tantivy-client/src/reader/doc_values.hpp"

namespace tantivy_client::arrow_builder {

namespace {

// Strings from the Arrow C data interface: unsigned and signed 64-bit integers, doubles, booleans,
// nanosecond timestamps without a time zone, and UTF-8 with 32-bit offsets. JSON travels as UTF-8
// text.
fts::LibResult<std::string> format_of(const fts::FieldEntry& f) {
    switch (f.type) {
        case fts::FieldType::U64:
            return "L";
        case fts::FieldType::I64:
            return "l";
        case fts::FieldType::F64:
            return "g";
        case fts::FieldType::Bool:
            return "b";
        case fts::FieldType::Date:
            return "tsn:";
        case fts::FieldType::Text:
        case fts::FieldType::Json:
            return "u";
    }
    return fts::invalid_argument("unsupported field type for Arrow conversion");
}

// Backs one ArrowSchema: the struct's raw pointers lead into these members, so the object must
// stay alive and unchanged until release_schema deletes it.
struct OwnedSchema {
    std::string format, name;
    std::vector<ArrowSchema> child_schemas;
    std::vector<ArrowSchema*> children;
};

void release_schema(ArrowSchema* s) {
    if (!s || !s->release) return;
    // Children go first, because deleting the private data frees the memory they sit in. A child
    // whose release is null was already released or moved out by the consumer and is skipped.
    for (std::int64_t i = 0; i < s->n_children; ++i)
        if (s->children[i]->release) s->children[i]->release(s->children[i]);
    delete static_cast<OwnedSchema*>(s->private_data);
    s->release = nullptr;
}

// Takes the addresses of the strings and children while `owned` holds them; they stay valid after
// owned.release(), which hands over the same heap object without moving it.
void fill_schema(ArrowSchema& s, std::unique_ptr<OwnedSchema> owned, std::int64_t flags) {
    s = ArrowSchema{};
    s.format = owned->format.c_str();
    s.name = owned->name.c_str();
    s.flags = flags;
    s.n_children = static_cast<std::int64_t>(owned->children.size());
    s.children = owned->children.empty() ? nullptr : owned->children.data();
    s.release = release_schema;
    s.private_data = owned.release();
}

// Backs one ArrowArray. `buffers` points into `storage` and `children` into `child_arrays`, so
// neither source may be resized once the pointers are taken.
struct OwnedArray {
    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<const void*> buffers;
    std::vector<ArrowArray> child_arrays;
    std::vector<ArrowArray*> children;
};

void release_array(ArrowArray* a) {
    if (!a || !a->release) return;
    for (std::int64_t i = 0; i < a->n_children; ++i)
        if (a->children[i]->release) a->children[i]->release(a->children[i]);
    delete static_cast<OwnedArray*>(a->private_data);
    a->release = nullptr;
}

void fill_array(ArrowArray& a, std::unique_ptr<OwnedArray> owned, std::int64_t length, std::int64_t nulls) {
    a = ArrowArray{};
    a.length = length;
    a.null_count = nulls;
    a.n_buffers = static_cast<std::int64_t>(owned->buffers.size());
    a.buffers = owned->buffers.data();
    a.n_children = static_cast<std::int64_t>(owned->children.size());
    a.children = owned->children.empty() ? nullptr : owned->children.data();
    a.release = release_array;
    a.private_data = owned.release();
}

template <class T>
void put_value(std::vector<std::uint8_t>& buf, T v) {
    const auto at = buf.size();
    buf.resize(at + sizeof(T));
    std::memcpy(buf.data() + at, &v, sizeof(T));
}

// Numbers and booleans are never empty, so 0 and false count as values.
bool is_empty_json(const fts::JsonValue& v) {
    if (std::holds_alternative<std::monostate>(v.v)) return true;
    if (auto* s = std::get_if<std::string>(&v.v)) return s->empty();
    if (auto* o = std::get_if<fts::JsonObject>(&v.v)) return o->empty();
    return false;
}

}  // namespace

bool OutputSchema::has_score() const {
    for (const auto& c : columns)
        if (c.field == kScoreField) return true;
    return false;
}

std::vector<std::uint32_t> OutputSchema::fields() const {
    std::vector<std::uint32_t> out;
    for (const auto& c : columns)
        if (c.field != kScoreField) out.push_back(c.field);
    return out;
}

fts::LibResult<OutputSchema> arrow_schema(const fts::Schema& schema,
                                          const std::optional<std::vector<std::string>>& projection, bool with_score) {
    OutputSchema out;
    auto add_field = [&](std::uint32_t i) -> fts::LibResult<void> {
        auto format = format_of(schema.fields[i]);
        if (!format) return std::unexpected(format.error());
        out.columns.push_back({schema.fields[i].name, i, *format});
        return {};
    };
    // An absent projection differs from an empty one: the first selects every field, the second
    // yields no columns.
    if (!projection) {
        for (std::uint32_t i = 0; i < schema.fields.size(); ++i)
            if (auto r = add_field(i); !r) return std::unexpected(r.error());
        if (with_score) out.columns.push_back({kScoreName, kScoreField, "f"});
        return out;
    }
    for (const auto& name : *projection) {
        if (name == kScoreName) {
            if (with_score) out.columns.push_back({kScoreName, kScoreField, "f"});
            continue;
        }
        std::uint32_t i = 0;
        while (i < schema.fields.size() && schema.fields[i].name != name) ++i;
        if (i == schema.fields.size()) return fts::invalid_argument("unknown column '" + name + "'");
        if (auto r = add_field(i); !r) return std::unexpected(r.error());
    }
    return out;
}

void export_schema(const OutputSchema& schema, ArrowSchema* out) {
    auto top = std::make_unique<OwnedSchema>();
    top->format = "+s";
    // Sized before any address is taken, since growing the vector later would leave the pointers
    // in `children` dangling.
    top->child_schemas.resize(schema.columns.size());
    for (std::size_t i = 0; i < schema.columns.size(); ++i) {
        auto child = std::make_unique<OwnedSchema>();
        child->format = schema.columns[i].format;
        child->name = schema.columns[i].name;
        fill_schema(top->child_schemas[i], std::move(child),
                    schema.columns[i].field == kScoreField ? 0 : ARROW_FLAG_NULLABLE);
        top->children.push_back(&top->child_schemas[i]);
    }
    fill_schema(*out, std::move(top), 0);
}

// One column's buffers as they grow: validity bits, values (fixed width or bits), and for text
// the offsets with the character data.
struct BatchBuilder::Column {
    enum class Kind { U64, I64, F64, Bool, Utf8, Json, Score } kind;
    std::vector<std::uint8_t> validity, values, data;
    std::int64_t nulls = 0, length = 0;

    // Adds at most one byte, so bits must be written in order from 0. Bit 9 goes to byte 1 under
    // mask 0x02; a false bit needs no write because new bytes are zero.
    void set_bit(std::vector<std::uint8_t>& bits, std::int64_t i, bool on) {
        if (static_cast<std::size_t>(i / 8) >= bits.size()) bits.push_back(0);
        if (on) bits[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    void start() {
        validity.clear();
        values.clear();
        data.clear();
        nulls = length = 0;
        // Text columns hold one more offset than rows, and the first is 0: rows "ab" and "c" give
        // offsets 0, 2, 3.
        if (kind == Kind::Utf8 || kind == Kind::Json) put_value<std::int32_t>(values, 0);
    }
    void append_null() {
        set_bit(validity, length, false);
        ++nulls;
        // This must run before length grows, as a boolean's bit is placed at `length`.
        push_empty();
        ++length;
    }
    // Gives a null row its slot in the values, so row i stays at index i. For text this repeats
    // the last offset, which makes the row zero bytes long.
    void push_empty() {
        switch (kind) {
            case Kind::Bool:
                set_bit(values, length, false);
                break;
            case Kind::Utf8:
            case Kind::Json:
                put_value<std::int32_t>(values, static_cast<std::int32_t>(data.size()));
                break;
            case Kind::Score:
                put_value<float>(values, 0);
                break;
            default:
                put_value<std::uint64_t>(values, 0);
        }
    }
    void append_text(std::string_view s) {
        set_bit(validity, length, true);
        data.insert(data.end(), s.begin(), s.end());
        // Offsets are signed 32-bit, so one batch's text in a column must stay below 2 GiB.
        put_value<std::int32_t>(values, static_cast<std::int32_t>(data.size()));
        ++length;
    }
    // The column's kind decides the conversion: a value that doesn't fit a boolean or numeric
    // column becomes null rather than an error, and text columns pass anything but a string
    // through reader::json_text.
    void append(const fts::JsonValue& v) {
        if (kind == Kind::Json) {
            if (is_empty_json(v)) return append_null();
            if (auto* s = std::get_if<std::string>(&v.v)) return append_text(*s);
            return append_text(reader::json_text(v));
        }
        if (std::holds_alternative<std::monostate>(v.v)) return append_null();
        switch (kind) {
            case Kind::Utf8:
                if (auto* s = std::get_if<std::string>(&v.v)) return append_text(*s);
                return append_text(reader::json_text(v));
            case Kind::Bool: {
                const bool* b = std::get_if<bool>(&v.v);
                if (!b) return append_null();
                set_bit(validity, length, true);
                set_bit(values, length, *b);
                ++length;
                return;
            }
            case Kind::F64: {
                double d;
                if (auto* x = std::get_if<double>(&v.v))
                    d = *x;
                else if (auto* u = std::get_if<std::uint64_t>(&v.v))
                    d = static_cast<double>(*u);
                else if (auto* i = std::get_if<std::int64_t>(&v.v))
                    d = static_cast<double>(*i);
                else
                    return append_null();
                set_bit(validity, length, true);
                put_value(values, d);
                ++length;
                return;
            }
            // U64 and I64 share this branch since both store eight raw bytes: in an I64 column -1
            // is kept as its two's-complement bits, and the format tells the consumer how to read
            // them. A double becomes null here.
            default: {
                std::uint64_t bits;
                if (auto* u = std::get_if<std::uint64_t>(&v.v))
                    bits = *u;
                else if (auto* i = std::get_if<std::int64_t>(&v.v))
                    bits = static_cast<std::uint64_t>(*i);
                else
                    return append_null();
                set_bit(validity, length, true);
                put_value(values, bits);
                ++length;
            }
        }
    }
    void append_score(float s) {
        put_value(values, s);
        ++length;
    }
    void finish(ArrowArray& out) {
        auto owned = std::make_unique<OwnedArray>();
        const bool text = kind == Kind::Utf8 || kind == Kind::Json;
        owned->storage.push_back(std::move(validity));
        owned->storage.push_back(std::move(values));
        if (text) owned->storage.push_back(std::move(data));
        // A column without nulls needs no validity buffer; the score never has one.
        owned->buffers.push_back(nulls > 0 ? owned->storage[0].data() : nullptr);
        owned->buffers.push_back(owned->storage[1].data());
        if (text) owned->buffers.push_back(owned->storage[2].data());
        fill_array(out, std::move(owned), length, nulls);
        // Runs after length and nulls have been passed on, because it zeroes them; it also gives
        // the moved-from vectors a defined empty state.
        start();
    }
};

BatchBuilder::BatchBuilder(const OutputSchema& schema) {
    for (const auto& c : schema.columns) {
        auto col = std::make_unique<Column>();
        using K = Column::Kind;
        // The kind follows the column's format text, so dates share I64 storage with integers; the
        // score is recognised by its field number.
        if (c.field == kScoreField)
            col->kind = K::Score;
        else if (c.format == "L")
            col->kind = K::U64;
        else if (c.format == "l" || c.format == "tsn:")
            col->kind = K::I64;
        else if (c.format == "g")
            col->kind = K::F64;
        else if (c.format == "b")
            col->kind = K::Bool;
        else
            col->kind = K::Utf8;
        col->start();
        columns_.push_back(col.release());
    }
}

BatchBuilder::~BatchBuilder() {
    for (auto* c : columns_) delete c;
}

void BatchBuilder::append(const std::vector<fts::JsonValue>& values, float score) {
    std::size_t next = 0;
    for (auto* c : columns_) {
        // `next` moves only for index fields. With columns a, _score, b, values[0] goes to a and
        // values[1] to b, so `values` needs at least as many entries as there are non-score
        // columns.
        if (c->kind == Column::Kind::Score)
            c->append_score(score);
        else
            c->append(values[next++]);
    }
    ++rows_;
}

void BatchBuilder::append_nulls(std::size_t n) {
    for (auto* c : columns_)
        for (std::size_t i = 0; i < n; ++i) c->append_null();
    rows_ += n;
}

void BatchBuilder::finish(ArrowArray* out) {
    auto top = std::make_unique<OwnedArray>();
    // A struct array has a single buffer, its validity bitmap; a null pointer means that no row of
    // the struct itself is null.
    top->buffers.push_back(nullptr);
    top->child_arrays.resize(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        columns_[i]->finish(top->child_arrays[i]);
        top->children.push_back(&top->child_arrays[i]);
    }
    fill_array(*out, std::move(top), static_cast<std::int64_t>(rows_), 0);
    rows_ = 0;
}

}  // namespace tantivy_client::arrow_builder
