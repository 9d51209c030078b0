#pragma once
// Chunks of rows of a grouped or hash-sharded table routed by shard key to the groups that own
// them, as full-row commands: whole rows for an append, key tuples with the old rows as
// precondition for a delete, old key and new row with the old rows for a replace.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/apply/dml/dml_live.hpp"

namespace duckdb {

class DataChunk;
class Value;

// A negative shard-key index means the table has no shard-key column.
MurreMultiRaftDmlExecutionResult MurreTryRouteMultiRaftAppendChunk(const std::string& tenant_id,
                                                                   const std::string& catalog_id,
                                                                   const std::string& schema, const std::string& table,
                                                                   const DataChunk& rows, int64_t shard_key_index,
                                                                   const std::string& request_id);
MurreMultiRaftDmlExecutionResult MurreTryRouteMultiRaftDeleteRows(
    const std::string& tenant_id, const std::string& catalog_id, const std::string& schema, const std::string& table,
    const DataChunk& rows, int64_t shard_key_index, const std::string& pk_column_list,
    const std::vector<uint64_t>& pk_column_indexes, const std::string& request_id);
MurreMultiRaftDmlExecutionResult MurreTryRouteMultiRaftReplaceRows(
    const std::string& tenant_id, const std::string& catalog_id, const std::string& schema, const std::string& table,
    const DataChunk& old_rows, const DataChunk& new_rows, int64_t shard_key_index, const std::string& pk_column_list,
    const std::vector<uint64_t>& pk_column_indexes, const std::string& request_id);

// The SQL literal a routed row carries for a value: NUL-safe, typed where the text alone would
// not read back. Throws an invalid-argument error "multi-raft routing cannot carry this <type>
// value" when the literal would not read back equal.
std::string MurreRoutedValueLiteral(const Value& value);

}  // namespace duckdb
