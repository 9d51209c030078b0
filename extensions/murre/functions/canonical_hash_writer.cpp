/*
 * Turns DuckDB types and cell values into one fixed byte stream and feeds it to SHA-256 through a
 * buffered state. MurreCanonicalHashWriteValue frames a value with its type and null flag,
 * WritePayload picks the encoding, and nested values come back through
 * MurreCanonicalHashWriteValue, while VARIANT blobs have a node walker of their own. The column
 * writer yields the same bytes for a column of a chunk: its constructor encodes the constant start
 * of the record, Load runs once per chunk and Write once per row. Both routes must stay
 * byte-for-byte equal, and changing a tag, width or order changes the digests.
 */
#include "extensions/murre/functions/canonical_hash_writer.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/serializer/varint.hpp"
#include "duckdb/common/types/variant.hpp"
#include "duckdb/common/types/vector.hpp"

namespace duckdb {

MurreCanonicalHashState::MurreCanonicalHashState() : context(EVP_MD_CTX_new()) {
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing a null context does nothing.
        EVP_MD_CTX_free(context);
        throw std::runtime_error("SHA256 Error");
    }
    // Matches the limit in Append, so the buffer never has to grow; clear() keeps the capacity
    // from row to row.
    buffer.reserve(4096);
}

MurreCanonicalHashState::~MurreCanonicalHashState() {
    EVP_MD_CTX_free(context);
}

// Needed before the state is used again after Finish, because a finalised context takes no more
// updates. It also drops bytes that were buffered but not yet digested.
void MurreCanonicalHashState::Reset() {
    buffer.clear();
    // Reuses the digest already set on the context: no provider look-up (and its locks) per row.
    if (EVP_DigestInit_ex2(context, nullptr, nullptr) != 1) throw std::runtime_error("SHA256 Error");
}

void MurreCanonicalHashState::Flush() {
    if (buffer.empty()) return;
    if (EVP_DigestUpdate(context, buffer.data(), buffer.size()) != 1) throw std::runtime_error("SHA256 Error");
    buffer.clear();
}

// Splitting the input over several calls does not change the digest, since only the order of the
// bytes matters. The buffer holds at most 4096 bytes: with 4000 waiting, a 200-byte write flushes
// the 4000 and then buffers the 200.
void MurreCanonicalHashState::Append(const void* data, size_t size) {
    if (buffer.size() + size > 4096) Flush();
    // A write this large skips the buffer. The flush above has already run, because the size alone
    // exceeds the limit, so earlier bytes still reach the digest first.
    if (size > 4096) {
        if (EVP_DigestUpdate(context, data, size) != 1) throw std::runtime_error("SHA256 Error");
        return;
    }
    buffer.append(static_cast<const char*>(data), size);
}

// Digests what is still buffered, then closes the hash. Call Reset before appending again.
std::array<uint8_t, 32> MurreCanonicalHashState::Finish() {
    Flush();
    std::array<uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &size) != 1 || size != 32) throw std::runtime_error("SHA256 Error");
    return digest;
}

namespace {

// Writes the lowest byte first by shifting, so the result does not depend on the host's byte
// order: the uint16_t 0x0102 becomes 02 01.
template <class T>
void WriteLittle(MurreCanonicalHashState& state, T value) {
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    state.Append(bytes, sizeof(T));
}

// Copies the bit pattern without converting the number. Floats therefore hash by representation:
// 0.0f gives 0x00000000 and -0.0f gives 0x80000000, so the two hash differently although they
// compare equal.
template <class To, class From>
To Bits(From value) {
    static_assert(sizeof(To) == sizeof(From));
    To out;
    std::memcpy(&out, &value, sizeof(To));
    return out;
}

// Tags carry a length like any other string, so "type" takes 12 bytes: eight for the length 4,
// then the four letters.
void WriteTag(MurreCanonicalHashState& state, std::string_view tag) {
    MurreCanonicalHashWriteString(state, tag);
}

// The low half goes first, which makes the 16 bytes little-endian as a whole.
void Write128(MurreCanonicalHashState& state, uint64_t lower, uint64_t upper) {
    MurreCanonicalHashWriteU64(state, lower);
    MurreCanonicalHashWriteU64(state, upper);
}

// Reads a fixed-width little-endian field of a VARIANT blob.
template <class T>
T Load(const uint8_t* at) {
    T value;
    // Fields in the blob may start at any byte offset, so the value is copied out and not read
    // through a cast pointer.
    std::memcpy(&value, at, sizeof(T));
    return value;
}

// Nodes nest by recursion; a bound keeps a hostile document from exhausting the thread's stack.
constexpr uint32_t kMaxVariantDepth = 10000;

// Declared ahead because objects and nodes call each other.
void WriteVariantNode(MurreCanonicalHashState& state, const UnifiedVariantVectorData& variant, uint32_t node,
                      uint32_t depth);

// Hashes each field's value into a digest of its own and then sorts the fields, so {"a":1,"b":2}
// and {"b":2,"a":1} give the same bytes. The parent's state receives only the field count, the
// keys and the 32-byte digests.
void WriteVariantObject(MurreCanonicalHashState& state, const UnifiedVariantVectorData& variant, const uint8_t* at,
                        uint32_t depth) {
    auto count = VarintDecode<uint32_t>(at);
    // VarintDecode moves `at` past what it reads. The index of the first child is present only
    // when there are children, so an empty object must not try to read it.
    uint32_t first = count ? VarintDecode<uint32_t>(at) : 0;
    std::vector<std::pair<std::string, std::array<uint8_t, 32>>> fields;
    fields.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // A field's key and value share the position first + i, each looked up in its own index
        // list.
        auto node = variant.GetValuesIndex(0, first + i);
        auto& key = variant.GetKey(0, variant.GetKeysIndex(0, first + i));
        MurreCanonicalHashState field;
        WriteVariantNode(field, variant, node, depth + 1);
        fields.emplace_back(key.GetString(), field.Finish());
    }
    // std::string and std::array compare as unsigned bytes, a proper prefix first.
    std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
        auto c = std::string_view(a.first).compare(b.first);
        // Equal keys fall back to comparing digests, so even repeated keys end up in an order that
        // does not depend on storage.
        return c != 0 ? c < 0 : a.second < b.second;
    });
    MurreCanonicalHashWriteU64(state, fields.size());
    for (auto& [key, digest] : fields) {
        MurreCanonicalHashWriteString(state, key);
        MurreCanonicalHashWriteString(state, std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
    }
}

// Writes a tag, the kind byte and then a payload whose form depends on the kind. The kind is part
// of the hash, so the number 1 stored as INT8 differs from 1 stored as INT32. A throw can leave
// the state partly fed, so it must be reset or discarded afterwards.
void WriteVariantNode(MurreCanonicalHashState& state, const UnifiedVariantVectorData& variant, uint32_t node,
                      uint32_t depth) {
    // The root has depth 0 and each object or array adds one, so a node at depth 10000 is still
    // accepted and one at 10001 is refused.
    if (depth > kMaxVariantDepth) {
        throw InvalidInputException("canonical table hash does not support VARIANT values nested deeper than %u",
                                    kMaxVariantDepth);
    }
    WriteTag(state, "variant-node-v1");
    auto kind = static_cast<uint8_t>(variant.GetTypeId(0, node));
    MurreCanonicalHashWriteU8(state, kind);
    // Row 0 is used throughout because WriteVariant builds a vector holding a single value.
    auto at = reinterpret_cast<const uint8_t*>(variant.GetData(0).GetData()) + variant.GetByteOffset(0, node);
    // Reads the blob's varint length and writes it back as the fixed eight-byte length of
    // MurreCanonicalHashWriteString. It captures `at` by reference, so the view starts just after
    // the length.
    auto bytes = [&] {
        auto length = VarintDecode<uint32_t>(at);
        MurreCanonicalHashWriteString(state, std::string_view(reinterpret_cast<const char*>(at), length));
    };
    switch (static_cast<VariantLogicalType>(kind)) {
        case VariantLogicalType::VARIANT_NULL:
            return;
        case VariantLogicalType::BOOL_TRUE:
            return MurreCanonicalHashWriteU8(state, 1);
        case VariantLogicalType::BOOL_FALSE:
            return MurreCanonicalHashWriteU8(state, 0);
        case VariantLogicalType::INT8:
        case VariantLogicalType::UINT8:
            return MurreCanonicalHashWriteU8(state, Load<uint8_t>(at));
        case VariantLogicalType::INT16:
        case VariantLogicalType::UINT16:
            return MurreCanonicalHashWriteU16(state, Load<uint16_t>(at));
        // The kinds in this group share a four-byte payload, copied as raw bits; the kind byte
        // written above keeps them apart.
        case VariantLogicalType::INT32:
        case VariantLogicalType::UINT32:
        case VariantLogicalType::DATE:
        case VariantLogicalType::FLOAT:
            return MurreCanonicalHashWriteU32(state, Load<uint32_t>(at));
        case VariantLogicalType::INT64:
        case VariantLogicalType::UINT64:
        case VariantLogicalType::DOUBLE:
        case VariantLogicalType::TIME_MICROS:
        case VariantLogicalType::TIME_NANOS:
        case VariantLogicalType::TIMESTAMP_SEC:
        case VariantLogicalType::TIMESTAMP_MILIS:
        case VariantLogicalType::TIMESTAMP_MICROS:
        case VariantLogicalType::TIMESTAMP_NANOS:
        case VariantLogicalType::TIME_MICROS_TZ:
        case VariantLogicalType::TIMESTAMP_MICROS_TZ:
            return MurreCanonicalHashWriteU64(state, Load<uint64_t>(at));
        case VariantLogicalType::INT128:
        case VariantLogicalType::UINT128:
        case VariantLogicalType::UUID:
            return Write128(state, Load<uint64_t>(at), Load<uint64_t>(at + 8));
        case VariantLogicalType::DECIMAL: {
            // Width and scale are varints in front of the unscaled number, and the width decides
            // how many bytes follow: width 12 is above 9 and within 18, so eight bytes are read.
            // The number is hashed at its stored size, unlike a DECIMAL column, which WritePayload
            // widens to 128 bits.
            auto width = VarintDecode<uint32_t>(at);
            auto scale = VarintDecode<uint32_t>(at);
            MurreCanonicalHashWriteU8(state, static_cast<uint8_t>(width));
            MurreCanonicalHashWriteU8(state, static_cast<uint8_t>(scale));
            if (width <= 4) return MurreCanonicalHashWriteU16(state, Load<uint16_t>(at));
            if (width <= 9) return MurreCanonicalHashWriteU32(state, Load<uint32_t>(at));
            if (width <= 18) return MurreCanonicalHashWriteU64(state, Load<uint64_t>(at));
            if (width <= 38) return Write128(state, Load<uint64_t>(at), Load<uint64_t>(at + 8));
            throw InternalException("Can't handle decimal of width: %d", static_cast<int>(width));
        }
        case VariantLogicalType::VARCHAR:
        case VariantLogicalType::BLOB:
        case VariantLogicalType::BIGNUM:
        case VariantLogicalType::BITSTRING:
            return bytes();
        case VariantLogicalType::INTERVAL:
            // Three fields lie side by side: four bytes at offset 0, four at offset 4 and eight at
            // offset 8.
            MurreCanonicalHashWriteU32(state, Load<uint32_t>(at));
            MurreCanonicalHashWriteU32(state, Load<uint32_t>(at + 4));
            return MurreCanonicalHashWriteU64(state, Load<uint64_t>(at + 8));
        case VariantLogicalType::OBJECT:
            return WriteVariantObject(state, variant, at, depth);
        case VariantLogicalType::ARRAY: {
            // Has the same header as an object, but elements go straight into the parent's state
            // in stored order, so [1,2] and [2,1] hash differently.
            auto count = VarintDecode<uint32_t>(at);
            uint32_t first = count ? VarintDecode<uint32_t>(at) : 0;
            MurreCanonicalHashWriteU64(state, count);
            for (uint32_t i = 0; i < count; ++i) {
                WriteVariantNode(state, variant, variant.GetValuesIndex(0, first + i), depth + 1);
            }
            return;
        }
        default:
            // This engine has no GEOMETRY node (kind 33); it is refused with every other unlisted kind.
            throw InvalidInputException("canonical table hash does not yet support VARIANT node type: %u",
                                        static_cast<unsigned>(kind));
    }
}

// Wraps the value in a one-row vector to reach the unified VARIANT layout, then walks from node 0,
// the root. The vector and format must outlive `variant`, which reads through them.
void WriteVariant(MurreCanonicalHashState& state, const Value& value) {
    Vector vector(value);
    RecursiveUnifiedVectorFormat format;
    Vector::RecursiveToUnifiedFormat(vector, 1, format);
    UnifiedVariantVectorData variant(format);
    WriteTag(state, "variant-v2");
    WriteVariantNode(state, variant, 0, 0);
}

// Expects a non-null value whose type record is already written, so the cases add only what the
// type leaves open. Signed numbers keep their two's-complement bits: TINYINT -1 is written as
// 0xFF.
void WritePayload(MurreCanonicalHashState& state, const Value& value) {
    auto& type = value.type();
    switch (type.id()) {
        case LogicalTypeId::BOOLEAN:
            return MurreCanonicalHashWriteU8(state, value.GetValueUnsafe<bool>() ? 1 : 0);
        case LogicalTypeId::TINYINT:
            return MurreCanonicalHashWriteU8(state, static_cast<uint8_t>(value.GetValueUnsafe<int8_t>()));
        case LogicalTypeId::UTINYINT:
            return MurreCanonicalHashWriteU8(state, value.GetValueUnsafe<uint8_t>());
        case LogicalTypeId::SMALLINT:
            return MurreCanonicalHashWriteU16(state, static_cast<uint16_t>(value.GetValueUnsafe<int16_t>()));
        case LogicalTypeId::USMALLINT:
            return MurreCanonicalHashWriteU16(state, value.GetValueUnsafe<uint16_t>());
        case LogicalTypeId::INTEGER:
        case LogicalTypeId::DATE:
            return MurreCanonicalHashWriteU32(state, static_cast<uint32_t>(value.GetValueUnsafe<int32_t>()));
        case LogicalTypeId::UINTEGER:
            return MurreCanonicalHashWriteU32(state, value.GetValueUnsafe<uint32_t>());
        case LogicalTypeId::BIGINT:
        case LogicalTypeId::TIME:
        case LogicalTypeId::TIMESTAMP_SEC:
        case LogicalTypeId::TIMESTAMP_MS:
        case LogicalTypeId::TIMESTAMP:
        case LogicalTypeId::TIMESTAMP_NS:
        case LogicalTypeId::TIMESTAMP_TZ:
        case LogicalTypeId::TIME_NS:
            return MurreCanonicalHashWriteU64(state, static_cast<uint64_t>(value.GetValueUnsafe<int64_t>()));
        case LogicalTypeId::TIME_TZ:
            return MurreCanonicalHashWriteU64(state, value.GetValueUnsafe<dtime_tz_t>().bits);
        case LogicalTypeId::UBIGINT:
            return MurreCanonicalHashWriteU64(state, value.GetValueUnsafe<uint64_t>());
        case LogicalTypeId::DECIMAL: {
            uint8_t width, scale;
            type.GetDecimalProperties(width, scale);
            // Storage size follows the width, but the hash takes 128 bits in each case. A
            // DECIMAL(4,2) of 1.25 is stored as the int16_t 125 and written as width 4, scale 2,
            // low half 125, high half 0. Negative numbers are sign-extended into the high half.
            hugeint_t unscaled;
            switch (type.InternalType()) {
                case PhysicalType::INT16:
                    unscaled = hugeint_t(value.GetValueUnsafe<int16_t>());
                    break;
                case PhysicalType::INT32:
                    unscaled = hugeint_t(value.GetValueUnsafe<int32_t>());
                    break;
                case PhysicalType::INT64:
                    unscaled = hugeint_t(value.GetValueUnsafe<int64_t>());
                    break;
                default:
                    unscaled = value.GetValueUnsafe<hugeint_t>();
            }
            MurreCanonicalHashWriteU8(state, width);
            MurreCanonicalHashWriteU8(state, scale);
            return Write128(state, unscaled.lower, static_cast<uint64_t>(unscaled.upper));
        }
        case LogicalTypeId::FLOAT:
            return MurreCanonicalHashWriteU32(state, Bits<uint32_t>(value.GetValueUnsafe<float>()));
        case LogicalTypeId::DOUBLE:
            return MurreCanonicalHashWriteU64(state, Bits<uint64_t>(value.GetValueUnsafe<double>()));
        case LogicalTypeId::CHAR:
        case LogicalTypeId::VARCHAR:
        case LogicalTypeId::BLOB:
        case LogicalTypeId::BIT:
        case LogicalTypeId::BIGNUM:
            return MurreCanonicalHashWriteString(state, StringValue::Get(value));
        case LogicalTypeId::INTERVAL: {
            auto interval = value.GetValueUnsafe<interval_t>();
            // The three parts are hashed as stored, without normalising, so 1 month and 30 days
            // give different bytes.
            MurreCanonicalHashWriteU32(state, static_cast<uint32_t>(interval.months));
            MurreCanonicalHashWriteU32(state, static_cast<uint32_t>(interval.days));
            return MurreCanonicalHashWriteU64(state, static_cast<uint64_t>(interval.micros));
        }
        case LogicalTypeId::UHUGEINT: {
            auto v = value.GetValueUnsafe<uhugeint_t>();
            return Write128(state, v.lower, v.upper);
        }
        case LogicalTypeId::HUGEINT:
        case LogicalTypeId::UUID: {
            auto v = value.GetValueUnsafe<hugeint_t>();
            return Write128(state, v.lower, static_cast<uint64_t>(v.upper));
        }
        case LogicalTypeId::STRUCT: {
            auto& fields = StructType::GetChildTypes(type);
            auto& children = StructValue::GetChildren(value);
            // Field names and types are written with each child, and the order is that of the
            // declaration, so renaming or reordering fields changes the hash.
            MurreCanonicalHashWriteU64(state, fields.size());
            for (size_t i = 0; i < fields.size(); ++i) {
                MurreCanonicalHashWriteString(state, fields[i].first);
                MurreCanonicalHashWriteType(state, fields[i].second);
                MurreCanonicalHashWriteValue(state, children[i]);
            }
            return;
        }
        case LogicalTypeId::LIST: {
            auto& children = ListValue::GetChildren(value);
            // The element type precedes the count, so it is recorded for an empty list too.
            MurreCanonicalHashWriteType(state, ListType::GetChildType(type));
            MurreCanonicalHashWriteU64(state, children.size());
            for (auto& child : children) MurreCanonicalHashWriteValue(state, child);
            return;
        }
        case LogicalTypeId::MAP: {
            // A map is stored as a list of key and value structs, and its entries are hashed in
            // stored order. Two maps with the same pairs in another order therefore hash
            // differently.
            auto& entries = ListValue::GetChildren(value);
            MurreCanonicalHashWriteType(state, MapType::KeyType(type));
            MurreCanonicalHashWriteType(state, MapType::ValueType(type));
            MurreCanonicalHashWriteU64(state, entries.size());
            for (auto& entry : entries) MurreCanonicalHashWriteValue(state, entry);
            return;
        }
        case LogicalTypeId::ENUM:
            // Uses the label and not its position in the enum's dictionary.
            return MurreCanonicalHashWriteString(state, value.ToString());
        case LogicalTypeId::UNION: {
            // Only the active member is hashed, with its tag, so two members of the same type
            // holding equal values still differ.
            auto tag = UnionValue::GetTag(value);
            MurreCanonicalHashWriteU8(state, static_cast<uint8_t>(tag));
            MurreCanonicalHashWriteType(state, UnionType::GetMemberType(type, tag));
            return MurreCanonicalHashWriteValue(state, UnionValue::GetValue(value));
        }
        case LogicalTypeId::ARRAY: {
            auto& children = ArrayValue::GetChildren(value);
            MurreCanonicalHashWriteType(state, ArrayType::GetChildType(type));
            MurreCanonicalHashWriteU64(state, ArrayType::GetSize(type));
            MurreCanonicalHashWriteU64(state, children.size());
            for (auto& child : children) MurreCanonicalHashWriteValue(state, child);
            return;
        }
        case LogicalTypeId::VARIANT:
            return WriteVariant(state, value);
        default:
            throw InvalidInputException("canonical table hash does not yet support type: %s", type.ToString());
    }
}

}  // namespace

void MurreCanonicalHashWriteU8(MurreCanonicalHashState& state, uint8_t value) {
    state.Append(&value, 1);
}

void MurreCanonicalHashWriteU16(MurreCanonicalHashState& state, uint16_t value) {
    WriteLittle(state, value);
}

void MurreCanonicalHashWriteU32(MurreCanonicalHashState& state, uint32_t value) {
    WriteLittle(state, value);
}

void MurreCanonicalHashWriteU64(MurreCanonicalHashState& state, uint64_t value) {
    WriteLittle(state, value);
}

// The length in front keeps neighbouring strings apart: "ab" then "c" does not give the same bytes
// as "a" then "bc".
void MurreCanonicalHashWriteString(MurreCanonicalHashState& state, std::string_view bytes) {
    MurreCanonicalHashWriteU64(state, bytes.size());
    state.Append(bytes.data(), bytes.size());
}

// The id alone does not tell DECIMAL(4,1) from DECIMAL(10,2), so the type's text follows it. Both
// the numeric ids and the wording of ToString are thus part of the hash.
void MurreCanonicalHashWriteType(MurreCanonicalHashState& state, const LogicalType& type) {
    WriteTag(state, "type");
    MurreCanonicalHashWriteU32(state, static_cast<uint32_t>(type.id()));
    MurreCanonicalHashWriteString(state, type.ToString());
}

// A NULL still writes its type and a 0 flag, so a NULL INTEGER and a NULL VARCHAR differ. An
// INTEGER cell takes 49 bytes: 13 for the "value" tag, 31 for the type record, one for the flag
// and four for the number.
void MurreCanonicalHashWriteValue(MurreCanonicalHashState& state, const Value& value) {
    WriteTag(state, "value");
    MurreCanonicalHashWriteType(state, value.type());
    MurreCanonicalHashWriteU8(state, value.IsNull() ? 0 : 1);
    if (!value.IsNull()) WritePayload(state, value);
}

namespace {

// Appends to a string instead of a digest, to encode a type record once.
class ByteCollector {
   public:
    // These methods must produce the same bytes as the MurreCanonicalHashWrite functions, since
    // the result replaces their output.
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
    }
    void U64(uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes += static_cast<char>(v >> (8 * i));
    }
    void Text(std::string_view t) {
        U64(t.size());
        bytes.append(t);
    }
    std::string bytes;
};

// Lists the types that Write can read straight from column memory; the others take the slower
// route through Value. A type added here also needs the right case in Write, whose default reads
// eight bytes.
bool FlatType(LogicalTypeId id) {
    switch (id) {
        case LogicalTypeId::BOOLEAN:
        case LogicalTypeId::TINYINT:
        case LogicalTypeId::UTINYINT:
        case LogicalTypeId::SMALLINT:
        case LogicalTypeId::USMALLINT:
        case LogicalTypeId::INTEGER:
        case LogicalTypeId::UINTEGER:
        case LogicalTypeId::DATE:
        case LogicalTypeId::BIGINT:
        case LogicalTypeId::UBIGINT:
        case LogicalTypeId::TIME:
        case LogicalTypeId::TIMESTAMP_SEC:
        case LogicalTypeId::TIMESTAMP_MS:
        case LogicalTypeId::TIMESTAMP:
        case LogicalTypeId::TIMESTAMP_NS:
        case LogicalTypeId::TIMESTAMP_TZ:
        case LogicalTypeId::TIME_NS:
        case LogicalTypeId::FLOAT:
        case LogicalTypeId::DOUBLE:
        case LogicalTypeId::VARCHAR:
        case LogicalTypeId::BLOB:
            return true;
        default:
            return false;
    }
}

// The stored bits of row `index` read as T (an unsigned type of the same width for numbers).
template <class T>
T At(const UnifiedVectorFormat& format, idx_t index) {
    T value;
    // `index` is the position in storage, after the selection vector has been applied, and not the
    // row number.
    std::memcpy(&value, format.data + index * sizeof(T), sizeof(T));
    return value;
}

}  // namespace

MurreCanonicalHashColumnWriter::MurreCanonicalHashColumnWriter(const LogicalType& type_p)
    : type(type_p), flat(FlatType(type_p.id())) {
    // Repeats the opening of MurreCanonicalHashWriteValue: the "value" tag, then the type record.
    // For INTEGER this is 44 bytes that no longer have to be built for each cell.
    ByteCollector collector;
    collector.Text("value");
    collector.Text("type");
    collector.U32(static_cast<uint32_t>(type.id()));
    collector.Text(type.ToString());
    prefix = std::move(collector.bytes);
}

// Call once per chunk before any Write. Only a pointer to the column is kept, so the chunk must
// stay alive until its last row is written.
void MurreCanonicalHashColumnWriter::Load(Vector& column_p, idx_t count) {
    column = &column_p;
    if (flat) column->ToUnifiedFormat(count, format);
}

void MurreCanonicalHashColumnWriter::Write(MurreCanonicalHashState& state, idx_t row) {
    if (!flat) return MurreCanonicalHashWriteValue(state, column->GetValue(row));
    state.Append(prefix.data(), prefix.size());
    // Constant and dictionary columns map several rows to one stored entry; in a constant column
    // each row maps to index 0. Validity is looked up by this index too, not by row.
    auto index = format.sel->get_index(row);
    if (!format.validity.RowIsValid(index)) return MurreCanonicalHashWriteU8(state, 0);
    MurreCanonicalHashWriteU8(state, 1);
    switch (type.id()) {
        case LogicalTypeId::BOOLEAN:
            return MurreCanonicalHashWriteU8(state, At<bool>(format, index) ? 1 : 0);
        case LogicalTypeId::TINYINT:
        case LogicalTypeId::UTINYINT:
            return MurreCanonicalHashWriteU8(state, At<uint8_t>(format, index));
        case LogicalTypeId::SMALLINT:
        case LogicalTypeId::USMALLINT:
            return MurreCanonicalHashWriteU16(state, At<uint16_t>(format, index));
        case LogicalTypeId::INTEGER:
        // Signed, unsigned and FLOAT cells give the same bytes as in WritePayload, because both
        // routes write the stored bits unchanged.
        case LogicalTypeId::UINTEGER:
        case LogicalTypeId::DATE:
        case LogicalTypeId::FLOAT:
            return MurreCanonicalHashWriteU32(state, At<uint32_t>(format, index));
        case LogicalTypeId::VARCHAR:
        case LogicalTypeId::BLOB: {
            // A short string keeps its characters inside string_t itself, so the view may point
            // into this local copy, which has to live until the write returns.
            auto text = At<string_t>(format, index);
            return MurreCanonicalHashWriteString(state, std::string_view(text.GetData(), text.GetSize()));
        }
        default:  // the 64-bit types, DOUBLE's bits included
            return MurreCanonicalHashWriteU64(state, At<uint64_t>(format, index));
    }
}

}  // namespace duckdb
