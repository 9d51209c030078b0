#pragma once
// The one place where a decoded replicated entry changes a group's database: by payload type,
// DDL as statements, rows through the row appliers, control records as rows of murre_internal.
// Runs inside the caller's transaction and leaves commit and rollback to it.
#include <cstdint>
#include <string>

#include "extensions/murre/apply/replicated/typed_mutation_statement.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class Connection;

// `undo`, when given, collects what the children of a TRANSACTION_BATCH create.
void MurreApplyTypedMutation(Connection& connection, const MurreReplicatedEntry& entry, uint64_t log_index,
                             MurreReplicatedUndoList* undo = nullptr);

// True when the catalog id begins with "__ducklake_metadata_".
bool MurreIsDuckLakeMetadataCatalog(const std::string& catalog_id);

}  // namespace duckdb
