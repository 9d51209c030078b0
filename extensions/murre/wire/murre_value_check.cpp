/*
 * Checks that the raw values in a chunk are ones the engine can represent, and throws at the first
 * that is not. Each column gets its own checker, which picks a test by logical type and recurses
 * through structs, unions, lists, maps and arrays down to their scalar children. Vectors are
 * brought to flat form and the bytes of NULL rows are cleared before values are read. This can
 * change the chunk in place: nested vectors are flattened, and NULL slots and union tags may be
 * overwritten.
 */
#include "extensions/murre/wire/murre_value_check.hpp"

#include <cstring>

#include "duckdb/common/types/date.hpp"
#include "duckdb/common/types/datetime.hpp"
#include "duckdb/common/types/hugeint.hpp"
#include "duckdb/common/types/interval.hpp"
#include "duckdb/common/types/timestamp.hpp"
#include "duckdb/common/types/vector.hpp"
#include "duckdb/common/vector_operations/vector_operations.hpp"
#include "utf8proc_wrapper.hpp"

namespace duckdb {
namespace {

// Inclusive limits for finite values: dates in days and timestamps in microseconds, both counted
// from the epoch. The infinities are tested apart from these.
struct Bounds {
    int32_t date_min;
    int32_t date_max;
    int64_t timestamp_min;
    int64_t timestamp_max;
};

const Bounds& ValueBounds() {
    // Computed on the first call and then shared; initialisation of a function-local static is
    // thread-safe.
    static const Bounds bounds = [] {
        Bounds b;
        b.date_min = Date::FromDate(Date::DATE_MIN_YEAR, Date::DATE_MIN_MONTH, Date::DATE_MIN_DAY).days;
        b.date_max = Date::FromDate(Date::DATE_MAX_YEAR, Date::DATE_MAX_MONTH, Date::DATE_MAX_DAY).days;
        b.timestamp_min = Timestamp::FromDatetime(
                              Date::FromDate(Timestamp::MIN_YEAR, Timestamp::MIN_MONTH, Timestamp::MIN_DAY), dtime_t(0))
                              .value;
        // 294247-01-10 04:00:54.775806, one below the infinity.
        b.timestamp_max = NumericLimits<int64_t>::Maximum() - 1;
        return b;
    }();
    return bounds;
}

// Works on the raw integer before any unit conversion, since the infinities have the same raw
// value in every timestamp unit.
bool IsInfinity(int64_t v) {
    return v == timestamp_t::infinity().value || v == timestamp_t::ninfinity().value;
}

// Whole units of a timestamp kind that stay inside the microsecond range once converted.
bool TimestampInRange(int64_t v, int64_t micros_per_unit) {
    if (IsInfinity(v)) return true;
    auto& b = ValueBounds();
    if (micros_per_unit == 0) return v != NumericLimits<int64_t>::Minimum();  // nanoseconds: always convertible
    // Dividing the limits avoids multiplying an unchecked value, which could overflow. Division
    // truncates toward zero, so both quotients stay inside the range: for milliseconds the top is
    // 9223372036854775806 / 1000 = 9223372036854775, and one more would exceed the microsecond
    // limit once converted.
    return v >= b.timestamp_min / micros_per_unit && v <= b.timestamp_max / micros_per_unit;
}

// Holds the zero-based index of the top-level column. Recursion into children keeps the same
// object, so a bad value deep inside a nested type is reported against the column that contains
// it.
class ValueCheck {
   public:
    explicit ValueCheck(idx_t column) : column(column) {}

    void Check(Vector& v, idx_t count) {
        auto& type = v.GetType();
        // Types without a value test leave here untouched: they are neither flattened nor cleared
        // of NULL bytes.
        if (!Checked(type.id())) return;
        // Nested values are read through their flat layout; a scalar vector keeps its form.
        if (type.IsNested() || v.GetVectorType() == VectorType::FLAT_VECTOR) {
            v.Flatten(count);
        } else {
            return CheckUnified(v, count);
        }
        auto& validity = FlatVector::Validity(v);
        // Runs before the type tests, so list entries of NULL rows are already 0+0 by the time
        // CheckList recurses.
        ClearNullRows(v, count, validity);
        switch (type.id()) {
            case LogicalTypeId::BOOLEAN:
                // Any other byte prints as true, yet compares unequal to true.
                return EachValid<uint8_t>(v, count, [&](uint8_t b) {
                    if (b > 1) Refuse("BOOLEAN value byte %d is neither 0 (false) nor 1 (true)", int(b));
                });
            case LogicalTypeId::TIME:
                return EachValid<int64_t>(v, count, [&](int64_t t) {
                    // The upper end is inclusive: 24:00:00, or 86400000000 microseconds, is a
                    // valid TIME, and one microsecond more is refused.
                    if (t < 0 || t > Interval::MICROS_PER_DAY) {
                        Refuse("TIME value of %lld microseconds is outside 00:00:00 to 24:00:00", t);
                    }
                });
            case LogicalTypeId::TIME_NS:
                return EachValid<int64_t>(v, count, [&](int64_t t) {
                    if (t < 0 || t > Interval::NANOS_PER_DAY) {
                        Refuse("TIME_NS value of %lld nanoseconds is outside 00:00:00 to 24:00:00", t);
                    }
                });
            case LogicalTypeId::TIME_TZ:
                return EachValid<dtime_tz_t>(v, count, [&](dtime_tz_t t) {
                    auto micros = dtime_tz_t::decode_micros(t.bits);
                    // The low bits store the offset as MAX_OFFSET minus the offset in seconds,
                    // with MAX_OFFSET = 57599. So 0 means +15:59:59, 57599 means UTC and 115198
                    // means -15:59:59; anything above that decodes to an offset below the lowest
                    // valid one.
                    auto encoded_offset = t.bits & dtime_tz_t::OFFSET_MASK;
                    if (micros < 0 || micros > Interval::MICROS_PER_DAY) {
                        Refuse("TIMETZ time of %lld microseconds is outside 00:00:00 to 24:00:00", micros);
                    }
                    if (encoded_offset > static_cast<uint64_t>(2 * dtime_tz_t::MAX_OFFSET)) {
                        Refuse("TIMETZ offset of %d seconds is outside +-15:59:59", dtime_tz_t::decode_offset(t.bits));
                    }
                });
            case LogicalTypeId::DATE:
                return EachValid<int32_t>(v, count, [&](int32_t d) {
                    auto& b = ValueBounds();
                    // The infinities are valid dates outside the finite calendar range, so they
                    // have to be let through before the bounds are compared.
                    if (d == date_t::infinity().days || d == date_t::ninfinity().days) return;
                    if (d < b.date_min || d > b.date_max) Refuse("DATE value of %d days is out of range", d);
                });
            case LogicalTypeId::TIMESTAMP:
            case LogicalTypeId::TIMESTAMP_TZ:
                return CheckTimestamps(v, count, 1, "TIMESTAMP", "microseconds");
            case LogicalTypeId::TIMESTAMP_MS:
                return CheckTimestamps(v, count, Interval::MICROS_PER_MSEC, "TIMESTAMP_MS", "milliseconds");
            case LogicalTypeId::TIMESTAMP_SEC:
                return CheckTimestamps(v, count, Interval::MICROS_PER_SEC, "TIMESTAMP_S", "seconds");
            case LogicalTypeId::TIMESTAMP_NS:
                // Zero microseconds per unit is the marker for nanoseconds, which TimestampInRange
                // handles without dividing.
                return CheckTimestamps(v, count, 0, "TIMESTAMP_NS", "nanoseconds");
            case LogicalTypeId::INTERVAL:
                return EachValid<interval_t>(v, count, [&](interval_t i) {
                    // Their negation, which printing and normalising take, would overflow.
                    if (i.months == NumericLimits<int32_t>::Minimum() || i.days == NumericLimits<int32_t>::Minimum() ||
                        i.micros == NumericLimits<int64_t>::Minimum()) {
                        Refuse("INTERVAL value (%d months, %d days, %lld microseconds) is out of range", i.months,
                               i.days, i.micros);
                    }
                });
            case LogicalTypeId::DECIMAL:
                return CheckDecimals(v, count, type);
            case LogicalTypeId::ENUM:
                return CheckIndexes(v, count, EnumType::GetSize(type), "ENUM index");
            case LogicalTypeId::VARCHAR:
            case LogicalTypeId::CHAR:
                return EachValid<string_t>(v, count, [&](string_t s) {
                    if (!Utf8Proc::IsValid(s.GetData(), s.GetSize())) Refuse("VARCHAR value is not valid UTF-8");
                });
            case LogicalTypeId::BIT:
                return EachValid<string_t>(v, count, [&](string_t s) { CheckBit(s); });
            case LogicalTypeId::STRUCT:
            case LogicalTypeId::UNION:
                return CheckStruct(v, count, type);
            case LogicalTypeId::LIST:
            case LogicalTypeId::MAP:
                return CheckList(v, count);
            case LogicalTypeId::ARRAY:
                // An array's elements lie back to back in one child vector, so 3 rows of a
                // 4-element array mean 12 child values to check.
                return Check(ArrayVector::GetEntry(v), count * ArrayType::GetSize(type));
            default:
                return;
        }
    }

   private:
    idx_t column;

    // Has to list the same types as the switch in Check. A type with a case there but no entry
    // here returns early and its test never runs.
    static bool Checked(LogicalTypeId id) {
        switch (id) {
            case LogicalTypeId::BOOLEAN:
            case LogicalTypeId::TIME:
            case LogicalTypeId::TIME_NS:
            case LogicalTypeId::TIME_TZ:
            case LogicalTypeId::DATE:
            case LogicalTypeId::TIMESTAMP:
            case LogicalTypeId::TIMESTAMP_TZ:
            case LogicalTypeId::TIMESTAMP_MS:
            case LogicalTypeId::TIMESTAMP_SEC:
            case LogicalTypeId::TIMESTAMP_NS:
            case LogicalTypeId::INTERVAL:
            case LogicalTypeId::DECIMAL:
            case LogicalTypeId::ENUM:
            case LogicalTypeId::VARCHAR:
            case LogicalTypeId::CHAR:
            case LogicalTypeId::BIT:
            case LogicalTypeId::STRUCT:
            case LogicalTypeId::UNION:
            case LogicalTypeId::LIST:
            case LogicalTypeId::MAP:
            case LogicalTypeId::ARRAY:
                return true;
            default:
                return false;
        }
    }

    // A constant or dictionary vector of a scalar type: its values checked through a flat copy.
    void CheckUnified(Vector& v, idx_t count) {
        Vector flat(v.GetType(), count);
        VectorOperations::Copy(v, flat, count, 0, 0);
        // The copy is flat, so this second call takes the flat branch and cannot come back here.
        Check(flat, count);
    }

    // Throws with the column attached. Being noreturn, it can end a switch branch or follow a
    // failed precondition, and the code after it may rely on the condition having held.
    template <class... ARGS>
    [[noreturn]] void Refuse(const char* format, ARGS... args) const {
        throw MurreOutOfRangeValue(column, StringUtil::Format(format, args...));
    }

    // Reads the vector as a flat array of T, so the vector must already be flat and T must match
    // its physical width. NULL rows are skipped.
    template <class T, class F>
    void EachValid(Vector& v, idx_t count, F&& check) {
        auto data = FlatVector::GetData<T>(v);
        auto& validity = FlatVector::Validity(v);
        for (idx_t i = 0; i < count; i++) {
            if (validity.RowIsValid(i)) check(data[i]);
        }
    }

    // A NULL row's bytes are never read by the engine as a value, except where a nested type
    // reads its layout (UNION tags, list entries): zero them, so no garbage travels further.
    void ClearNullRows(Vector& v, idx_t count, ValidityMask& validity) {
        if (validity.AllValid()) return;
        auto physical = v.GetType().InternalType();
        auto data = FlatVector::GetData(v);
        for (idx_t i = 0; i < count; i++) {
            if (validity.RowIsValid(i)) continue;
            switch (physical) {
                case PhysicalType::VARCHAR:
                    // Replaces the whole string_t, including any pointer it held, with an empty
                    // string. BIT values are stored this way too.
                    reinterpret_cast<string_t*>(data)[i] = string_t();
                    break;
                case PhysicalType::LIST:
                    reinterpret_cast<list_entry_t*>(data)[i] = list_entry_t(0, 0);
                    break;
                // These have no value bytes of their own in the row; their data sits in child
                // vectors, which are cleared by the recursive checks according to the children's
                // own validity.
                case PhysicalType::STRUCT:
                case PhysicalType::ARRAY:
                    break;
                default:
                    if (TypeIsConstantSize(physical)) {
                        auto width = GetTypeIdSize(physical);
                        // Row i occupies bytes i * width up to (i + 1) * width, so clearing row 3
                        // of an 8-byte type touches bytes 24 to 31 only.
                        std::memset(data + i * width, 0, width);
                    }
                    break;
            }
        }
    }

    void CheckTimestamps(Vector& v, idx_t count, int64_t micros_per_unit, const char* name, const char* unit) {
        EachValid<int64_t>(v, count, [&](int64_t t) {
            if (!TimestampInRange(t, micros_per_unit)) Refuse("%s value of %lld %s is out of range", name, t, unit);
        });
    }

    void CheckDecimals(Vector& v, idx_t count, const LogicalType& type) {
        auto width = DecimalType::GetWidth(type);
        // The stored integer ignores the scale, so the width alone sets the limit. DECIMAL(4,1)
        // has limit 10000: 9999 is 999.9 and passes, while 10000 would need a fifth digit.
        auto limit = Hugeint::POWERS_OF_TEN[width];
        auto check = [&](hugeint_t value) {
            if (value >= limit || value <= -limit) {
                Refuse("DECIMAL value %s is wider than DECIMAL(%d,%d)", value.ToString(), width,
                       DecimalType::GetScale(type));
            }
        };
        // The storage integer depends on the decimal's width. Each is widened to hugeint_t so that
        // one comparison serves all four.
        switch (type.InternalType()) {
            case PhysicalType::INT16:
                return EachValid<int16_t>(v, count, [&](int16_t x) { check(hugeint_t(x)); });
            case PhysicalType::INT32:
                return EachValid<int32_t>(v, count, [&](int32_t x) { check(hugeint_t(x)); });
            case PhysicalType::INT64:
                return EachValid<int64_t>(v, count, [&](int64_t x) { check(hugeint_t(x)); });
            case PhysicalType::INT128:
                return EachValid<hugeint_t>(v, count, check);
            default:
                Refuse("DECIMAL(%d,%d) has no storage type", width, DecimalType::GetScale(type));
        }
    }

    // Valid indexes run from 0 to bound - 1: an enum with 3 entries accepts 0, 1 and 2. With a
    // bound of 0, any non-NULL index is refused.
    void CheckIndexes(Vector& v, idx_t count, idx_t bound, const char* what) {
        auto check = [&](uint64_t index) {
            if (index >= bound) Refuse("%s %llu is not below %llu", what, index, bound);
        };
        switch (v.GetType().InternalType()) {
            case PhysicalType::UINT8:
                return EachValid<uint8_t>(v, count, check);
            case PhysicalType::UINT16:
                return EachValid<uint16_t>(v, count, check);
            case PhysicalType::UINT32:
                return EachValid<uint32_t>(v, count, check);
            default:
                Refuse("%s has no storage type", what);
        }
    }

    // The first byte counts the padding bits, which are the leading bits of the second byte and
    // are all set.
    void CheckBit(string_t s) {
        auto size = s.GetSize();
        auto data = const_data_ptr_cast(s.GetData());
        // Has to come first, because the steps below read both data[0] and data[1].
        if (size < 2) Refuse("BIT value holds no bits");
        auto padding = data[0];
        if (padding > 7) Refuse("BIT value claims %d padding bits", static_cast<int>(padding));
        for (idx_t bit = 0; bit < padding; bit++) {
            // The bits 10110 need 3 bits of padding and are stored as 0x03 0xF6: the second byte
            // is 111 followed by 10110. Clearing any of those three leading bits is refused.
            if (!((data[1] >> (7 - bit)) & 1)) Refuse("BIT value has a cleared padding bit");
        }
    }

    void CheckStruct(Vector& v, idx_t count, const LogicalType& type) {
        auto& children = StructVector::GetEntries(v);
        if (type.id() == LogicalTypeId::UNION) {
            // A NULL union row still selects a member by its tag.
            auto& tags = *children[0];
            tags.Flatten(count);
            auto tag_data = FlatVector::GetData<union_tag_t>(tags);
            auto& union_validity = FlatVector::Validity(v);
            auto& tag_validity = FlatVector::Validity(tags);
            auto members = UnionType::GetMemberCount(type);
            for (idx_t i = 0; i < count; i++) {
                if (!union_validity.RowIsValid(i) || !tag_validity.RowIsValid(i)) {
                    // Tag 0 names the first member, so the slot holds a valid selector even though
                    // the row has no value.
                    tag_data[i] = 0;
                } else if (tag_data[i] >= members) {
                    Refuse("UNION tag %d is not below %llu", static_cast<int>(tag_data[i]), members);
                }
            }
        }
        // For a union this also visits the tag vector, whose integer type has no test of its own,
        // so the call returns at once.
        for (auto& child : children) Check(*child, count);
    }

    void CheckList(Vector& v, idx_t count) {
        auto size = ListVector::GetListSize(v);
        auto entries = FlatVector::GetData<list_entry_t>(v);
        auto& validity = FlatVector::Validity(v);
        for (idx_t i = 0; i < count; i++) {
            if (!validity.RowIsValid(i)) continue;
            // The offset is compared first so that the subtraction cannot wrap, and offset +
            // length is never formed because it could overflow. With a list size of 10, 8+2
            // passes, 8+3 is refused, and the empty entry 10+0 passes.
            if (entries[i].offset > size || entries[i].length > size - entries[i].offset) {
                Refuse("list entry %llu+%llu exceeds the list size %llu", entries[i].offset, entries[i].length, size);
            }
        }
        // Covers every element of the child vector up to its size, including elements that no list
        // entry points to.
        Check(ListVector::GetEntry(v), size);
    }
};

}  // namespace

// The message counts columns from 1, while the column member stays zero-based for indexing. The
// detail is also kept on its own, so a caller that knows the column name can pass it to
// MurreOutOfRangeText instead of showing a number.
MurreOutOfRangeValue::MurreOutOfRangeValue(idx_t column_p, const string& detail_p)
    : SerializationException(StringUtil::Format("Murre chunk column %llu holds an out-of-range value: %s",
                                                static_cast<unsigned long long>(column_p + 1), detail_p)),
      column(column_p),
      detail(detail_p) {}

// Columns are checked in order and the first bad value ends the scan, so later columns may be left
// unchecked and unflattened when this throws.
void MurreCheckChunkValues(DataChunk& chunk) {
    for (idx_t i = 0; i < chunk.ColumnCount(); i++) ValueCheck(i).Check(chunk.data[i], chunk.size());
}

string MurreOutOfRangeText(const string& column_name, const string& detail) {
    return StringUtil::Format("Column \"%s\" holds an out-of-range value: %s", column_name, detail);
}

}  // namespace duckdb
