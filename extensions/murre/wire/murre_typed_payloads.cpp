/*
 * Encodes and decodes the payloads of typed mutations. Most payloads are a four-byte magic
 * followed by one serialised object: encoders check their arguments and then call Framed, while
 * decoders call Unframed and check the result again, because the bytes may come from elsewhere.
 * Row data is different, being a whole AppendRequestMessage without a magic, and a replace-rows
 * payload nests two of those. Field ids, tags and magics must agree between each encoder and its
 * decoder. Input that breaks a rule ends in an exception, never in a partly filled result.
 */
#include "extensions/murre/wire/murre_typed_payloads.hpp"

#include <cstring>
#include <functional>

#include "common/fnv1a.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/serializer/binary_serializer.hpp"
#include "duckdb/common/serializer/memory_stream.hpp"
#include "extensions/murre/wire/murre_chunk_pieces.hpp"
#include "extensions/murre/wire/murre_message.hpp"
#include "extensions/murre/wire/murre_message_deserializer.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

// Writes the magic and then one object whose fields come from the callback. Begin and End must
// surround the callback, as the end marker written by End is what the reader's End looks for.
std::string Framed(const char* magic, const std::function<void(Serializer&)>& properties) {
    // 512 is only the starting capacity; the stream grows when a payload needs more.
    MemoryStream stream(512);
    BinarySerializer serializer(stream, MurreSerializationOptions());
    serializer.Begin();
    properties(serializer);
    serializer.End();
    // GetPosition is the number of bytes written, which is usually less than the buffer's
    // capacity. The copy has to happen here because the stream frees its buffer on return.
    return std::string(magic, 4) + std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

// Takes pointers so that a braced list of names copies no strings. Names are checked in order and
// the first bad one throws.
void Validate(std::initializer_list<const std::string*> names) {
    for (auto* name : names) MurreValidateTypedMutationIdentifier(*name);
}

// A claimed length or count larger than the bytes left (or than any length the writer can produce)
// stops the bounded reader before it allocates; callers see it as a refusal of the payload.
[[noreturn]] void RethrowDecodeError(const std::exception& e) {
    // ErrorData separates the exception's type from its bare text, so the test below can look at
    // both.
    ErrorData error(e);
    auto& message = error.RawMessage();
    // Recognises truncation by the reader's wording. If those texts change, truncated payloads
    // come through as plain serialization errors and not as invalid input.
    if (error.Type() == ExceptionType::SERIALIZATION &&
        (message.find("not enough data") != std::string::npos ||
         message.find("malformed variable-length") != std::string::npos)) {
        throw InvalidInputException("typed mutation payload is truncated");
    }
    // Rethrows the exception being handled, with its original type. This works only while a catch
    // block is active, so call this function from a handler and nowhere else.
    throw;
}

// The counterpart of Framed: checks the magic, reads one object through the callback and returns
// it. T must be default constructible, and optional fields keep the values the callback gives
// them. Semantic checks such as identifier rules are left to the callers, after the whole object
// has been read.
template <class T, class F>
T Unframed(const std::string& payload, const char* magic, const char* missing_magic, F&& read) {
    // The size test must come first, since memcmp would otherwise read past a payload shorter than
    // four bytes. A short payload and a wrong magic give the same message.
    if (payload.size() < 4 || std::memcmp(payload.data(), magic, 4) != 0) throw InvalidInputException(missing_magic);
    // Reads in place, starting after the magic. The deserializer points into payload, which
    // therefore has to outlive it; nothing of it is kept after return.
    MurreMessageDeserializer deserializer(reinterpret_cast<const_data_ptr_t>(payload.data()) + 4, payload.size() - 4);
    T result;
    try {
        deserializer.Begin();
        read(deserializer, result);
        // Stays inside the try so that a payload cut off just before its end marker is reported as
        // truncated too.
        deserializer.End();
    } catch (std::exception& e) {
        RethrowDecodeError(e);
    }
    return result;
}

// Reads one LogicalType stored as a nested object. CheckTypeObject has to run before
// LogicalType::Deserialize, so that the type is examined before DuckDB builds it.
LogicalType ReadTypeProperty(MurreMessageDeserializer& d, field_id_t id, const char* tag) {
    LogicalType type;
    d.ReadObject(id, tag, [&](Deserializer& object) {
        d.CheckTypeObject();
        type = LogicalType::Deserialize(object);
    });
    return type;
}

}  // namespace

// Accepts ASCII letters, digits and underscore, in any position: "order_items" and "2nd" pass,
// while "my-table" fails at the hyphen. Bytes of non-ASCII characters are refused as well.
// Encoders and decoders both use this rule, so loosening it affects what either side accepts.
void MurreValidateTypedMutationIdentifier(const std::string& name) {
    if (name.empty()) throw InvalidInputException("typed mutation identifier must not be empty");
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) throw InvalidInputException("typed mutation identifier contains unsupported character: %s", name);
    }
}

// Field ids start at 100 in each framed payload and rise in writing order. The reader asks for
// them in that same order, so a new field belongs at the end with the next id.
std::string MurreEncodeCreateSchemaPayload(const std::string& schema) {
    Validate({&schema});
    return Framed("MCS1", [&](Serializer& s) { s.WriteProperty(100, "schema", schema); });
}

// Writes cascade even when it is false, because the decoder reads it as a mandatory field.
std::string MurreEncodeDropSchemaPayload(const std::string& schema, bool cascade) {
    Validate({&schema});
    return Framed("MDS1", [&](Serializer& s) {
        s.WriteProperty(100, "schema", schema);
        s.WriteProperty(101, "cascade", cascade);
    });
}

// Uses the same ids as the drop-schema payload, where 101 is cascade and not a table. The magic is
// what keeps the two layouts apart.
std::string MurreEncodeDropTablePayload(const std::string& schema, const std::string& table) {
    Validate({&schema, &table});
    return Framed("MDT1", [&](Serializer& s) {
        s.WriteProperty(100, "schema", schema);
        s.WriteProperty(101, "table", table);
    });
}

// Encodes a table definition as parallel lists in which index i describes column i in each of
// them. All checks run before anything is written, and the lists are then brought to full length
// so that the payload always holds one default and one not-null flag per column.
std::string MurreEncodeCreateTablePayload(const std::string& schema, const std::string& table,
                                          const std::vector<std::string>& column_names,
                                          const std::vector<LogicalType>& column_types,
                                          const std::vector<std::string>& column_default_sql,
                                          const std::vector<uint8_t>& column_not_null,
                                          const std::vector<std::string>& table_constraint_sql) {
    Validate({&schema, &table});
    auto columns = column_names.size();
    if (columns == 0) throw InvalidInputException("Clustered Murre CREATE TABLE requires at least one column");
    if (column_types.size() != columns) {
        throw InvalidInputException("Clustered Murre CREATE TABLE column name/type count mismatch");
    }
    // An empty list means that no column has a default. Any other length must match exactly: for 3
    // columns, 0 or 3 entries pass, while 1 would leave it unclear which column is meant.
    if (!column_default_sql.empty() && column_default_sql.size() != columns) {
        throw InvalidInputException("Clustered Murre CREATE TABLE column default count mismatch");
    }
    if (!column_not_null.empty() && column_not_null.size() != columns) {
        throw InvalidInputException("Clustered Murre CREATE TABLE column not-null count mismatch");
    }
    for (auto& name : column_names) MurreValidateTypedMutationIdentifier(name);
    // The serializer writes the engine's own vector type.
    vector<std::string> names(column_names.begin(), column_names.end());
    // Copied into DuckDB's vector as well, for the same reason as the names.
    vector<LogicalType> types(column_types.begin(), column_types.end());
    vector<std::string> defaults(column_default_sql.begin(), column_default_sql.end());
    // Matters only for an empty list, since other lengths were refused above. With 3 columns it
    // becomes three empty strings, and an empty string stands for no default.
    defaults.resize(columns);
    vector<uint8_t> not_null(column_not_null.begin(), column_not_null.end());
    // An omitted list becomes all zeros, so each column is nullable unless the caller says
    // otherwise.
    not_null.resize(columns, 0);
    vector<std::string> constraints(table_constraint_sql.begin(), table_constraint_sql.end());
    return Framed("MCT1", [&](Serializer& s) {
        s.WriteProperty(100, "schema", schema);
        s.WriteProperty(101, "table", table);
        s.WriteProperty(102, "column_names", names);
        s.WriteProperty(103, "column_types", types);
        s.WriteProperty(104, "column_default_sql", defaults);
        s.WriteProperty(105, "column_not_null", not_null);
        s.WriteProperty(106, "table_constraint_sql", constraints);
    });
}

// An empty default_sql is allowed and means no default. The column name follows the same
// identifier rule as the schema and table.
std::string MurreEncodeAddColumnPayload(const std::string& schema, const std::string& table, const std::string& column,
                                        const LogicalType& type, bool if_column_not_exists,
                                        const std::string& default_sql) {
    Validate({&schema, &table, &column});
    return Framed("MAC1", [&](Serializer& s) {
        s.WriteProperty(100, "schema", schema);
        s.WriteProperty(101, "table", table);
        s.WriteProperty(102, "column_name", column);
        s.WriteProperty(103, "column_type", type);
        s.WriteProperty(104, "if_column_not_exists", if_column_not_exists);
        s.WriteProperty(105, "default_sql", default_sql);
    });
}

// The if_column_exists flag only travels with the payload; nothing is looked up here.
std::string MurreEncodeRemoveColumnPayload(const std::string& schema, const std::string& table,
                                           const std::string& column, bool if_column_exists) {
    Validate({&schema, &table, &column});
    return Framed("MRC1", [&](Serializer& s) {
        s.WriteProperty(100, "schema", schema);
        s.WriteProperty(101, "table", table);
        s.WriteProperty(102, "column_name", column);
        s.WriteProperty(103, "if_column_exists", if_column_exists);
    });
}

// Both names are validated, so a rename cannot bring in a column name that CREATE TABLE would have
// refused.
std::string MurreEncodeRenameColumnPayload(const std::string& schema, const std::string& table,
                                           const std::string& old_name, const std::string& new_name) {
    Validate({&schema, &table, &old_name, &new_name});
    return Framed("MNC1", [&](Serializer& s) {
        s.WriteProperty(100, "schema", schema);
        s.WriteProperty(101, "table", table);
        s.WriteProperty(102, "old_column_name", old_name);
        s.WriteProperty(103, "new_column_name", new_name);
    });
}

// One schema covers both names, so the payload cannot express a move to another schema.
std::string MurreEncodeRenameTablePayload(const std::string& schema, const std::string& old_name,
                                          const std::string& new_name) {
    Validate({&schema, &old_name, &new_name});
    return Framed("MRT1", [&](Serializer& s) {
        s.WriteProperty(100, "schema", schema);
        s.WriteProperty(101, "old_table_name", old_name);
        s.WriteProperty(102, "new_table_name", new_name);
    });
}

// Covers both setting and dropping a default. The flag and the text must agree: true needs SQL
// text and false needs an empty string. The decoder enforces the same pairing.
std::string MurreEncodeSetDefaultPayload(const std::string& schema, const std::string& table, const std::string& column,
                                         bool has_default, const std::string& default_sql) {
    Validate({&schema, &table, &column});
    if (has_default && default_sql.empty()) {
        throw InvalidInputException("Clustered Murre ALTER SET DEFAULT default_sql must not be empty");
    }
    if (!has_default && !default_sql.empty()) {
        throw InvalidInputException("Clustered Murre ALTER DROP DEFAULT default_sql must be empty");
    }
    return Framed("MSD1", [&](Serializer& s) {
        s.WriteProperty(100, "schema", schema);
        s.WriteProperty(101, "table", table);
        s.WriteProperty(102, "column_name", column);
        s.WriteProperty(103, "has_default", has_default);
        s.WriteProperty(104, "default_sql", default_sql);
    });
}

// Row data reuses the append message format, so the result has no magic and must be read with
// MurreDecodeAppendChunkPayload, not with Unframed.
std::string MurreEncodeAppendChunkPayload(const std::string& schema, const std::string& table, DataChunk& chunk) {
    auto wrapper = make_uniq<DataChunkWrapper>();
    // The message owns its chunk through the wrapper, so it receives the chunk returned by
    // MurreCopyDataChunk and the caller's chunk is not handed over.
    wrapper->chunk.Move(*MurreCopyDataChunk(chunk));
    // The connection id and the final string argument are empty: inside a replicated entry,
    // identity is carried by the envelope.
    AppendRequestMessage message(std::string(), schema, table, std::move(wrapper), std::string());
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

// Types are compared before either chunk is encoded, so a mismatch costs no serialisation work.
std::string MurreEncodeReplaceRowsPayload(const std::string& schema, const std::string& table, DataChunk& old_rows,
                                          DataChunk& new_rows) {
    if (old_rows.GetTypes() != new_rows.GetTypes()) {
        throw InvalidInputException("Clustered Murre UPDATE old/new row chunks must have matching types");
    }
    // Each half is a complete append payload for the same schema and table, stored below as a
    // string field.
    auto old_payload = MurreEncodeAppendChunkPayload(schema, table, old_rows);
    auto new_payload = MurreEncodeAppendChunkPayload(schema, table, new_rows);
    return Framed("MRW1", [&](Serializer& s) {
        s.WriteProperty(100, "old_rows_payload", old_payload);
        s.WriteProperty(101, "new_rows_payload", new_payload);
    });
}

// Refuses an empty batch and one above the limit; exactly kMurreMaxTransactionBatchChildren
// entries still pass. The entries are not decoded or checked individually.
std::string MurreEncodeTransactionBatchPayload(const std::vector<std::string>& entries) {
    if (entries.empty())
        throw InvalidInputException("Clustered Murre transaction batch requires at least one child entry");
    if (entries.size() > kMurreMaxTransactionBatchChildren) {
        throw InvalidInputException("Clustered Murre transaction batch contains too many child entries: %llu",
                                    static_cast<unsigned long long>(entries.size()));
    }
    return Framed("MTX1", [&](Serializer& s) {
        // The list stores its element count before the elements, and the callback is then run once
        // per index, which keeps the children in order.
        s.WriteList(100, "encoded_child_entries", entries.size(),
                    [&](Serializer::List& list, idx_t i) { list.WriteElement(entries[i]); });
    });
}

// Shows the pattern of the simple decoders: read the fields by id, then validate the names.
// Validation runs outside Unframed's try, so its message reaches the caller unchanged.
MurreCreateSchemaPayload MurreDecodeCreateSchemaPayload(const std::string& payload) {
    auto r = Unframed<MurreCreateSchemaPayload>(payload, "MCS1", "CreateSchema binary payload is missing MCS1 magic",
                                                [](MurreMessageDeserializer& d, MurreCreateSchemaPayload& r) {
                                                    r.schema = d.ReadProperty<string>(100, "schema");
                                                });
    Validate({&r.schema});
    return r;
}

// Applies the encoder's rules again and gives callers the same guarantee: at least one column, and
// types, defaults and not-null flags all as long as column_names. Code using the result can index
// the four lists together.
MurreCreateTablePayload MurreDecodeCreateTablePayload(const std::string& payload) {
    auto r = Unframed<MurreCreateTablePayload>(
        payload, "MCT1", "CreateTable binary payload is missing MCT1 magic",
        [](MurreMessageDeserializer& d, MurreCreateTablePayload& r) {
            r.schema = d.ReadProperty<string>(100, "schema");
            r.table = d.ReadProperty<string>(101, "table");
            // Read as DuckDB's vector and then copied, because the payload struct uses the
            // standard one.
            auto names = d.ReadProperty<vector<string>>(102, "column_names");
            r.column_names.assign(names.begin(), names.end());
            // Types are read one at a time and not as a whole vector, so that CheckTypeObject can
            // run before each element is built, as in ReadTypeProperty.
            d.ReadList(103, "column_types", [&](Deserializer::List& list, idx_t) {
                d.CheckTypeObject();
                r.column_types.push_back(list.ReadElement<LogicalType>());
            });
            // This field and the two after it may be absent and then read as empty lists. The
            // encoder writes them regardless, so only payloads from another writer depend on this.
            auto defaults = d.ReadPropertyWithDefault<vector<string>>(104, "column_default_sql");
            r.column_default_sql.assign(defaults.begin(), defaults.end());
            auto not_null = d.ReadPropertyWithDefault<vector<uint8_t>>(105, "column_not_null");
            r.column_not_null.assign(not_null.begin(), not_null.end());
            auto constraints = d.ReadPropertyWithDefault<vector<string>>(106, "table_constraint_sql");
            r.table_constraint_sql.assign(constraints.begin(), constraints.end());
        });
    Validate({&r.schema, &r.table});
    auto columns = r.column_names.size();
    if (columns == 0) throw InvalidInputException("CreateTable binary payload must include at least one column");
    if (r.column_types.size() != columns) {
        throw InvalidInputException("CreateTable binary payload column name/type count mismatch");
    }
    // Filling in an absent list before the length test lets it pass as "no defaults". For 2
    // columns, an absent list becomes two empty strings, while a list of 1 is left alone and
    // refused below.
    if (r.column_default_sql.empty()) r.column_default_sql.resize(columns);
    if (r.column_default_sql.size() != columns) {
        throw InvalidInputException("CreateTable binary payload column default count mismatch");
    }
    // Same handling for the flags: absent means zero for each column.
    if (r.column_not_null.empty()) r.column_not_null.resize(columns, 0);
    if (r.column_not_null.size() != columns) {
        throw InvalidInputException("CreateTable binary payload column not-null count mismatch");
    }
    for (auto& name : r.column_names) MurreValidateTypedMutationIdentifier(name);
    return r;
}

MurreDropTablePayload MurreDecodeDropTablePayload(const std::string& payload) {
    auto r = Unframed<MurreDropTablePayload>(payload, "MDT1", "DropTable binary payload is missing MDT1 magic",
                                             [](MurreMessageDeserializer& d, MurreDropTablePayload& r) {
                                                 r.schema = d.ReadProperty<string>(100, "schema");
                                                 r.table = d.ReadProperty<string>(101, "table");
                                             });
    // Both names must be valid before the caller sees them, as they did when the payload was
    // encoded.
    Validate({&r.schema, &r.table});
    return r;
}

MurreDropSchemaPayload MurreDecodeDropSchemaPayload(const std::string& payload) {
    auto r = Unframed<MurreDropSchemaPayload>(payload, "MDS1", "DropSchema binary payload is missing MDS1 magic",
                                              [](MurreMessageDeserializer& d, MurreDropSchemaPayload& r) {
                                                  r.schema = d.ReadProperty<string>(100, "schema");
                                                  // Mandatory: the payload has to say whether to
                                                  // cascade, and no default is assumed.
                                                  r.cascade = d.ReadProperty<bool>(101, "cascade");
                                              });
    Validate({&r.schema});
    return r;
}

MurreAddColumnPayload MurreDecodeAddColumnPayload(const std::string& payload) {
    auto r = Unframed<MurreAddColumnPayload>(payload, "MAC1", "AddColumn binary payload is missing MAC1 magic",
                                             [](MurreMessageDeserializer& d, MurreAddColumnPayload& r) {
                                                 r.schema = d.ReadProperty<string>(100, "schema");
                                                 r.table = d.ReadProperty<string>(101, "table");
                                                 r.column_name = d.ReadProperty<string>(102, "column_name");
                                                 // Goes through the helper and not ReadProperty, so
                                                 // the type is checked before it is built.
                                                 r.column_type = ReadTypeProperty(d, 103, "column_type");
                                                 r.if_column_not_exists =
                                                     d.ReadProperty<bool>(104, "if_column_not_exists");
                                                 // The only optional field of this payload; when
                                                 // absent, it reads as an empty string, the same as a
                                                 // column without a default.
                                                 r.default_sql = d.ReadPropertyWithDefault<string>(105, "default_sql");
                                             });
    Validate({&r.schema, &r.table, &r.column_name});
    return r;
}

MurreRemoveColumnPayload MurreDecodeRemoveColumnPayload(const std::string& payload) {
    auto r = Unframed<MurreRemoveColumnPayload>(payload, "MRC1", "RemoveColumn binary payload is missing MRC1 magic",
                                                [](MurreMessageDeserializer& d, MurreRemoveColumnPayload& r) {
                                                    r.schema = d.ReadProperty<string>(100, "schema");
                                                    r.table = d.ReadProperty<string>(101, "table");
                                                    r.column_name = d.ReadProperty<string>(102, "column_name");
                                                    r.if_column_exists = d.ReadProperty<bool>(103, "if_column_exists");
                                                });
    // Runs after the complete read, so a truncated payload is reported as truncated and not as a
    // bad name.
    Validate({&r.schema, &r.table, &r.column_name});
    return r;
}

MurreRenameColumnPayload MurreDecodeRenameColumnPayload(const std::string& payload) {
    auto r = Unframed<MurreRenameColumnPayload>(payload, "MNC1", "RenameColumn binary payload is missing MNC1 magic",
                                                [](MurreMessageDeserializer& d, MurreRenameColumnPayload& r) {
                                                    r.schema = d.ReadProperty<string>(100, "schema");
                                                    r.table = d.ReadProperty<string>(101, "table");
                                                    r.old_column_name = d.ReadProperty<string>(102, "old_column_name");
                                                    r.new_column_name = d.ReadProperty<string>(103, "new_column_name");
                                                });
    // Checks the old name as well as the new one, in step with the encoder.
    Validate({&r.schema, &r.table, &r.old_column_name, &r.new_column_name});
    return r;
}

MurreRenameTablePayload MurreDecodeRenameTablePayload(const std::string& payload) {
    auto r = Unframed<MurreRenameTablePayload>(payload, "MRT1", "RenameTable binary payload is missing MRT1 magic",
                                               [](MurreMessageDeserializer& d, MurreRenameTablePayload& r) {
                                                   r.schema = d.ReadProperty<string>(100, "schema");
                                                   // Ids 101 and 102 hold the old and then the new
                                                   // name. Swapping them here would reverse each rename
                                                   // without any error.
                                                   r.old_table_name = d.ReadProperty<string>(101, "old_table_name");
                                                   r.new_table_name = d.ReadProperty<string>(102, "new_table_name");
                                               });
    Validate({&r.schema, &r.old_table_name, &r.new_table_name});
    return r;
}

// Reads all five fields as mandatory, even default_sql when has_default is false, because the
// encoder writes the empty string explicitly.
MurreSetDefaultPayload MurreDecodeSetDefaultPayload(const std::string& payload) {
    auto r = Unframed<MurreSetDefaultPayload>(payload, "MSD1", "SetDefault binary payload is missing MSD1 magic",
                                              [](MurreMessageDeserializer& d, MurreSetDefaultPayload& r) {
                                                  r.schema = d.ReadProperty<string>(100, "schema");
                                                  r.table = d.ReadProperty<string>(101, "table");
                                                  r.column_name = d.ReadProperty<string>(102, "column_name");
                                                  r.has_default = d.ReadProperty<bool>(103, "has_default");
                                                  r.default_sql = d.ReadProperty<string>(104, "default_sql");
                                              });
    Validate({&r.schema, &r.table, &r.column_name});
    // The flag and the text are checked against each other again, so callers can rely on
    // has_default alone to know whether there is SQL to use.
    if (r.has_default && r.default_sql.empty()) {
        throw InvalidInputException("SetDefault payload default_sql must not be empty when has_default is true");
    }
    if (!r.has_default && !r.default_sql.empty()) {
        throw InvalidInputException("SetDefault payload default_sql must be empty when has_default is false");
    }
    return r;
}

// Only splits the payload. The two strings are still encoded, and each goes to
// MurreDecodeAppendChunkPayload to become rows.
MurreReplaceRowsPayload MurreDecodeReplaceRowsPayload(const std::string& payload) {
    return Unframed<MurreReplaceRowsPayload>(payload, "MRW1", "ReplaceRows binary payload is missing MRW1 magic",
                                             [](MurreMessageDeserializer& d, MurreReplaceRowsPayload& r) {
                                                 r.old_rows_payload = d.ReadProperty<string>(100, "old_rows_payload");
                                                 r.new_rows_payload = d.ReadProperty<string>(101, "new_rows_payload");
                                             });
}

// Returns the children as encoded strings in their stored order. Each one is a replicated entry
// that the caller has to decode separately.
std::vector<std::string> MurreDecodeTransactionBatchPayload(const std::string& payload) {
    auto children = Unframed<std::vector<std::string>>(
        payload, "MTX1", "TransactionBatch binary payload is missing MTX1 magic",
        [](MurreMessageDeserializer& d, std::vector<std::string>& r) {
            d.ReadList(100, "encoded_child_entries",
                       [&](Deserializer::List& list, idx_t) { r.push_back(list.ReadElement<string>()); });
        });
    if (children.empty()) throw InvalidInputException("TransactionBatch payload must contain at least one child entry");
    // Uses the same inclusive limit as the encoder, so a batch that could be encoded is not
    // refused here for its size.
    if (children.size() > kMurreMaxTransactionBatchChildren) {
        throw InvalidInputException("TransactionBatch payload contains too many child entries: %llu",
                                    static_cast<unsigned long long>(children.size()));
    }
    return children;
}

// Reads a row payload back as an append message that owns its chunk. The bytes are parsed as a
// general message first, so the type has to be confirmed before the cast. Read errors get the same
// truncation handling as framed payloads.
std::unique_ptr<AppendRequestMessage> MurreDecodeAppendChunkPayload(const std::string& payload) {
    unique_ptr<MurreMessage> message;
    try {
        // The stream borrows the payload's bytes without copying them. Its constructor wants a
        // mutable pointer, hence the const_cast; the stream is used here for reading only.
        MemoryStream stream(reinterpret_cast<data_ptr_t>(const_cast<char*>(payload.data())), payload.size());
        message = MurreMessage::FromMemoryStream(stream);
    } catch (std::exception& e) {
        RethrowDecodeError(e);
    }
    // Must precede the Cast, which relies on the message really being of the requested class.
    if (message->header.type != MessageType::APPEND_REQUEST) {
        throw InvalidInputException("AppendChunk payload must contain a Murre AppendRequestMessage");
    }
    auto& append = message->Cast<AppendRequestMessage>();
    // A message can decode correctly and still have no chunk pointer, which the copy below would
    // dereference.
    if (!append.append_chunk) throw InvalidInputException("AppendChunk payload carries no rows");
    // The decoded message is destroyed on return, so the result gets a wrapper and a chunk of its
    // own.
    auto wrapper = make_uniq<DataChunkWrapper>();
    wrapper->chunk.Move(*MurreCopyDataChunk(append.append_chunk->chunk));
    // Carries over the ids, names and request id from the decoded message, but sets the last two
    // string arguments to empty whatever the payload held.
    std::unique_ptr<AppendRequestMessage> result(
        new AppendRequestMessage(append.header.connection_id, append.schema_name, append.table_name, std::move(wrapper),
                                 append.request_id, append.catalog_id, append.tenant_id, std::string(), std::string()));
    return result;
}

// The payload is the name itself, so decoding means checking it and returning it unchanged. The
// register builder also calls this to check a name before sending it. A name of exactly
// kMurreMaxCatalogGroupBytes is accepted, and the length counts bytes, not characters.
std::string MurreDecodeDynamicGroupRegisterPayload(const std::string& payload) {
    if (payload.empty()) {
        throw InvalidInputException("DYNAMIC_GROUP_REGISTER payload must carry a non-empty catalog_group");
    }
    if (payload.size() > kMurreMaxCatalogGroupBytes) {
        throw InvalidInputException("DYNAMIC_GROUP_REGISTER catalog_group is too long");
    }
    return payload;
}

// Joins the label, ":h" and the payload's 64-bit FNV-1a hash in decimal, so the label "append"
// gives "append:h" followed by up to 20 digits. The same label and payload give the same result
// each time, which makes it usable as a repeatable name; the payload cannot be recovered from it.
std::string MurreHashedMutationLabel(const std::string& label, const std::string& payload) {
    return label + ":h" + std::to_string(qm::fnv1a64(payload));
}

}  // namespace duckdb
