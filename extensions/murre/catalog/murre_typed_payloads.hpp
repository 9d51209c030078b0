#pragma once
// Payloads of the typed mutations an attached catalog proposes to a clustered server: a four-byte
// magic followed by one object of the engine's binary serializer, every property written.
#include <cstdint>
#include <string>
#include <vector>

#include "duckdb/common/types.hpp"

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
    TRANSACTION_BATCH = 15,
    SET_DEFAULT = 16,
    SQL_GROUP_MAP_RECORD = 18,
};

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
// "ok,applied_index=" then a non-zero decimal number at the start of the rest.
bool MurreTryParseSqlGroupCommitResult(const std::string& text, uint64_t& applied_index);

// label + ":h" + the decimal FNV-1a 64 of the payload bytes.
std::string MurreHashedMutationLabel(const std::string& label, const std::string& payload);

}  // namespace duckdb
