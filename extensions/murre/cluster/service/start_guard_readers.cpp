// What murre_cluster_serve checks before a node starts on a Raft log directory: the base group's
// applied index, kept in its physical catalog under the directory, and whether the directory's
// seeded snapshot or shared log still covers it.
#include "extensions/murre/cluster/service/start_guard_readers.hpp"

#include "duckdb.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/cluster/runtime_params.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/seeded_record.hpp"
#include "extensions/murre/storage/database_files.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"

namespace duckdb {
namespace {

std::optional<uint64_t> AppliedIndexOf(Connection& connection, const std::string& group) {
    uint64_t index = 0;
    if (!MurreTryReadReplicatedAppliedIndex(connection, group, index)) return std::nullopt;
    return index;
}

bool Attached(Connection& connection, const std::string& alias) {
    auto found = connection.Query("SELECT count(*) FROM duckdb_databases() WHERE database_name = $1", alias);
    if (!found || found->HasError()) return false;
    auto chunk = found->Fetch();
    return chunk && chunk->size() == 1 && chunk->GetValue(0, 0).GetValue<int64_t>() > 0;
}

std::optional<uint64_t> ReadAppliedIndex(DatabaseInstance& db, const MurreClusterOptions& options,
                                         const std::string& group) {
    auto& fs = FileSystem::GetFileSystem(db);
    const auto path =
        MurrePhysicalCatalogRegistry::CatalogPathForGroup(fs, fs.JoinPath(options.raft_log_dir, "catalogs"), group);
    // An earlier server of this database may still hold the file: then it is read there.
    {
        Connection connection(db);
        const auto alias = MurrePhysicalCatalogRegistry::CatalogAliasForGroup(group);
        if (Attached(connection, alias)) {
            if (connection.Query("USE " + KeywordHelper::WriteOptionallyQuoted(alias))->HasError()) return std::nullopt;
            return AppliedIndexOf(connection, group);
        }
    }
    MurreRecoverInterruptedFileSwap(fs, path);
    if (MurreDuckDBFileSetExists(fs, path)) {
        auto separate = MurreOpenGroupDatabaseFile(path);
        Connection connection(*separate);
        return AppliedIndexOf(connection, group);
    }
    // A node without physical catalogs keeps its groups in the served database itself.
    Connection connection(db);
    return AppliedIndexOf(connection, group);
}

MurreRaftLogCoverage ReadCoverage(DatabaseInstance& db, const MurreClusterOptions& options, const std::string& group,
                                  uint64_t applied_index) {
    auto& fs = FileSystem::GetFileSystem(db);
    const auto key = MurreResolveSharedRuntimeLogEncryptionKey(fs, options);
    MurreRaftLogCoverage coverage;
    uint64_t index = 0, term = 0;
    std::string payload;
    if (MurreReadNuRaftSeededSnapshotPayload(db, fs, options.raft_log_dir, group, key, true, index, term, payload)) {
        coverage.snapshot_index = index;
        return coverage;
    }
    coverage.log_retains_applied =
        MurreMultiRaftDuckDBLogRetainsAppliedEntry(fs, options.raft_log_dir, key, group, applied_index);
    return coverage;
}

}  // namespace

void MurreInstallClusterStartGuardReaders() {
    MurreSetAppliedIndexReader(ReadAppliedIndex);
    MurreSetRaftLogCoverageReader(ReadCoverage);
}

}  // namespace duckdb
