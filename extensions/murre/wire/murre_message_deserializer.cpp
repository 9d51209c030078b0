/*
 * Implements DuckDB's Deserializer interface over a bounded byte cursor. Each hook consumes bytes
 * through that cursor, so reads must happen in the order the writer used. Depth and the cell
 * budget last for the whole message, header and body together, and the chunk and type checks work
 * with the same cursor, depth and budget.
 */
#include "extensions/murre/wire/murre_message_deserializer.hpp"

#include "duckdb/common/types/hugeint.hpp"
#include "duckdb/common/types/uhugeint.hpp"
#include "extensions/murre/wire/murre_chunk_check.hpp"

namespace duckdb {
namespace {

// Value slots a message may make the reader allocate beyond what its own bytes carry: enough for
// wide chunks of constant vectors, never enough to exhaust a server.
constexpr uint64_t kBaseCellBudget = uint64_t(1) << 25;
// Larger messages earn more slots: 1000 bytes give 33554432 + 64 * 1000 = 33618432.
constexpr uint64_t kCellsPerByte = 64;

}  // namespace

MurreMessageDeserializer::MurreMessageDeserializer(const_data_ptr_t data, idx_t size)
    : cursor{data, size, 0}, cell_budget(kBaseCellBudget + kCellsPerByte * size) {
    // Matches the writer's options, which store enums as integers.
    deserialize_enum_from_string = false;
}

void MurreMessageDeserializer::CheckChunkObject() {
    MurreCheckChunkObject(cursor, nesting, cell_budget);
}

void MurreMessageDeserializer::CheckTypeObject() {
    MurreCheckTypeObject(cursor, nesting, cell_budget);
}

// Only the id is compared; the tag is not on the wire and is ignored.
void MurreMessageDeserializer::OnPropertyBegin(const field_id_t field_id, const char*) {
    auto field = cursor.Field();
    if (field != field_id) {
        throw SerializationException("Failed to deserialize: field id mismatch, expected: %d, got: %d", field_id,
                                     field);
    }
}

bool MurreMessageDeserializer::OnOptionalPropertyBegin(const field_id_t field_id, const char*) {
    // Peeks first, so an absent property leaves the next id unread for whoever expects it and the
    // caller falls back to its default.
    if (cursor.PeekField() != field_id) return false;
    cursor.Field();
    return true;
}

void MurreMessageDeserializer::OnObjectBegin() {
    // Counts before comparing: the 64th open object is accepted and the 65th refused.
    if (++nesting > MAX_NESTING) MurreThrowNotEnoughData();
}

void MurreMessageDeserializer::OnObjectEnd() {
    // The end marker occupies the place of a field id, so an unknown or misplaced property left in
    // the object surfaces here as an error.
    auto field = cursor.Field();
    if (field != kMurreEndOfObject) {
        throw SerializationException("Failed to deserialize: expected end of object, but found field id: %d", field);
    }
    nesting--;
}

idx_t MurreMessageDeserializer::OnListBegin() {
    // Every element takes at least one byte.
    auto count = cursor.VarUInt();
    // Stops a huge count before the caller loops or reserves for it: 5 elements with 4 bytes left
    // are refused.
    if (count > cursor.Remaining()) MurreThrowNotEnoughData();
    return count;
}

bool MurreMessageDeserializer::OnNullableBegin() {
    return ReadBool();
}

bool MurreMessageDeserializer::ReadBool() {
    return cursor.Byte() != 0;
}

char MurreMessageDeserializer::ReadChar() {
    return static_cast<char>(cursor.Byte());
}

int8_t MurreMessageDeserializer::ReadSignedInt8() {
    // The cast narrows, so the target type's limits go to the cursor along with the read; the
    // other narrow integers do the same.
    return static_cast<int8_t>(cursor.VarInt(INT8_MIN, INT8_MAX));
}

uint8_t MurreMessageDeserializer::ReadUnsignedInt8() {
    return static_cast<uint8_t>(cursor.VarUInt(UINT8_MAX));
}

int16_t MurreMessageDeserializer::ReadSignedInt16() {
    return static_cast<int16_t>(cursor.VarInt(INT16_MIN, INT16_MAX));
}

uint16_t MurreMessageDeserializer::ReadUnsignedInt16() {
    return static_cast<uint16_t>(cursor.VarUInt(UINT16_MAX));
}

int32_t MurreMessageDeserializer::ReadSignedInt32() {
    return static_cast<int32_t>(cursor.VarInt(INT32_MIN, INT32_MAX));
}

uint32_t MurreMessageDeserializer::ReadUnsignedInt32() {
    return static_cast<uint32_t>(cursor.VarUInt(UINT32_MAX));
}

int64_t MurreMessageDeserializer::ReadSignedInt64() {
    return cursor.VarInt();
}

uint64_t MurreMessageDeserializer::ReadUnsignedInt64() {
    return cursor.VarUInt();
}

hugeint_t MurreMessageDeserializer::ReadHugeInt() {
    // Read in separate statements because C++ leaves the evaluation order of constructor arguments
    // open, and the upper half comes first on the wire.
    auto upper = cursor.VarInt();
    auto lower = cursor.VarUInt();
    return hugeint_t(upper, lower);
}

uhugeint_t MurreMessageDeserializer::ReadUhugeInt() {
    auto upper = cursor.VarUInt();
    auto lower = cursor.VarUInt();
    return uhugeint_t(upper, lower);
}

float MurreMessageDeserializer::ReadFloat() {
    float value;
    // Copies the raw bytes, as the cursor may stand at an address not aligned for a float.
    std::memcpy(&value, cursor.Take(sizeof(value)), sizeof(value));
    return value;
}

double MurreMessageDeserializer::ReadDouble() {
    double value;
    std::memcpy(&value, cursor.Take(sizeof(value)), sizeof(value));
    return value;
}

string MurreMessageDeserializer::ReadString() {
    auto len = cursor.VarUInt(UINT32_MAX);
    // Taking the bytes before building the string means an overlong length fails before memory is
    // allocated for it.
    auto bytes = cursor.Take(len);
    return string(const_char_ptr_cast(bytes), len);
}

void MurreMessageDeserializer::ReadDataPtr(data_ptr_t& ptr, idx_t count) {
    auto len = cursor.VarUInt();
    // The destination was sized for count bytes, so the stored length must equal it exactly; a
    // shorter blob is refused too.
    if (len != count) {
        throw SerializationException("Tried to read blob of %d size, but only %d elements are available", count, len);
    }
    std::memcpy(ptr, cursor.Take(len), len);
}

}  // namespace duckdb
