/*
 * Walks a serialized data chunk or logical type without building any DuckDB object, and throws
 * SerializationException at the first thing it does not accept. The types are read first, into a
 * small tree that holds just what decides the byte layout; that tree then drives the reading of
 * the column vectors. Value slots are charged to a budget before the vectors that need them are
 * read. The cursor is a copy, so the caller's position does not move, while the budget is the
 * caller's own variable and stays reduced after the call.
 */
#include "extensions/murre/wire/murre_chunk_check.hpp"

#include <algorithm>
#include <vector>

#include "duckdb/common/extra_type_info.hpp"
#include "duckdb/common/types.hpp"
#include "duckdb/common/types/decimal.hpp"
#include "duckdb/common/types/validity_mask.hpp"
#include "duckdb/common/vector_size.hpp"

namespace duckdb {
namespace {

// The outermost type counts as level 1, so a type at level 33 is refused.
constexpr idx_t kMaxTypeDepth = 32;
constexpr idx_t kMaxChunkRows = STANDARD_VECTOR_SIZE;

// What of a logical type decides how its vectors are laid out in the bytes.
struct CheckedType {
    LogicalTypeId id = LogicalTypeId::INVALID;
    PhysicalType physical = PhysicalType::INVALID;
    // Stays 0 for strings, structs, lists and arrays; FlatVector takes 0 as the sign that the
    // values are not one plain blob.
    idx_t width = 0;       // bytes per value of a constant-size type
    idx_t array_size = 0;  // ARRAY
    uint64_t bound = 0;    // values must stay below it (ENUM indexes, UNION tags); 0: unbounded
    // The element type of a LIST or ARRAY, the fields of a STRUCT, the single key/value struct of
    // a MAP, or the tag followed by the members of a UNION.
    std::vector<CheckedType> children;
};

// The numbers are those in the bytes, since the value read is cast straight to this enum. Kinds
// without a name here end in the default branch of TypeInfoObject and are refused.
enum class InfoKind : uint8_t {
    NONE = 0,  // also ExtraTypeInfoType::INVALID_TYPE_INFO: DuckDB reads it as no information
    GENERIC = 1,
    DECIMAL = 2,
    STRING = 3,
    LIST = 4,
    STRUCT = 5,
    ENUM = 6,
    ARRAY = 9,
};

// A list of what is accepted, so a type id that DuckDB gains later is refused until someone adds
// it here. Nested types, DECIMAL and ENUM are missing because Settle handles them in cases of
// their own.
bool IsScalarTypeId(LogicalTypeId id) {
    switch (id) {
        case LogicalTypeId::SQLNULL:
        case LogicalTypeId::BOOLEAN:
        case LogicalTypeId::TINYINT:
        case LogicalTypeId::SMALLINT:
        case LogicalTypeId::INTEGER:
        case LogicalTypeId::BIGINT:
        case LogicalTypeId::DATE:
        case LogicalTypeId::TIME:
        case LogicalTypeId::TIMESTAMP_SEC:
        case LogicalTypeId::TIMESTAMP_MS:
        case LogicalTypeId::TIMESTAMP:
        case LogicalTypeId::TIMESTAMP_NS:
        case LogicalTypeId::FLOAT:
        case LogicalTypeId::DOUBLE:
        case LogicalTypeId::CHAR:
        case LogicalTypeId::VARCHAR:
        case LogicalTypeId::BLOB:
        case LogicalTypeId::INTERVAL:
        case LogicalTypeId::UTINYINT:
        case LogicalTypeId::USMALLINT:
        case LogicalTypeId::UINTEGER:
        case LogicalTypeId::UBIGINT:
        case LogicalTypeId::TIMESTAMP_TZ:
        case LogicalTypeId::TIME_TZ:
        case LogicalTypeId::TIME_NS:
        case LogicalTypeId::BIT:
        case LogicalTypeId::BIGNUM:
        case LogicalTypeId::UHUGEINT:
        case LogicalTypeId::HUGEINT:
        case LogicalTypeId::POINTER:
        case LogicalTypeId::UUID:
            return true;
        default:
            return false;
    }
}

// Integer types for which DuckDB can expand a sequence vector, with their value range.
bool SequenceRange(LogicalTypeId id, __int128& min, __int128& max) {
    switch (id) {
        case LogicalTypeId::TINYINT:
            min = INT8_MIN, max = INT8_MAX;
            return true;
        case LogicalTypeId::SMALLINT:
            min = INT16_MIN, max = INT16_MAX;
            return true;
        case LogicalTypeId::INTEGER:
            min = INT32_MIN, max = INT32_MAX;
            return true;
        case LogicalTypeId::BIGINT:
            min = INT64_MIN, max = INT64_MAX;
            return true;
        case LogicalTypeId::UTINYINT:
            min = 0, max = UINT8_MAX;
            return true;
        case LogicalTypeId::USMALLINT:
            min = 0, max = UINT16_MAX;
            return true;
        case LogicalTypeId::UINTEGER:
            min = 0, max = UINT32_MAX;
            return true;
        case LogicalTypeId::UBIGINT:
            min = 0, max = UINT64_MAX;
            return true;
        default:
            return false;
    }
}

// A type id in a refusal; ids unknown to DuckDB have no name.
string TypeName(LogicalTypeId id) {
    try {
        return LogicalTypeIdToString(id);
    } catch (const std::exception&) {
        return StringUtil::Format("type id %d", static_cast<int>(id));
    }
}

// A sum or product that wrapped round would look small and pass the budget; the maximum value
// exceeds every smaller budget instead.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
    return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
}

// Value slots that DuckDB allocates for a vector of this type with this capacity, children
// included (DataChunk::Initialize, ListVector::Reserve).
uint64_t Cells(const CheckedType& t, uint64_t capacity) {
    // The vector's own slots come first, then those of its children. With a capacity of 2048, a
    // STRUCT of two INTEGERs gives 2048 + 2 * 2048 = 6144, and an ARRAY of three INTEGERs gives
    // 2048 + 3 * 2048 = 8192.
    uint64_t cells = capacity;
    switch (t.physical) {
        case PhysicalType::STRUCT:
            for (const auto& child : t.children) cells = SaturatingAdd(cells, Cells(child, capacity));
            break;
        case PhysicalType::LIST:
            // A list's child starts with the capacity of the list vector itself; the real number
            // of elements is known only later, and FlatVector charges for it then.
            cells = SaturatingAdd(cells, Cells(t.children[0], capacity));
            break;
        case PhysicalType::ARRAY:
            cells = SaturatingAdd(cells, Cells(t.children[0], SaturatingMul(capacity, t.array_size)));
            break;
        default:
            break;
    }
    return cells;
}

// Serves one check: construct it, then call Chunk or Type once. The methods follow the order of
// the bytes and share the cursor, so each must consume exactly its own part before the next one
// runs.
class ObjectCheck {
   public:
    ObjectCheck(MurreByteCursor cursor, idx_t nesting, uint64_t& budget, const char* subject)
        : c(cursor), nesting(nesting), budget(budget), subject(subject) {}

    // The cursor must stand at the chunk's first field. Reading stops after the last column, so
    // the chunk's own end marker is not looked at here.
    void Chunk() {
        Expect(100);
        auto rows = c.VarUInt(UINT32_MAX);
        if (rows > kMaxChunkRows) Refuse(StringUtil::Format("it claims %llu rows, above %llu", rows, kMaxChunkRows));
        Expect(101);
        auto type_count = ListCount();
        if (type_count == 0) Refuse("it has no columns");
        std::vector<CheckedType> types;
        for (idx_t i = 0; i < type_count; i++) types.push_back(TypeObject(1));
        // DuckDB allocates whole vectors however few rows there are, so a BIGINT column with one
        // row is charged 2048 slots in a default build, the same as a full one.
        auto capacity = std::max<uint64_t>(rows, STANDARD_VECTOR_SIZE);
        for (const auto& t : types) Charge(Cells(t, capacity));
        Expect(102);
        auto column_count = ListCount();
        // The loop below runs over the types and reads one column for each, so the two counts have
        // to agree.
        if (column_count != type_count) {
            Refuse(StringUtil::Format("it has %llu columns for %llu types", column_count, type_count));
        }
        for (const auto& t : types) {
            BeginObject();
            Vector(t, rows, true);
            EndObject();
        }
    }

    void Type() { TypeObject(1); }

   private:
    MurreByteCursor c;
    idx_t nesting;
    uint64_t& budget;
    const char* subject;

    [[noreturn]] void Refuse(const string& what) const {
        throw SerializationException("Murre message holds an invalid %s: %s", subject, what);
    }

    void Expect(field_id_t id) {
        auto got = c.Field();
        if (got != id) {
            throw SerializationException("Failed to deserialize: field id mismatch, expected: %d, got: %d", id, got);
        }
    }

    // Only peeks when the id differs, which leaves the cursor in place for the next Expect or
    // EndObject. A field that is unknown or out of order is therefore refused there rather than
    // skipped.
    bool Optional(field_id_t id) {
        if (c.PeekField() != id) return false;
        c.Field();
        return true;
    }

    // Consumes no bytes, because an object has only an end marker. The count starts at the
    // caller's depth. Each LIST level takes two objects, the type and its information, and a
    // STRUCT level takes a third for the field, so deep structs reach 64 before they reach 32 type
    // levels.
    void BeginObject() {
        if (++nesting > 64) MurreThrowNotEnoughData();
    }

    void EndObject() {
        auto got = c.Field();
        if (got != kMurreEndOfObject) {
            throw SerializationException("Failed to deserialize: expected end of object, but found field id: %d", got);
        }
        nesting--;
    }

    // Every element counted this way takes at least one byte, so a count above the bytes left
    // cannot be true. This also limits the loops and the vectors that grow with the count.
    uint64_t ListCount() {
        auto n = c.VarUInt();
        if (n > c.Remaining()) MurreThrowNotEnoughData();
        return n;
    }

    void SkipString() { c.Skip(c.VarUInt(UINT32_MAX)); }

    // The caller computes the size from the type and the row count, and the claimed length must
    // equal it. The pointer leads into the message itself and may be unaligned, which is why the
    // values are read with memcpy.
    const_data_ptr_t Blob(idx_t expected) {
        auto len = c.VarUInt();
        if (len != expected) {
            throw SerializationException("Tried to read blob of %d size, but only %d elements are available", expected,
                                         len);
        }
        return c.Take(len);
    }

    void Charge(uint64_t cells) {
        // Comparing before subtracting keeps the unsigned budget from wrapping below zero.
        if (cells > budget) Refuse("it would make the reader hold more values than the message can carry");
        budget -= cells;
    }

    CheckedType TypeObject(idx_t depth) {
        if (depth > kMaxTypeDepth) Refuse("a type is nested deeper than 32 levels");
        BeginObject();
        Expect(100);
        CheckedType t;
        t.id = static_cast<LogicalTypeId>(c.VarUInt(UINT8_MAX));
        auto kind = InfoKind::NONE;
        uint64_t decimal_width = 0, decimal_scale = 0;
        // Field 101 is a nullable pointer: a byte tells whether the object follows, and 0 leaves
        // the kind at NONE.
        if (Optional(101) && c.Byte() != 0) kind = TypeInfoObject(t, depth, decimal_width, decimal_scale);
        EndObject();
        // The id comes before its information in the bytes, so the two can be judged against each
        // other only now.
        Settle(t, kind, decimal_width, decimal_scale);
        return t;
    }

    // Stores what it reads in the type and leaves omitted fields at 0. Settle relies on this: a
    // DECIMAL without a width or an ARRAY without a size keeps 0 and fails its range check.
    InfoKind TypeInfoObject(CheckedType& t, idx_t depth, uint64_t& width, uint64_t& scale) {
        BeginObject();
        Expect(100);
        auto kind = static_cast<InfoKind>(c.VarUInt(UINT8_MAX));
        if (Optional(101)) SkipString();
        if (Optional(102)) Refuse("type modifiers are not accepted");
        if (Optional(103) && c.Byte() != 0) Refuse("extension type information is not accepted");
        switch (kind) {
            case InfoKind::NONE:
            case InfoKind::GENERIC:
                break;
            case InfoKind::DECIMAL:
                if (Optional(200)) width = c.VarUInt(UINT8_MAX);
                if (Optional(201)) scale = c.VarUInt(UINT8_MAX);
                break;
            case InfoKind::STRING:
                if (Optional(200)) SkipString();
                break;
            case InfoKind::LIST:
                Expect(200);
                t.children.push_back(TypeObject(depth + 1));
                break;
            case InfoKind::STRUCT:
                if (Optional(200)) {
                    auto n = ListCount();
                    for (idx_t i = 0; i < n; i++) {
                        BeginObject();
                        Expect(0);
                        SkipString();
                        Expect(1);
                        t.children.push_back(TypeObject(depth + 1));
                        EndObject();
                    }
                }
                break;
            case InfoKind::ENUM: {
                Expect(200);
                auto count = c.VarUInt(UINT32_MAX);
                Expect(201);
                auto listed = ListCount();
                if (listed != count) {
                    Refuse(StringUtil::Format("an ENUM claims %llu values but lists %llu", count, listed));
                }
                for (idx_t i = 0; i < count; i++) SkipString();
                // The reader has to hold the dictionary too, so its strings count against the
                // budget like values.
                Charge(count);
                t.bound = count;
                break;
            }
            case InfoKind::ARRAY:
                Expect(200);
                t.children.push_back(TypeObject(depth + 1));
                if (Optional(201)) t.array_size = c.VarUInt(UINT32_MAX);
                break;
            default:
                Refuse(StringUtil::Format("type information of kind %d is not accepted", static_cast<int>(kind)));
        }
        EndObject();
        return kind;
    }

    // Whether the type information fits the type id, and the layout that follows from both.
    void Settle(CheckedType& t, InfoKind kind, uint64_t width, uint64_t scale) {
        // Must run before a case looks at the children: it is what guarantees that children[0]
        // exists for LIST, MAP and ARRAY.
        auto needs = [&](InfoKind k) {
            if (kind != k) Refuse(StringUtil::Format("%s comes without its type information", TypeName(t.id)));
        };
        switch (t.id) {
            case LogicalTypeId::DECIMAL:
                needs(InfoKind::DECIMAL);
                if (width < 1 || width > Decimal::MAX_WIDTH_DECIMAL || scale > width) {
                    Refuse(StringUtil::Format("DECIMAL(%llu,%llu) is out of range", width, scale));
                }
                // DuckDB picks the storage from the width: DECIMAL(9,2) takes 4 bytes per value,
                // DECIMAL(10,2) takes 8.
                t.physical =
                    LogicalType::DECIMAL(static_cast<uint8_t>(width), static_cast<uint8_t>(scale)).InternalType();
                break;
            case LogicalTypeId::ENUM:
                needs(InfoKind::ENUM);
                // The index type grows with the dictionary: 300 values no longer fit one byte, so
                // each index takes two.
                t.physical = EnumTypeInfo::DictType(t.bound);
                break;
            case LogicalTypeId::LIST:
                needs(InfoKind::LIST);
                t.physical = PhysicalType::LIST;
                break;
            case LogicalTypeId::MAP:
                needs(InfoKind::LIST);
                if (t.children[0].id != LogicalTypeId::STRUCT || t.children[0].children.size() != 2) {
                    Refuse("a MAP is not a list of key/value pairs");
                }
                t.physical = PhysicalType::LIST;
                break;
            case LogicalTypeId::STRUCT:
                needs(InfoKind::STRUCT);
                t.physical = PhysicalType::STRUCT;
                break;
            case LogicalTypeId::UNION:
                needs(InfoKind::STRUCT);
                if (t.children.size() < 2 || t.children.size() > UnionType::MAX_UNION_MEMBERS + 1 ||
                    t.children[0].id != LogicalTypeId::UTINYINT) {
                    Refuse("a UNION is not a tag followed by its members");
                }
                // The tag is itself the first child and does not count as a member. Three members
                // make four children and a bound of 3, so tags 0, 1 and 2 pass.
                t.children[0].bound = t.children.size() - 1;
                t.physical = PhysicalType::STRUCT;
                break;
            case LogicalTypeId::ARRAY:
                needs(InfoKind::ARRAY);
                if (t.array_size < 1 || t.array_size > ArrayType::MAX_ARRAY_SIZE) {
                    Refuse(StringUtil::Format("an ARRAY of %llu elements is out of range", t.array_size));
                }
                t.physical = PhysicalType::ARRAY;
                break;
            default:
                if (!IsScalarTypeId(t.id)) {
                    Refuse(StringUtil::Format("type %s is not accepted", TypeName(t.id)));
                }
                // Foreign information would leave children or a bound on a scalar; an INTEGER with
                // ENUM information, for example, would have its values checked as indexes.
                if (kind != InfoKind::NONE && kind != InfoKind::GENERIC &&
                    !(kind == InfoKind::STRING && (t.id == LogicalTypeId::VARCHAR || t.id == LogicalTypeId::CHAR))) {
                    Refuse(StringUtil::Format("%s carries foreign type information", TypeName(t.id)));
                }
                t.physical = LogicalType(t.id).InternalType();
                break;
        }
        if (TypeIsConstantSize(t.physical)) t.width = GetTypeIdSize(t.physical);
    }

    // One vector's properties (the object brackets are the caller's). `compressed`: whether the
    // writer could have used a constant, dictionary or sequence form here; below such a form
    // DuckDB writes flat vectors only, so a nested one is refused rather than recursed into.
    void Vector(const CheckedType& t, uint64_t count, bool compressed) {
        auto vector_type = VectorType::FLAT_VECTOR;
        if (Optional(90)) vector_type = static_cast<VectorType>(c.VarUInt(UINT8_MAX));
        if (vector_type != VectorType::FLAT_VECTOR && !compressed) Refuse("a compressed vector is nested in another");
        switch (vector_type) {
            case VectorType::FLAT_VECTOR:
                return FlatVector(t, count, compressed);
            case VectorType::CONSTANT_VECTOR:
                // One stored value stands for all rows. Its properties follow in the same object,
                // so no new object is opened.
                return Vector(t, 1, false);
            case VectorType::DICTIONARY_VECTOR:
                return DictionaryVector(t, count);
            case VectorType::SEQUENCE_VECTOR:
                return SequenceVector(t, count);
            default:
                Refuse(StringUtil::Format("vector type %d is not accepted", static_cast<int>(vector_type)));
        }
    }

    void DictionaryVector(const CheckedType& t, uint64_t count) {
        Expect(91);
        auto sel = Blob(sizeof(sel_t) * count);
        Expect(92);
        auto dict_count = c.VarUInt();
        // Together with the index check this means that an empty dictionary can only belong to an
        // empty vector.
        if (dict_count > count) Refuse("a dictionary is larger than its vector");
        for (idx_t i = 0; i < count; i++) {
            sel_t index;
            std::memcpy(&index, sel + i * sizeof(sel_t), sizeof(sel_t));
            if (index >= dict_count)
                Refuse(StringUtil::Format("dictionary index %u is not below %llu", index, dict_count));
        }
        Vector(t, dict_count, false);
    }

    void SequenceVector(const CheckedType& t, uint64_t count) {
        __int128 min, max;
        // A UNION tag is a UTINYINT with a bound. A sequence stores no values that CheckBounded
        // could look at, so bounded types are refused here.
        if (!SequenceRange(t.id, min, max) || t.bound != 0) {
            Refuse(StringUtil::Format("a sequence of %s is not accepted", TypeName(t.id)));
        }
        Expect(91);
        __int128 start = c.VarInt();
        Expect(92);
        __int128 increment = c.VarInt();
        // The values rise or fall steadily, so testing both ends covers those between. A TINYINT
        // sequence from 100 in steps of 10 ends at 120 for three rows and passes; for four rows it
        // ends at 130, above 127. The 128-bit type keeps the product from overflowing.
        __int128 last = start + increment * static_cast<__int128>(count == 0 ? 0 : count - 1);
        // With a single row the last value does not depend on the increment, so the increment is
        // compared with the type's maximum separately.
        if (start < min || start > max || last < min || last > max || increment > max) {
            Refuse("a sequence leaves the range of its type");
        }
    }

    void FlatVector(const CheckedType& t, uint64_t count, bool compressed) {
        Expect(100);
        bool has_validity = c.Byte() != 0;
        const_data_ptr_t validity = nullptr;
        if (has_validity) {
            Expect(101);
            // The mask is made of whole 64-bit words, one bit per row: 100 rows take two words, 16
            // bytes.
            validity = Blob(ValidityMask::ValidityMaskSize(count));
        }
        if (t.width != 0) {
            Expect(102);
            auto values = Blob(t.width * count);
            if (t.bound != 0) CheckBounded(t, values, validity, count);
            return;
        }
        switch (t.physical) {
            case PhysicalType::VARCHAR: {
                Expect(102);
                auto n = ListCount();
                // A NULL row has its string entry as well, so the count must match the rows
                // exactly.
                if (n != count) Refuse(StringUtil::Format("a vector of %llu rows holds %llu strings", count, n));
                for (idx_t i = 0; i < n; i++) SkipString();
                break;
            }
            case PhysicalType::STRUCT: {
                Expect(103);
                auto n = ListCount();
                if (n != t.children.size()) {
                    Refuse(StringUtil::Format("a struct of %llu fields holds %llu children", t.children.size(), n));
                }
                for (const auto& child : t.children) {
                    BeginObject();
                    // The flag is passed on unchanged: a flat struct may hold a dictionary child,
                    // but a struct inside a dictionary may not.
                    Vector(child, count, compressed);
                    EndObject();
                }
                break;
            }
            case PhysicalType::LIST: {
                Expect(104);
                auto list_size = c.VarUInt();
                if (list_size > c.Remaining()) MurreThrowNotEnoughData();
                // The types were charged for the capacity of a chunk only, while a list can hold
                // far more elements than it has rows. A LIST of INTEGER with 10000 elements is
                // charged another 10000 here, before its child is read.
                Charge(Cells(t.children[0], list_size));
                Expect(105);
                auto n = ListCount();
                if (n != count) Refuse(StringUtil::Format("a list vector of %llu rows holds %llu entries", count, n));
                for (idx_t i = 0; i < n; i++) {
                    BeginObject();
                    Expect(100);
                    auto offset = c.VarUInt();
                    Expect(101);
                    auto length = c.VarUInt();
                    EndObject();
                    // Comparing the length with what is left after the offset avoids a sum that
                    // could wrap. With a list size of 10, offset 8 and length 3 are refused
                    // because 3 > 2.
                    if (offset > list_size || length > list_size - offset) {
                        Refuse(StringUtil::Format("list entry %llu+%llu exceeds the list size %llu", offset, length,
                                                  list_size));
                    }
                }
                Expect(106);
                BeginObject();
                // The child has one row per list element, not one per row of the list vector.
                Vector(t.children[0], list_size, compressed);
                EndObject();
                break;
            }
            case PhysicalType::ARRAY: {
                Expect(103);
                auto array_size = c.VarUInt();
                if (array_size != t.array_size) {
                    Refuse(StringUtil::Format("an array vector claims %llu elements for ARRAY[%llu]", array_size,
                                              t.array_size));
                }
                Expect(104);
                BeginObject();
                // Cells has already charged this product with saturation, so it cannot exceed the
                // budget the check started with.
                Vector(t.children[0], array_size * count, compressed);
                EndObject();
                break;
            }
            default:
                Refuse("a vector has no layout");
        }
    }

    // ENUM indexes and UNION tags of the rows that are valid.
    void CheckBounded(const CheckedType& t, const_data_ptr_t values, const_data_ptr_t validity, uint64_t count) {
        for (idx_t i = 0; i < count; i++) {
            // The bytes under a NULL row mean nothing and are not tested. Bits count from the
            // lowest: row 10 is bit 2 of byte 1. Without a mask every row is valid.
            if (validity && !((validity[i / 8] >> (i % 8)) & 1)) continue;
            uint64_t v = 0;
            // Values are at most 4 bytes wide here, so they fill the low bytes of v and the rest
            // stays 0.
            std::memcpy(&v, values + i * t.width, t.width);  // little-endian, as DuckDB writes it
            if (v >= t.bound) {
                Refuse(StringUtil::Format("value %llu of %s is not below %llu", v, TypeName(t.id), t.bound));
            }
        }
    }
};

}  // namespace

// Passing the same budget to several calls makes their charges add up, so it can limit a whole
// message rather than one chunk.
void MurreCheckChunkObject(MurreByteCursor cursor, idx_t nesting, uint64_t& cell_budget) {
    ObjectCheck(cursor, nesting, cell_budget, "data chunk").Chunk();
}

// Unlike the chunk check, this one also reads the end marker of its object.
void MurreCheckTypeObject(MurreByteCursor cursor, idx_t nesting, uint64_t& cell_budget) {
    ObjectCheck(cursor, nesting, cell_budget, "logical type").Type();
}

}  // namespace duckdb
