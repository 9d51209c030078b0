#pragma once
// Framing of Murre RPC messages: a header object followed by a body object, written with DuckDB's
// binary serializer, and nothing before, between or after them.
#include "duckdb/common/optional_idx.hpp"
#include "duckdb/common/serializer/deserializer.hpp"
#include "duckdb/common/serializer/memory_stream.hpp"
#include "duckdb/common/serializer/serializer.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "extensions/murre/wire/murre_message_deserializer.hpp"
#include "extensions/murre/wire/murre_message_type.hpp"

namespace duckdb {

struct MessageHeader {
    MessageType type = MessageType::INVALID;
    string connection_id;
    optional_idx client_query_id;

    void Serialize(Serializer& serializer) const;
    static MessageHeader Deserialize(Deserializer& deserializer);
};

class MurreMessage {
   public:
    explicit MurreMessage(MessageType type);
    MurreMessage(MessageType type, string connection_id);

    virtual void Serialize(Serializer& serializer) const = 0;
    virtual ~MurreMessage();

    MessageHeader header;

    // Writes the message from the stream's beginning; the stream's position is then its length.
    void ToMemoryStream(MemoryStream& stream) const;
    // Reads one message from the stream's beginning; bytes after the body are left alone.
    static unique_ptr<MurreMessage> FromMemoryStream(MemoryStream& stream);
    // Reads exactly one message: bytes after its body are refused.
    static unique_ptr<MurreMessage> FromBytes(const_data_ptr_t data, idx_t size);

    static MessageHeader DeserializeHeader(MurreMessageDeserializer& deserializer);
    static unique_ptr<MurreMessage> DeserializeMessage(MurreMessageDeserializer& deserializer, MessageHeader header);
    // The body properties of that kind; the object brackets are the caller's.
    static unique_ptr<MurreMessage> Deserialize(Deserializer& deserializer, MessageType type);

    // A receiver's downcast after it dispatched on the kind. A mismatch is a peer's doing (or a
    // dispatch slip), never worth invalidating the database for, so it is an invalid-input error.
    template <class T>
    T& Cast() {
        CheckCast(T::TYPE);
        return static_cast<T&>(*this);
    }
    template <class T>
    const T& Cast() const {
        CheckCast(T::TYPE);
        return static_cast<const T&>(*this);
    }

   private:
    void CheckCast(MessageType expected) const;
};

// The header of a message, or a serialization error that says the header is undecodable.
MessageHeader MurreDecodeHeader(MurreMessageDeserializer& deserializer);
// A message is its header and body and nothing after them.
void MurreRefuseTrailingBytes(const MurreMessageDeserializer& deserializer, idx_t size);

// Serialisation options of every Murre writer: defaults left out, enums as integers, and DuckDB
// objects (chunks, types) in the form of the newest serialisation version 1.4.4 knows.
SerializationOptions MurreSerializationOptions();

// One DuckDB chunk carried by a message body.
class DataChunkWrapper {
   public:
    DataChunkWrapper() = default;
    DataChunkWrapper(DataChunkWrapper&& other) noexcept { chunk.Move(other.chunk); }
    DataChunkWrapper& operator=(DataChunkWrapper&& other) noexcept {
        chunk.Move(other.chunk);
        return *this;
    }
    DataChunkWrapper(const DataChunkWrapper&) = delete;
    DataChunkWrapper& operator=(const DataChunkWrapper&) = delete;

    DataChunk chunk;

    void Serialize(Serializer& serializer) const;
    // Refuses what DuckDB's chunk reader must not see; reads only through MurreMessageDeserializer.
    static unique_ptr<DataChunkWrapper> Deserialize(Deserializer& deserializer);
};

// The bounded reader behind a Deserializer that reads a Murre body.
MurreMessageDeserializer& MurreBoundedReader(Deserializer& deserializer);

// Visitors over a body's property table (ids, names, fields and presence in one place). Classes
// declare `template <class M, class V> static void Properties(M& m, V& v)`; the writer and the
// reader below walk it, so both follow the same table.
class MurrePropertyWriter {
   public:
    explicit MurrePropertyWriter(Serializer& serializer) : serializer(serializer) {}

    template <class T>
    void Field(field_id_t id, const char* tag, const T& value) {
        serializer.WritePropertyWithDefault<T>(id, tag, value);
    }
    template <class T>
    void Required(field_id_t id, const char* tag, const T& value) {
        serializer.WriteProperty<T>(id, tag, value);
    }
    template <class T>
    void AlwaysWritten(field_id_t id, const char* tag, const T& value) {
        serializer.WriteProperty<T>(id, tag, value);
    }
    // Reader-side checks between properties.
    template <class F>
    void Check(F&&) {}

   private:
    Serializer& serializer;
};

class MurrePropertyReader {
   public:
    explicit MurrePropertyReader(Deserializer& deserializer) : deserializer(deserializer) {}

    template <class T>
    void Field(field_id_t id, const char* tag, T& value) {
        deserializer.ReadPropertyWithDefault<T>(id, tag, value);
    }
    void Field(field_id_t id, const char* tag, vector<LogicalType>& value);
    template <class T>
    void Required(field_id_t id, const char* tag, T& value) {
        deserializer.ReadProperty<T>(id, tag, value);
    }
    template <class T>
    void AlwaysWritten(field_id_t id, const char* tag, T& value) {
        deserializer.ReadPropertyWithDefault<T>(id, tag, value);
    }
    template <class F>
    void Check(F&& check) {
        check();
    }

   private:
    Deserializer& deserializer;
};

template <class M>
void MurreWriteProperties(const M& message, Serializer& serializer) {
    MurrePropertyWriter writer(serializer);
    M::Properties(message, writer);
}

template <class M>
unique_ptr<M> MurreReadProperties(Deserializer& deserializer) {
    auto message = make_uniq<M>();
    MurrePropertyReader reader(deserializer);
    M::Properties(*message, reader);
    return message;
}

// Serialize and Deserialize of a class whose body is its property table.
#define MURRE_MESSAGE_BODY_CODEC(CLASS)                                \
    void CLASS::Serialize(Serializer& serializer) const {              \
        MurreWriteProperties(*this, serializer);                       \
    }                                                                  \
    unique_ptr<CLASS> CLASS::Deserialize(Deserializer& deserializer) { \
        return MurreReadProperties<CLASS>(deserializer);               \
    }

}  // namespace duckdb
