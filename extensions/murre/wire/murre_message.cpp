/*
 * Encodes and decodes whole messages as two consecutive serializer objects, header then body. The
 * header is decoded first because its kind selects the class that reads the body. FromBytes
 * insists on an exact length, while FromMemoryStream accepts a longer buffer and reports where the
 * message ended. Bodies that carry chunks or logical types pass through the bounded reader, whose
 * checks run before DuckDB fills its own objects.
 */
#include "extensions/murre/wire/murre_message.hpp"

#include "duckdb/common/serializer/binary_serializer.hpp"
#include "extensions/murre/wire/murre_message_kinds.hpp"
#include "extensions/murre/wire/murre_value_check.hpp"

namespace duckdb {

SerializationOptions MurreSerializationOptions() {
    // Parsed on the first call and reused, as the options are built for each message written.
    static const auto compatibility = SerializationCompatibility::FromString("v1.4.4");
    SerializationOptions options;
    options.serialize_default_values = false;
    options.serialize_enum_as_string = false;
    options.serialization_compatibility = compatibility;
    return options;
}

// The reader takes properties in sequence by id, so ids and order must match Deserialize. An empty
// connection id is left out and comes back as the default; the other two are written even when
// unset.
void MessageHeader::Serialize(Serializer& serializer) const {
    serializer.WriteProperty<MessageType>(1, "type", type);
    serializer.WritePropertyWithDefault<string>(2, "connection_id", connection_id);
    serializer.WriteProperty<optional_idx>(3, "client_query_id", client_query_id);
}

MessageHeader MessageHeader::Deserialize(Deserializer& deserializer) {
    MessageHeader header;
    header.type = deserializer.ReadProperty<MessageType>(1, "type");
    header.connection_id = deserializer.ReadPropertyWithDefault<string>(2, "connection_id");
    header.client_query_id = deserializer.ReadProperty<optional_idx>(3, "client_query_id");
    return header;
}

MurreMessage::MurreMessage(MessageType type) {
    header.type = type;
}

MurreMessage::MurreMessage(MessageType type, string connection_id) {
    header.type = type;
    header.connection_id = std::move(connection_id);
}

MurreMessage::~MurreMessage() = default;

// Cast follows this with a static_cast, so header.type must agree with the object's real class.
void MurreMessage::CheckCast(MessageType expected) const {
    if (header.type != expected) throw InvalidInputException("Failed to cast message to type - message type mismatch");
}

void MurreMessage::ToMemoryStream(MemoryStream& stream) const {
    stream.Rewind();
    BinarySerializer serializer(stream, MurreSerializationOptions());
    serializer.Begin();
    header.Serialize(serializer);
    serializer.End();
    serializer.Begin();
    Serialize(serializer);
    serializer.End();
}

unique_ptr<MurreMessage> MurreMessage::FromMemoryStream(MemoryStream& stream) {
    stream.Rewind();
    // Rewind has reset the position, so the capacity is the bound here, and it may reach past the
    // message.
    MurreMessageDeserializer deserializer(stream.GetData(), stream.GetCapacity());
    auto header = DeserializeHeader(deserializer);
    auto message = DeserializeMessage(deserializer, std::move(header));
    // Leaves the stream just after the body, so the caller can tell how long the message was.
    stream.SetPosition(deserializer.Position());
    return message;
}

unique_ptr<MurreMessage> MurreMessage::FromBytes(const_data_ptr_t data, idx_t size) {
    MurreMessageDeserializer deserializer(data, size);
    auto header = MurreDecodeHeader(deserializer);
    auto message = DeserializeMessage(deserializer, std::move(header));
    // The end of the body is known only once it has been read, so this check comes last.
    MurreRefuseTrailingBytes(deserializer, size);
    return message;
}

MessageHeader MurreDecodeHeader(MurreMessageDeserializer& deserializer) {
    // Whatever standard exception the header read raises becomes a SerializationException that
    // names the header. Errors in the body keep their own type and text.
    try {
        return MurreMessage::DeserializeHeader(deserializer);
    } catch (std::exception& e) {
        throw SerializationException("Undecodable Murre message header: %s", ErrorData(e).RawMessage());
    }
}

void MurreRefuseTrailingBytes(const MurreMessageDeserializer& deserializer, idx_t size) {
    // With 40 bytes given and the body ending at 37, the error reports 3 bytes.
    if (deserializer.Position() == size) return;
    throw SerializationException("Murre message has %llu bytes after its body",
                                 static_cast<unsigned long long>(size - deserializer.Position()));
}

MessageHeader MurreMessage::DeserializeHeader(MurreMessageDeserializer& deserializer) {
    deserializer.Begin();
    auto header = MessageHeader::Deserialize(deserializer);
    deserializer.End();
    return header;
}

unique_ptr<MurreMessage> MurreMessage::DeserializeMessage(MurreMessageDeserializer& deserializer,
                                                          MessageHeader header) {
    deserializer.Begin();
    auto message = Deserialize(deserializer, header.type);
    // The body reader receives only the kind, so the rest of the decoded header has to be put on
    // the message here.
    message->header.type = header.type;
    message->header.connection_id = std::move(header.connection_id);
    message->header.client_query_id = header.client_query_id;
    deserializer.End();
    return message;
}

unique_ptr<MurreMessage> MurreMessage::Deserialize(Deserializer& deserializer, MessageType type) {
    switch (type) {
// Expands to one case per class in MURRE_MESSAGE_CLASSES, so a class added to that list is
// dispatched here and in MurreMakeEmptyMessage without further edits.
#define MURRE_READ_KIND(CLASS) \
    case CLASS::TYPE:          \
        return CLASS::Deserialize(deserializer);
        MURRE_MESSAGE_CLASSES(MURRE_READ_KIND)
#undef MURRE_READ_KIND
        default:
            // A peer chose the kind: refusing it must not invalidate the database.
            throw SerializationException("Unsupported type for message deserialization");
    }
}

unique_ptr<MurreMessage> MurreMakeEmptyMessage(MessageType type) {
    switch (type) {
// Each listed class needs a default constructor for this to compile.
#define MURRE_MAKE_KIND(CLASS) \
    case CLASS::TYPE:          \
        return make_uniq<CLASS>();
        MURRE_MESSAGE_CLASSES(MURRE_MAKE_KIND)
#undef MURRE_MAKE_KIND
        default:
            throw SerializationException("Unsupported type for message deserialization");
    }
}

// DuckDB's interfaces pass the base Deserializer, which lacks the object checks. Another reader is
// refused instead of being used without them.
MurreMessageDeserializer& MurreBoundedReader(Deserializer& deserializer) {
    auto bounded = dynamic_cast<MurreMessageDeserializer*>(&deserializer);
    if (!bounded) throw SerializationException("Murre message bodies are read only with MurreMessageDeserializer");
    return *bounded;
}

void DataChunkWrapper::Serialize(Serializer& serializer) const {
    serializer.WriteObject(300, "chunk", [&](Serializer& object) { chunk.Serialize(object, true); });
}

unique_ptr<DataChunkWrapper> DataChunkWrapper::Deserialize(Deserializer& deserializer) {
    auto& bounded = MurreBoundedReader(deserializer);
    auto wrapper = make_uniq<DataChunkWrapper>();
    bounded.ReadObject(300, "chunk", [&](Deserializer& object) {
        // Must precede the chunk's own Deserialize, which allocates from what the bytes claim. The
        // check leaves the position unchanged, so the chunk is then read from its start.
        bounded.CheckChunkObject();
        wrapper->chunk.Deserialize(object);
        // Values can be examined only after the chunk is filled. Turning check_values off skips
        // this step but not the object check above.
        if (bounded.check_values) MurreCheckChunkValues(wrapper->chunk);
    });
    return wrapper;
}

void MurrePropertyReader::Field(field_id_t id, const char* tag, vector<LogicalType>& value) {
    auto& bounded = MurreBoundedReader(deserializer);
    // An absent list does not run the callback, so clearing first makes it read as empty instead
    // of keeping old elements.
    value.clear();
    deserializer.ReadOptionalList(id, tag, [&](Deserializer::List& list, idx_t) {
        bounded.CheckTypeObject();
        value.push_back(list.ReadElement<LogicalType>());
    });
}

}  // namespace duckdb
