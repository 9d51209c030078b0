#pragma once
// The install probe's helpers: the replicated entries that seed one tenant's table, the eight
// checks of what a multi-identity install keeps and drops, a group's applied index as text, the
// legacy deduplication command, the leaked-staging check and a recorder for snapshot completions.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "extensions/murre/raft/types/nuraft.hpp"
#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {

class DatabaseInstance;
class FileSystem;

// The request ids are session_id + ":" + tenant + ":schema", ":table" and ":append".
struct MurreProbeEntryContext {
    std::string session_id;
    std::vector<std::string>& entries;
    std::string group_id;
};
// Appends CREATE_SCHEMA, CREATE_TABLE (id UBIGINT, value VARCHAR) and a one-row APPEND_CHUNK.
void MurreProbeMakeSchemaTableAppendEntries(MurreProbeEntryContext& context, const std::string& catalog_id,
                                            const std::string& tenant_id, const std::string& schema,
                                            const std::string& table, std::uint64_t row_id,
                                            const std::string& row_text);

// Tenants "7001" (first catalog) and "8002" (second catalog) of one group and catalog group.
struct MurreProbeMultiIdentity {
    std::string group_id, first_catalog_id, catalog_group, second_catalog_id, result_metadata, dml_request_suffix;
};
// Runs the eight retention checks in order on a private connection; the first that fails
// throws InternalException with its text.
void MurreProbeCheckMultiIdentityRetention(const MurreProbeMultiIdentity& identity, DatabaseInstance& db);

// The group's applied index in decimal; "0" without the table or a row for the group; else
// "error:lookup", "error:read", "error:empty", "error:duplicate" or "error:" + the message.
// Never throws.
std::string MurreProbeReadAppliedIndexText(DatabaseInstance& db, const std::string& group_id);

struct MurreProbeLegacyIdentity {
    std::string group, catalog, tenant, request_id, payload_type, payload;
};
// The DML apply target's command for the legacy request: the group as group and shard, table
// "legacy_table_not_reached", version 1, log index 8, everything else empty or zero.
MurreMultiRaftAppliedCommand MurreProbeMakeLegacyLedgerCommand(const MurreProbeLegacyIdentity& identity);

// InternalException "DuckDB-native snapshot install leaked a rebased staging artifact" when an
// entry of the directory starts with the prefix.
void MurreProbeRequireNoRebasedStagingArtifact(FileSystem& fs, const std::string& directory, const std::string& prefix);

// What the completion handler of an asynchronous snapshot step was given.
struct MurreProbeSnapshotCompletion {
    bool called = false;
    bool result = false;
    nuraft::ptr<std::exception> error;

    nuraft::async_result<bool>::handler_type Handler();
    // The error's message, or "no callback error".
    std::string ErrorText() const;
};

// The same helpers under their shorter names.
inline void MurreAppendProbeIdentityEntries(MurreProbeEntryContext& context, const std::string& catalog_id,
                                            const std::string& tenant_id, const std::string& schema,
                                            const std::string& table, std::uint64_t value, const std::string& text) {
    MurreProbeMakeSchemaTableAppendEntries(context, catalog_id, tenant_id, schema, table, value, text);
}
using MurreMultiIdentityContext = MurreProbeMultiIdentity;
inline void MurreCheckMultiIdentityDerivedState(const MurreMultiIdentityContext& context, DatabaseInstance& db) {
    MurreProbeCheckMultiIdentityRetention(context, db);
}
inline std::string MurreAppliedStateText(DatabaseInstance& db, const std::string& group) {
    return MurreProbeReadAppliedIndexText(db, group);
}
inline MurreMultiRaftAppliedCommand MurreBuildLegacyDmlCommand(const std::string& group, const std::string& catalog,
                                                               const std::string& tenant, const std::string& request_id,
                                                               const std::string& payload_type,
                                                               const std::string& payload) {
    return MurreProbeMakeLegacyLedgerCommand({group, catalog, tenant, request_id, payload_type, payload});
}

}  // namespace duckdb
