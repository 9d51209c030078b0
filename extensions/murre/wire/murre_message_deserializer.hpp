#pragma once
// The reader of every Murre message. DuckDB's BinaryDeserializer trusts the lengths and counts it
// reads (its methods are final, so it cannot be taught otherwise); this one refuses any string,
// blob or list longer than the bytes left and objects nested deeper than 64, and checks chunk and
// type objects before DuckDB's own code fills them.
#include "duckdb/common/serializer/deserializer.hpp"
#include "extensions/murre/wire/murre_byte_cursor.hpp"

namespace duckdb {

class MurreMessageDeserializer final : public Deserializer {
   public:
    static constexpr idx_t MAX_NESTING = 64;

    MurreMessageDeserializer(const_data_ptr_t data, idx_t size);

    // Outermost object brackets (the header and the body of a message).
    void Begin() { OnObjectBegin(); }
    void End() { OnObjectEnd(); }

    idx_t Position() const { return cursor.pos; }

    // Check the chunk object (or logical type object) that starts here; throws a
    // SerializationException naming what is wrong and leaves the position unchanged.
    void CheckChunkObject();
    void CheckTypeObject();

    // Off only to read again, for its other fields, a message whose values were already refused.
    bool check_values = true;

   private:
    MurreByteCursor cursor;
    idx_t nesting = 0;
    // Element slots that checked chunks and types may still make DuckDB allocate.
    uint64_t cell_budget;

    void OnPropertyBegin(const field_id_t field_id, const char* tag) override;
    void OnPropertyEnd() override {}
    bool OnOptionalPropertyBegin(const field_id_t field_id, const char* tag) override;
    void OnOptionalPropertyEnd(bool) override {}
    void OnObjectBegin() override;
    void OnObjectEnd() override;
    idx_t OnListBegin() override;
    void OnListEnd() override {}
    bool OnNullableBegin() override;
    void OnNullableEnd() override {}

    bool ReadBool() override;
    char ReadChar() override;
    int8_t ReadSignedInt8() override;
    uint8_t ReadUnsignedInt8() override;
    int16_t ReadSignedInt16() override;
    uint16_t ReadUnsignedInt16() override;
    int32_t ReadSignedInt32() override;
    uint32_t ReadUnsignedInt32() override;
    int64_t ReadSignedInt64() override;
    uint64_t ReadUnsignedInt64() override;
    hugeint_t ReadHugeInt() override;
    uhugeint_t ReadUhugeInt() override;
    float ReadFloat() override;
    double ReadDouble() override;
    string ReadString() override;
    void ReadDataPtr(data_ptr_t& ptr, idx_t count) override;
};

}  // namespace duckdb
