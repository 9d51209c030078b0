/*
 * Converts an IndexMeta to the text of meta.json and back, and adds segment records by reading the
 * file, changing it in memory and replacing it. Writing runs from the per-part JSON builders
 * through meta_text to the directory's atomic write; reading runs from read_meta_bytes to
 * parse_meta, which gathers errors thrown by field_from_json and the JSON library and returns them
 * as Data errors. The names written by the first helpers must match the tables in field_from_json,
 * or a written file could not be read back. Commits take no lock here, so callers must run them
 * one at a time per directory.
 */
#include "tantivy-client/fts/index_meta.hpp"

#include <random>

namespace tantivy_client::fts {

using nlohmann::json;

namespace {

const char* type_name(FieldType t) {
    switch (t) {
        case FieldType::Text:
            return "text";
        case FieldType::U64:
            return "u64";
        case FieldType::I64:
            return "i64";
        case FieldType::F64:
            return "f64";
        case FieldType::Bool:
            return "bool";
        case FieldType::Date:
            return "date";
        case FieldType::Json:
            return "json_object";
    }
    // Reached only by a value with no case above; without a default label, compilers can warn when
    // an enumerator is left unhandled.
    return "text";
}

const char* record_name(IndexRecord r) {
    switch (r) {
        case IndexRecord::Basic:
            return "basic";
        case IndexRecord::WithFreqs:
            return "freq";
        case IndexRecord::WithFreqsAndPositions:
            return "position";
    }
    return "basic";
}

const char* precision_name(DatePrecision p) {
    switch (p) {
        case DatePrecision::Seconds:
            return "seconds";
        case DatePrecision::Milliseconds:
            return "milliseconds";
        case DatePrecision::Microseconds:
            return "microseconds";
        case DatePrecision::Nanoseconds:
            return "nanoseconds";
    }
    return "nanoseconds";
}

// Scans the table for an exact, case-sensitive match; an unknown name gives nullopt, so that the
// caller can word the error.
template <class E, std::size_t N>
std::optional<E> lookup(const std::string& s, const std::pair<const char*, E> (&table)[N]) {
    for (const auto& [n, e] : table)
        if (s == n) return e;
    return std::nullopt;
}

// Yields false, true or {"with_tokenizer": name}. A tokenizer set on a field that is not fast is
// not written, and field_from_json tells the forms apart by testing for a boolean.
json fast_to_json(const FieldEntry& f) {
    if (!f.fast) return false;
    if (f.fast_tokenizer) return json{{"with_tokenizer", *f.fast_tokenizer}};
    return true;
}

// The one value parse_meta accepts under "checksums"; any other is refused rather than taken for
// this layout.
constexpr const char* kChunkChecksums = "chunked";

// Thrown for values that are valid JSON but unknown here; parse_meta catches it, so it does not
// reach callers.
struct MetaError {
    std::string what;
};

// Keys are read with at(), which throws when one is missing or its parent is not an object, so
// each key asked for is mandatory for that field type.
FieldEntry field_from_json(const json& j) {
    FieldEntry f;
    f.name = j.at("name").get<std::string>();
    static const std::pair<const char*, FieldType> types[] = {
        {"text", FieldType::Text}, {"u64", FieldType::U64},   {"i64", FieldType::I64},         {"f64", FieldType::F64},
        {"bool", FieldType::Bool}, {"date", FieldType::Date}, {"json_object", FieldType::Json}};
    auto t = lookup(j.at("type").get<std::string>(), types);
    if (!t) throw MetaError{"unknown field type " + j.at("type").dump()};
    f.type = *t;
    const json& o = j.at("options");
    f.stored = o.at("stored").get<bool>();
    const json& fast = o.at("fast");
    if (fast.is_boolean()) {
        f.fast = fast.get<bool>();
    } else {
        // Only the object form is left, and it implies a fast field; a number or string here makes
        // at() throw.
        f.fast = true;
        f.fast_tokenizer = fast.at("with_tokenizer").get<std::string>();
    }
    if (f.type == FieldType::Text || f.type == FieldType::Json) {
        const json& idx = o.at("indexing");
        // Null means the text is not indexed: text_indexing stays empty, and schema_to_json writes
        // null for it again.
        if (!idx.is_null()) {
            static const std::pair<const char*, IndexRecord> records[] = {
                {"basic", IndexRecord::Basic},
                {"freq", IndexRecord::WithFreqs},
                {"position", IndexRecord::WithFreqsAndPositions}};
            auto r = lookup(idx.at("record").get<std::string>(), records);
            if (!r) throw MetaError{"unknown record option " + idx.at("record").dump()};
            f.text_indexing =
                TextIndexing{idx.at("tokenizer").get<std::string>(), *r, idx.at("fieldnorms").get<bool>()};
        }
        if (f.type == FieldType::Json) f.expand_dots = o.at("expand_dots_enabled").get<bool>();
    } else {
        f.indexed = o.at("indexed").get<bool>();
        f.fieldnorms = o.at("fieldnorms").get<bool>();
        if (f.type == FieldType::Date) {
            static const std::pair<const char*, DatePrecision> precisions[] = {
                {"seconds", DatePrecision::Seconds},
                {"milliseconds", DatePrecision::Milliseconds},
                {"microseconds", DatePrecision::Microseconds},
                {"nanoseconds", DatePrecision::Nanoseconds}};
            auto p = lookup(o.at("precision").get<std::string>(), precisions);
            if (!p) throw MetaError{"unknown date precision " + o.at("precision").dump()};
            f.date_precision = *p;
        }
    }
    return f;
}

std::unexpected<LibError> io(const std::string& m) {
    return std::unexpected(LibError{LibError::Kind::Io, m});
}

}  // namespace

// Draws two 64-bit numbers and spreads each over eight bytes, lowest byte first. The generator is
// seeded once per thread, so concurrent calls share no state and need no lock.
SegmentId new_segment_id() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    SegmentId id;
    for (std::size_t i = 0; i < 16; i += 8) {
        auto v = gen();
        for (std::size_t k = 0; k < 8; ++k) id[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    // The masks keep the random low bits: here 0xAB becomes 0x4B, and in the next step 0xFF
    // becomes 0xBF. Six bits are fixed, leaving 122 drawn ones.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);  // variant 1
    return id;
}

std::string simple_id(const SegmentId& id) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (auto b : id) {
        s.push_back(hex[b >> 4]);
        s.push_back(hex[b & 15]);
    }
    return s;
}

std::string hyphenated_id(const SegmentId& id) {
    std::string simple = simple_id(id), s;
    s.reserve(36);
    for (std::size_t i = 0; i < 32; ++i) {
        // Positions count digits of the undashed text, so the dashes land at 8, 13, 18 and 23 of
        // the result, where parse_segment_id expects them.
        if (i == 8 || i == 12 || i == 16 || i == 20) s.push_back('-');
        s.push_back(simple[i]);
    }
    return s;
}

std::optional<SegmentId> parse_segment_id(std::string_view text) {
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            // Refuses both a missing dash and one in the wrong place, so exactly 32 characters are
            // left in digits for the loop below.
            if (dash != (text[i] == '-')) return std::nullopt;
            if (!dash) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    SegmentId id;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        // Uppercase digits are refused too, which leaves each id a single spelling in either form.
        return -1;
    };
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = val(digits[2 * i]), lo = val(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The high digit comes first, as simple_id writes it: "4b" gives 4 * 16 + 11 = 75.
        id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return id;
}

bool is_segment_file_name(std::string_view name) {
    // The least length is 32 digits, the dot and one character of extension; testing it first
    // keeps name[32] in range.
    if (name.size() < 34 || name[32] != '.') return false;
    return name.substr(0, 32).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

json settings_to_json(const IndexSettings& s) {
    json j = {{"docstore_blocksize", s.docstore_blocksize}, {"docstore_compression", s.lz4 ? "lz4" : "none"}};
    // Written only when it differs from the default; parse_meta reads a missing key as true.
    if (!s.dedicated_thread) j["docstore_compress_dedicated_thread"] = false;
    return j;
}

json schema_to_json(const Schema& s) {
    json arr = json::array();
    for (const auto& f : s.fields) {
        json o = {{"stored", f.stored}, {"fast", fast_to_json(f)}};
        if (f.type == FieldType::Text || f.type == FieldType::Json) {
            // The key is present even without indexing, as null, because field_from_json requires
            // it.
            o["indexing"] = f.text_indexing ? json{{"record", record_name(f.text_indexing->record)},
                                                   {"fieldnorms", f.text_indexing->fieldnorms},
                                                   {"tokenizer", f.text_indexing->tokenizer}}
                                            : json(nullptr);
            if (f.type == FieldType::Json) o["expand_dots_enabled"] = f.expand_dots;
        } else {
            o["indexed"] = f.indexed;
            o["fieldnorms"] = f.fieldnorms;
            if (f.type == FieldType::Date) o["precision"] = precision_name(f.date_precision);
        }
        arr.push_back({{"name", f.name}, {"type", type_name(f.type)}, {"options", o}});
    }
    return arr;
}

json segment_to_json(const SegmentMeta& s) {
    // Stays null for a segment without deletes, since parse_meta needs the key to exist.
    json d = nullptr;
    if (s.deletes) d = {{"num_deleted_docs", s.deletes->num_deleted_docs}, {"opstamp", s.deletes->opstamp}};
    json j = {{"segment_id", hyphenated_id(s.id)}, {"max_doc", s.max_doc}, {"deletes", d}};
    // Left out when false: parse_meta sets the flag from the key's presence alone.
    if (s.chunk_checksums) j["checksums"] = kChunkChecksums;
    return j;
}

json meta_to_json(const IndexMeta& m) {
    json segs = json::array();
    for (const auto& s : m.segments) segs.push_back(segment_to_json(s));
    json j = {{"index_settings", settings_to_json(m.settings)},
              {"segments", segs},
              {"schema", schema_to_json(m.schema)},
              {"opstamp", m.opstamp}};
    if (m.payload) j["payload"] = *m.payload;
    return j;
}

std::string meta_text(const IndexMeta& m) {
    return meta_to_json(m).dump(2) + "\n";
}

LibResult<IndexMeta> parse_meta(std::string_view text) {
    // The last argument turns exceptions off, so a syntax error comes back as a discarded value,
    // tested next.
    auto j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::unexpected(LibError{LibError::Kind::Data, "meta.json is not a JSON object"});
    try {
        IndexMeta m;
        const json& s = j.at("index_settings");
        auto comp = s.at("docstore_compression").get<std::string>();
        if (comp != "lz4" && comp != "none") throw MetaError{"unknown docstore_compression " + comp};
        m.settings.lz4 = comp == "lz4";
        m.settings.docstore_blocksize = s.at("docstore_blocksize").get<std::uint32_t>();
        m.settings.dedicated_thread = s.value("docstore_compress_dedicated_thread", true);
        for (const auto& e : j.at("segments")) {
            SegmentMeta seg;
            auto id = parse_segment_id(e.at("segment_id").get<std::string>());
            if (!id) throw MetaError{"bad segment_id " + e.at("segment_id").dump()};
            seg.id = *id;
            seg.max_doc = e.at("max_doc").get<std::uint32_t>();
            seg.chunk_checksums = e.contains("checksums");
            // The flag must be tested first: e is const, and operator[] on a const object requires
            // the key to exist.
            if (seg.chunk_checksums && e["checksums"] != kChunkChecksums)
                throw MetaError{"unknown checksums " + e["checksums"].dump()};
            const json& d = e.at("deletes");
            if (!d.is_null())
                seg.deletes =
                    DeleteMeta{d.at("num_deleted_docs").get<std::uint32_t>(), d.at("opstamp").get<std::uint64_t>()};
            m.segments.push_back(seg);
        }
        for (const auto& f : j.at("schema")) m.schema.fields.push_back(field_from_json(f));
        m.opstamp = j.at("opstamp").get<std::uint64_t>();
        // A null payload counts as none. Asking contains() first also keeps operator[] from
        // inserting the key into j.
        if (j.contains("payload") && !j["payload"].is_null()) m.payload = j["payload"].get<std::string>();
        return m;
    } catch (const MetaError& e) {
        // Covers unknown names and bad ids; the handler below covers missing keys and wrong JSON
        // types.
        return std::unexpected(LibError{LibError::Kind::Data, e.what});
    } catch (const json::exception& e) {
        return std::unexpected(LibError{LibError::Kind::Data, e.what()});
    }
}

// Writes whatever segments meta holds, none for a new index; commit_segments replaces the file
// through here as well.
LibResult<void> create_index_meta(const Directory& dir, const IndexMeta& meta) {
    std::string text = meta_text(meta);
    auto r = dir.atomic_write(kMetaFile, Bytes(text.begin(), text.end()));
    if (!r) return io(r.error().message);
    return {};
}

LibResult<Bytes> read_meta_bytes(const Directory& dir) {
    // A meta file this large is not one: it is refused before it is read.
    constexpr std::uint64_t kMaxMetaBytes = 64ULL << 20;
    // Read through the handle that was measured: one open, and the bytes of the file measured.
    auto h = dir.get_file_handle(kMetaFile);
    if (!h) return std::unexpected(LibError{LibError::Kind::OpenRead, h.error().to_string()});
    // The limit is 67,108,864 bytes, and a file of exactly that size still passes.
    if ((*h)->len() > kMaxMetaBytes)
        return std::unexpected(LibError{LibError::Kind::Data, "meta.json is larger than 64 MiB"});
    auto bytes = (*h)->read_bytes(0, (*h)->len());
    if (!bytes)
        return std::unexpected(
            LibError{LibError::Kind::OpenRead, DirectoryError::io_error(bytes.error(), kMetaFile).to_string()});
    return bytes->to_vector();
}

LibResult<IndexMeta> read_index_meta(const Directory& dir) {
    auto bytes = read_meta_bytes(dir);
    if (!bytes) return std::unexpected(bytes.error());
    // The view borrows from bytes, which outlives the call; the returned IndexMeta owns its
    // strings.
    return parse_meta(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

LibResult<IndexMeta> commit_segment(const Directory& dir, const SegmentMeta& segment) {
    return commit_segments(dir, {segment});
}

// Existing records keep their order and the new ones follow. Ids are not compared, so a segment
// must be passed only once; an empty list still rewrites the file.
LibResult<IndexMeta> commit_segments(const Directory& dir, const std::vector<SegmentMeta>& segments) {
    auto meta = read_index_meta(dir);
    // Returning before any write is what keeps an unreadable meta file, and the segments it lists,
    // untouched.
    if (!meta) return io("failed to read meta.json: " + meta.error().to_string());
    meta->segments.insert(meta->segments.end(), segments.begin(), segments.end());
    // The previous opstamp and payload are not carried over: the new file holds opstamp 0 and no
    // payload key.
    meta->opstamp = 0;
    meta->payload.reset();
    // Must come before the replacement: otherwise a crash could leave a meta file naming segment
    // files whose directory entries were not yet durable.
    if (auto r = dir.sync_directory(); !r) return io(r.error().message);
    if (auto r = create_index_meta(dir, *meta); !r) return std::unexpected(r.error());
    return meta;
}

}  // namespace tantivy_client::fts
