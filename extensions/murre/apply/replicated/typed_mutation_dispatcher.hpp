#pragma once
// The one place where a decoded replicated entry changes a group's database: by payload type,
// DDL as statements, rows through the row appliers, control records as rows of murre_internal.
// Runs inside the caller's transaction and leaves commit and rollback to it.
#include <cstdint>
#include <memory>
#include <string>

#include "extensions/murre/apply/replicated/typed_mutation_statement.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class AppendRequestMessage;
class Connection;

// `undo`, when given, collects what the children of a TRANSACTION_BATCH create.
void MurreApplyTypedMutation(Connection& connection, const MurreReplicatedEntry& entry, uint64_t log_index,
                             MurreReplicatedUndoList* undo = nullptr);

// An APPEND_CHUNK's rows and physical schema after every check its apply makes before the insert,
// refusals alike; `scope_checked` skips the catalog-scope binding check already made for an entry
// of the same identity.
struct MurreCheckedAppend {
    std::unique_ptr<AppendRequestMessage> request;
    std::string schema;
    bool ducklake_metadata_catalog = false;
};
MurreCheckedAppend MurreCheckTypedMutationAppend(Connection& connection, const MurreReplicatedEntry& entry,
                                                 bool scope_checked);

// True when the catalog id begins with "__ducklake_metadata_".
bool MurreIsDuckLakeMetadataCatalog(const std::string& catalog_id);

}  // namespace duckdb
