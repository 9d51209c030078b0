/*
 * Derives the names a probe works under and turns a handful of rows into encoded replicated
 * entries that a state machine can commit. The identity is made first and handed to the encoders,
 * so the entries and the closing check address the same group and table. The seed comes back as
 * schema, table, append, and has to be committed in that order at rising log indexes, because each
 * entry builds on what the one before it created.
 */
#include "extensions/murre/probes/snapshot/snapshot_fixture.hpp"

#include "duckdb/common/types/data_chunk.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/meta/meta_verify.hpp"
#include "extensions/murre/probes/raft/scratch_dir.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {

MurreSnapshotProbeIdentity MurreSnapshotProbeIdentityOf(const std::string& prefix, const std::string& directory) {
    const auto s = MurreProbeIdentitySuffix(directory);
    // All six fields are strings filled by position, so this order must follow the struct's
    // declaration; a swapped pair would still compile.
    return {prefix + "group_" + s,   prefix + "catalog_" + s, prefix + "tenant_" + s,
            prefix + "session_" + s, prefix + "schema_" + s,  prefix + "table_" + s};
}

std::string MurreSnapshotProbeAppendEntry(const MurreSnapshotProbeIdentity& id, const MurreSnapshotProbeRows& rows,
                                          const std::string& request_suffix) {
    DataChunk chunk;
    // Capacity follows the row count, so a list longer than DuckDB's standard vector still fits.
    // The two types must match the table made by the seed's second entry.
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::UBIGINT, LogicalType::VARCHAR}, rows.size());
    for (idx_t row = 0; row < rows.size(); row++) {
        chunk.SetValue(0, row, Value::UBIGINT(rows[row].first));
        chunk.SetValue(1, row, Value(rows[row].second));
    }
    // SetValue does not move the chunk's row count, so without this the encoder would be given a
    // chunk of zero rows.
    chunk.SetCardinality(rows.size());
    // The request id is the session plus the suffix, so a second append in the same session needs
    // a suffix of its own to be told apart.
    return MurreEncodeReplicatedAppendChunkMutation(id.group, id.catalog, id.tenant, id.session,
                                                    id.session + request_suffix, id.schema, id.table, chunk, "");
}

std::vector<std::string> MurreSnapshotProbeSeedEntries(const MurreSnapshotProbeIdentity& id,
                                                       const MurreSnapshotProbeRows& rows,
                                                       const std::string& append_suffix) {
    std::vector<std::string> entries;
    entries.push_back(MurreEncodeReplicatedMutation(id.group, id.catalog, id.tenant, id.session,
                                                    MurreReplicatedPayloadType::CREATE_SCHEMA, id.session + ":schema",
                                                    MurreEncodeCreateSchemaPayload(id.schema), ""));
    entries.push_back(MurreEncodeReplicatedCreateTableMutation(
        id.group, id.catalog, id.tenant, id.session, id.session + ":table", id.schema, id.table, {"id", "value"},
        {LogicalType::UBIGINT, LogicalType::VARCHAR}, {}, {}, {}));
    entries.push_back(MurreSnapshotProbeAppendEntry(id, rows, append_suffix));
    return entries;
}

void MurreSnapshotProbeCommit(MurreMemoryStateMachine& machine, std::uint64_t index, const std::string& entry) {
    // The temporary that owns the buffer lives until the end of this statement, so it outlasts the
    // commit call.
    machine.commit(index, *MurreBufferFromString(entry));
}

std::unique_ptr<MurreMemoryStateMachine> MurreSnapshotProbeMachine(DatabaseInstance& db, const std::string& group) {
    return std::make_unique<MurreMemoryStateMachine>(db, group, nullptr);
}

void MurreSnapshotProbeRequireState(DatabaseInstance& db, const MurreSnapshotProbeIdentity& id, std::uint64_t index,
                                    std::uint64_t rows, std::uint64_t sum) {
    MurreVerifyAppliedIndex(db, id.group, index);
    MurreQueryTypedRowStats(db, id.catalog, id.tenant, id.schema, id.table, rows, sum);
}

}  // namespace duckdb
