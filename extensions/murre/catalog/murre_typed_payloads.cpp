/*
 * Turns catalog changes and row changes into byte strings, and reads one kind of answer back. The
 * DDL encoders share one path: names are checked first, then counts or flags, and then a lambda of
 * property writes goes to Framed, which puts a four-byte tag before one serialized object. Row
 * data takes another path, as a whole append message without that tag, and a row replacement nests
 * two such messages as strings in a frame of its own. A transaction batch in turn carries entries
 * that are already encoded. Nothing is kept between calls, so each result depends on its arguments
 * alone.
 */
#include "extensions/murre/catalog/murre_typed_payloads.hpp"

#include <functional>

#include "common/fnv1a.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/serializer/binary_serializer.hpp"
#include "duckdb/common/serializer/memory_stream.hpp"
#include "extensions/murre/catalog/murre_insert.hpp"
#include "extensions/murre/wire/murre_message.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

// Exactly four characters of magic are copied, so it must point to at least four. Begin and End
// bracket the object here, which leaves the lambda to write fields and nothing else. A
// create-schema payload for "s" comes to 10 bytes: 4 of magic, 2 of field id, 1 of length, 1 of
// text and the 2-byte end mark.
std::string Framed(const char* magic, const std::function<void(Serializer&)>& properties) {
    MemoryStream stream(512);
    BinarySerializer serializer(stream, MurreSerializationOptions());
    serializer.Begin();
    properties(serializer);
    serializer.End();
    // The length is the write position, not the stream's capacity of 512 or more, so unused buffer
    // space stays out of the payload. It has to be passed explicitly because the bytes contain
    // zeros, the high byte of each field id among them.
    return std::string(magic, 4) + std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

// Pointers let the braced list refer to the caller's strings without copying them. The first bad
// name throws, so when several are bad the error shows the earliest in the list, schema before
// table before column.
void Validate(std::initializer_list<const std::string*> names) {
    for (auto* name : names) MurreValidateTypedMutationIdentifier(*name);
}

}  // namespace

void MurreValidateTypedMutationIdentifier(const std::string& name) {
    if (name.empty()) throw InvalidInputException("typed mutation identifier must not be empty");
    // The ranges are spelled out so that the result does not depend on the locale, as isalnum
    // would. A non-ASCII letter fails at its first UTF-8 byte: for C3 A9 that is 0xC3. A leading
    // digit passes, so "7" is accepted here.
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) throw InvalidInputException("typed mutation identifier contains unsupported character: %s", name);
    }
}

std::string MurreEncodeCreateSchemaPayload(const std::string& schema) {
    Validate({&schema});
    return Framed("MCS1", [&](Serializer& s) { s.WriteProperty(100, "schema", schema); });
}

std::string MurreEncodeDropSchemaPayload(const std::string& schema, bool cascade) {
    Validate({&schema});
    return Framed("MDS1", [&](Serializer& s) {
        // The binary form holds the numeric id and the value but not the property's name. Renaming
        // the text "schema" leaves the bytes alone, while changing 100 or the order of the writes
        // changes the format and with it the label hash made from the payload.
        s.WriteProperty(100, "schema", schema);
        s.WriteProperty(101, "cascade", cascade);
    });
}

std::string MurreEncodeDropTablePayload(const std::string& schema, const std::string& table) {
    Validate({&schema, &table});
    return Framed("MDT1", [&](Serializer& s) {
        s.WriteProperty(100, "schema", schema);
        s.WriteProperty(101, "table", table);
    });
}

// Names and counts are checked before anything is copied or written. The default and not-null
// lists may be left empty as a whole, otherwise they need one entry per column; a partial list
// throws. Constraint texts have no count to match and are written in the order given. For two
// columns with both optional lists empty, the payload holds the defaults ["", ""] and the flags
// [0, 0].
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
    if (!column_default_sql.empty() && column_default_sql.size() != columns) {
        throw InvalidInputException("Clustered Murre CREATE TABLE column default count mismatch");
    }
    if (!column_not_null.empty() && column_not_null.size() != columns) {
        throw InvalidInputException("Clustered Murre CREATE TABLE column not-null count mismatch");
    }
    for (auto& name : column_names) MurreValidateTypedMutationIdentifier(name);
    // The serializer writes the engine's own vector type.
    vector<std::string> names(column_names.begin(), column_names.end());
    vector<LogicalType> types(column_types.begin(), column_types.end());
    vector<std::string> defaults(column_default_sql.begin(), column_default_sql.end());
    // The check above leaves two sizes possible, zero or the column count, so this either fills
    // the list with empty texts or changes nothing. It keeps entry i of each column list
    // describing column i.
    defaults.resize(columns);
    vector<uint8_t> not_null(column_not_null.begin(), column_not_null.end());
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

// An empty default_sql is written as a text of length zero instead of being left out, so the
// object has the same six fields whether or not the column has a default.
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

std::string MurreEncodeRenameTablePayload(const std::string& schema, const std::string& old_name,
                                          const std::string& new_name) {
    Validate({&schema, &old_name, &new_name});
    return Framed("MRT1", [&](Serializer& s) {
        s.WriteProperty(100, "schema", schema);
        s.WriteProperty(101, "old_table_name", old_name);
        s.WriteProperty(102, "new_table_name", new_name);
    });
}

// The flag and the text must agree, so that one payload cannot say two things: (true, "5") is
// encoded, while (true, "") and (false, "5") throw before any byte is written.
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

std::string MurreEncodeAppendChunkPayload(const std::string& schema, const std::string& table, DataChunk& chunk) {
    auto wrapper = make_uniq<DataChunkWrapper>();
    // The message takes ownership of its chunk, so it is handed a copy, and the caller's chunk can
    // still be scanned or reused afterwards.
    wrapper->chunk.Move(*MurreCopyDataChunk(chunk));
    AppendRequestMessage message(std::string(), schema, table, std::move(wrapper), std::string());
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

std::string MurreEncodeReplaceRowsPayload(const std::string& schema, const std::string& table, DataChunk& old_rows,
                                          DataChunk& new_rows) {
    // Types are compared before either side is encoded. Row counts are not compared here; the
    // UPDATE operator's Finalize does that before it calls.
    if (old_rows.GetTypes() != new_rows.GetTypes()) {
        throw InvalidInputException("Clustered Murre UPDATE old/new row chunks must have matching types");
    }
    auto old_payload = MurreEncodeAppendChunkPayload(schema, table, old_rows);
    auto new_payload = MurreEncodeAppendChunkPayload(schema, table, new_rows);
    return Framed("MRW1", [&](Serializer& s) {
        s.WriteProperty(100, "old_rows_payload", old_payload);
        s.WriteProperty(101, "new_rows_payload", new_payload);
    });
}

std::string MurreEncodeTransactionBatchPayload(const std::vector<std::string>& entries) {
    if (entries.empty())
        throw InvalidInputException("Clustered Murre transaction batch requires at least one child entry");
    // The limit is inclusive: 1024 entries pass and 1025 throw. A caller with more chunks than
    // that has to split them over several batches.
    if (entries.size() > 1024) {
        throw InvalidInputException("Clustered Murre transaction batch contains too many child entries: %llu",
                                    static_cast<unsigned long long>(entries.size()));
    }
    return Framed("MTX1", [&](Serializer& s) {
        // The element count goes first, then each entry with its own length, so entries may hold
        // zero bytes or be empty. For "ab" and "" the list is 02, 02 'a' 'b', 00.
        s.WriteList(100, "encoded_child_entries", entries.size(),
                    [&](Serializer::List& list, idx_t i) { list.WriteElement(entries[i]); });
    });
}

// The output is assigned just before the successful return, so a caller's value survives each
// false. Reading stops at the first non-digit: "ok,applied_index=7,extra" gives 7.
bool MurreTryParseSqlGroupCommitResult(const std::string& text, uint64_t& applied_index) {
    static const std::string prefix = "ok,applied_index=";
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    uint64_t value = 0;
    size_t digits = 0;
    for (size_t i = prefix.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        auto digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before the multiplication, since unsigned overflow would wrap without a sign.
        // With value 1844674407370955161, the digit 5 passes because (UINT64_MAX - 5) / 10 equals
        // it, giving UINT64_MAX itself; for the digit 6 the quotient is one lower and the text is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // The digit count catches an empty number. The value test also refuses zero however long it is
    // written, such as "000", while "007" still gives 7.
    if (digits == 0 || value == 0) return false;
    applied_index = value;
    return true;
}

std::string MurreHashedMutationLabel(const std::string& label, const std::string& payload) {
    // Only the payload is hashed; the label stays readable in front. Equal labels with equal
    // payloads therefore give the same result, and a changed payload shows in the number after
    // ":h".
    return label + ":h" + std::to_string(qm::fnv1a64(payload));
}

}  // namespace duckdb
