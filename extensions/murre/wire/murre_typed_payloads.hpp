#pragma once
// Payloads of the typed mutations an attached catalog proposes to a clustered server: a four-byte
// magic followed by one object of the engine's binary serializer, every property written. Client
// and server share these codecs; decoders read peer bytes and check every length first.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "duckdb/common/types.hpp"
#include "extensions/murre/wire/group_residency_payload.hpp"

namespace duckdb {

enum class MurreReplicatedPayloadType : uint32_t {
    CREATE_SCHEMA = 1,
    CREATE_TABLE = 2,
    APPEND_CHUNK = 3,
    DROP_TABLE = 4,
    DROP_SCHEMA = 5,
    REPLACE_TABLE = 6,
    CREATE_OR_REPLACE_TABLE = 7,
    ADD_COLUMN = 8,
    REMOVE_COLUMN = 9,
    RENAME_COLUMN = 10,
    RENAME_TABLE = 11,
    DELETE_ROWS = 12,
    REPLACE_ROWS = 13,
    READ_BARRIER = 14,
    TRANSACTION_BATCH = 15,
    SET_DEFAULT = 16,
    SQL_GROUP_MAP_RECORD = 18,
    DYNAMIC_GROUP_REGISTER = 19,
    CLUSTER_MEMBERSHIP_INTENT = 20,
    DYNAMIC_GROUP_RESIDENCY = 21,
    CATALOG_SCOPE_BINDING = 22,
    TOPIC_FRONTIER = 23,
};

// Children of one MTX1 batch.
constexpr size_t kMurreMaxTransactionBatchChildren = 1024;
// Catalog group names and scope-binding targets.
constexpr size_t kMurreMaxCatalogGroupBytes = 512;

// Names in typed mutations are ASCII letters, digits and "_" only, never empty.
void MurreValidateTypedMutationIdentifier(const std::string& name);

std::string MurreEncodeCreateSchemaPayload(const std::string& schema);
std::string MurreEncodeDropSchemaPayload(const std::string& schema, bool cascade);
std::string MurreEncodeDropTablePayload(const std::string& schema, const std::string& table);
// MCT1. Defaults are SQL texts, empty for none; a non-zero flag means NOT NULL.
std::string MurreEncodeCreateTablePayload(const std::string& schema, const std::string& table,
                                          const std::vector<std::string>& column_names,
                                          const std::vector<LogicalType>& column_types,
                                          const std::vector<std::string>& column_default_sql,
                                          const std::vector<uint8_t>& column_not_null,
                                          const std::vector<std::string>& table_constraint_sql);
std::string MurreEncodeAddColumnPayload(const std::string& schema, const std::string& table, const std::string& column,
                                        const LogicalType& type, bool if_column_not_exists,
                                        const std::string& default_sql);
std::string MurreEncodeRemoveColumnPayload(const std::string& schema, const std::string& table,
                                           const std::string& column, bool if_column_exists);
std::string MurreEncodeRenameColumnPayload(const std::string& schema, const std::string& table,
                                           const std::string& old_name, const std::string& new_name);
std::string MurreEncodeRenameTablePayload(const std::string& schema, const std::string& old_name,
                                          const std::string& new_name);
std::string MurreEncodeSetDefaultPayload(const std::string& schema, const std::string& table, const std::string& column,
                                         bool has_default, const std::string& default_sql);

class DataChunk;

// The rows payload: an APPEND_REQUEST message naming the table and carrying a copy of the rows.
std::string MurreEncodeAppendChunkPayload(const std::string& schema, const std::string& table, DataChunk& chunk);
// MRW1: the rows payloads of the old rows and of the rows that replace them, of the same types.
std::string MurreEncodeReplaceRowsPayload(const std::string& schema, const std::string& table, DataChunk& old_rows,
                                          DataChunk& new_rows);
// MTX1: 1 to 1024 encoded replicated entries, in order.
std::string MurreEncodeTransactionBatchPayload(const std::vector<std::string>& entries);
// Decoded payloads. Names are the logical ones the client used.
struct MurreCreateSchemaPayload {
    std::string schema;
};
struct MurreCreateTablePayload {
    std::string schema;
    std::string table;
    std::vector<std::string> column_names;
    std::vector<LogicalType> column_types;
    std::vector<std::string> column_default_sql;  // as long as column_names; empty means no default
    std::vector<uint8_t> column_not_null;         // as long as column_names; non-zero means NOT NULL
    std::vector<std::string> table_constraint_sql;
};
struct MurreDropTablePayload {
    std::string schema;
    std::string table;
};
struct MurreDropSchemaPayload {
    std::string schema;
    bool cascade = false;
};
struct MurreAddColumnPayload {
    std::string schema;
    std::string table;
    std::string column_name;
    LogicalType column_type;
    bool if_column_not_exists = false;
    std::string default_sql;
};
struct MurreRemoveColumnPayload {
    std::string schema;
    std::string table;
    std::string column_name;
    bool if_column_exists = false;
};
struct MurreRenameColumnPayload {
    std::string schema;
    std::string table;
    std::string old_column_name;
    std::string new_column_name;
};
struct MurreRenameTablePayload {
    std::string schema;
    std::string old_table_name;
    std::string new_table_name;
};
struct MurreSetDefaultPayload {
    std::string schema;
    std::string table;
    std::string column_name;
    bool has_default = false;
    std::string default_sql;
};
// The two halves stay encoded rows payloads.
struct MurreReplaceRowsPayload {
    std::string old_rows_payload;
    std::string new_rows_payload;
};
using MurreDynamicGroupResidencyPayload = MurreGroupResidencyIntent;

class AppendRequestMessage;

// Every decoder throws InvalidInputException on a refused payload; a length or count that runs past
// the bytes left is refused as "typed mutation payload is truncated" before anything is allocated.
MurreCreateSchemaPayload MurreDecodeCreateSchemaPayload(const std::string& payload);
MurreCreateTablePayload MurreDecodeCreateTablePayload(const std::string& payload);
MurreDropTablePayload MurreDecodeDropTablePayload(const std::string& payload);
MurreDropSchemaPayload MurreDecodeDropSchemaPayload(const std::string& payload);
MurreAddColumnPayload MurreDecodeAddColumnPayload(const std::string& payload);
MurreRemoveColumnPayload MurreDecodeRemoveColumnPayload(const std::string& payload);
MurreRenameColumnPayload MurreDecodeRenameColumnPayload(const std::string& payload);
MurreRenameTablePayload MurreDecodeRenameTablePayload(const std::string& payload);
MurreSetDefaultPayload MurreDecodeSetDefaultPayload(const std::string& payload);
MurreReplaceRowsPayload MurreDecodeReplaceRowsPayload(const std::string& payload);
std::vector<std::string> MurreDecodeTransactionBatchPayload(const std::string& payload);
// A fresh message holding a deep copy of the rows; raft group and catalog group stay empty.
std::unique_ptr<AppendRequestMessage> MurreDecodeAppendChunkPayload(const std::string& payload);
std::string MurreDecodeDynamicGroupRegisterPayload(const std::string& payload);

// label + ":h" + the decimal FNV-1a 64 of the payload bytes.
std::string MurreHashedMutationLabel(const std::string& label, const std::string& payload);

}  // namespace duckdb
