/*
 * Ties one group's configuration to its durable records on disk and decides during setup whether
 * the group may start from what is there. Most callbacks run later and share one copy of the
 * function set, but the seeded snapshot is read at once and copied into the configuration. When no
 * snapshot is found, the catalog's applied index is checked against the shared log, so a group
 * whose past cannot be accounted for is stopped before it joins.
 */
#include "extensions/murre/cluster/durable_group_snapshots.hpp"

#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/raft/log/group_log_store.hpp"

namespace duckdb {

namespace {

[[noreturn]] void SnapshotFunctionMissing(const char* function) {
    throw InvalidInputException("%s is not available in this build", std::string(function));
}

}  // namespace

void ConfigureDurableGroupSnapshots(MurreMultiRaftGroupConfig& config, DatabaseInstance& db, FileSystem& fs,
                                    const std::string& raft_log_dir, const std::string& raft_group_id,
                                    const std::string& log_key, bool single_group,
                                    const std::shared_ptr<MurrePhysicalCatalogRegistry>& registry,
                                    const MurrePhysicalCatalogBinding& binding,
                                    const MurreDurableSnapshotFunctions& functions) {
    // Without a log directory the configuration stays as it came, and the applied index check
    // below is skipped too.
    if (raft_log_dir.empty()) return;
    // The database and file system outlive every group: the activation holds them.
    FileSystem* fsp = &fs;
    DatabaseInstance* dbp = &db;
    // One shared copy keeps the functions alive after the caller's `functions` is gone, and each
    // lambda copies only a pointer.
    const auto f = std::make_shared<const MurreDurableSnapshotFunctions>(functions);
    const std::string dir = raft_log_dir;
    const std::string group = raft_group_id;

    // An absent member is reported when the callback runs, not during setup. A false answer
    // becomes an empty string, so the caller cannot tell a missing record from an empty one.
    config.load_config = [f, fsp, dir, group]() {
        if (!f->read_config) SnapshotFunctionMissing("MurreReadMultiRaftStateManagerConfig");
        std::string out;
        return f->read_config(*fsp, dir, group, out) ? out : std::string();
    };
    config.persist_config = [f, fsp, dir, group](const std::string& bytes) {
        if (!f->persist_config) SnapshotFunctionMissing("MurrePersistMultiRaftStateManagerConfig");
        f->persist_config(*fsp, dir, group, bytes);
    };
    config.load_state = [f, fsp, dir, group]() {
        if (!f->read_state) SnapshotFunctionMissing("MurreReadMultiRaftStateManagerState");
        std::string out;
        return f->read_state(*fsp, dir, group, out) ? out : std::string();
    };
    config.persist_state = [f, fsp, dir, group](const std::string& bytes) {
        if (!f->persist_state) SnapshotFunctionMissing("MurrePersistMultiRaftStateManagerState");
        f->persist_state(*fsp, dir, group, bytes);
    };
    // Named because it is used twice: stored as the loader and called below. That call makes
    // read_seeded_snapshot the one member needed during setup.
    auto read_seeded = [f, dbp, fsp, dir, group, log_key, single_group](std::uint64_t& index, std::uint64_t& term,
                                                                        std::string& payload) {
        if (!f->read_seeded_snapshot) SnapshotFunctionMissing("MurreReadNuRaftSeededSnapshotPayload");
        return f->read_seeded_snapshot(*dbp, *fsp, dir, group, log_key, single_group, index, term, payload);
    };
    config.seed_snapshot_loader = read_seeded;

    std::uint64_t index = 0, term = 0;
    std::string payload;
    if (read_seeded(index, term, payload)) {
        config.seed_snapshot_index = index;
        config.seed_snapshot_term = term;
        config.seed_snapshot_payload = std::move(payload);
    } else {
        // With a registry, the connection must be bound to this group's catalog before the applied
        // index is read through it.
        Connection connection(db);
        if (registry) registry->BindInternalConnection(connection, binding);
        std::uint64_t applied = 0;
        if (MurreTryReadReplicatedAppliedIndex(connection, raft_group_id, applied) && applied > 0) {
            // An applied index of 0, or none recorded, needs no backing. An applied index of 42
            // needs entry 42 in the log, and having no log engine counts as not retaining it.
            if (!config.log_engine ||
                !MurreMultiRaftLogRetainsAppliedEntry(config.log_engine, raft_group_id, applied)) {
                throw IOException(
                    "multi-raft group '%s' has applied index %llu but no addressed snapshot or retained applied log "
                    "entry; snapshot reseed required",
                    raft_group_id, static_cast<unsigned long long>(applied));
            }
        }
    }
    // Index and term arrive with each artifact, while directory, group and key are fixed here.
    config.snapshot_persistence = [f, dbp, fsp, dir, group, log_key](std::uint64_t idx, std::uint64_t trm,
                                                                     const std::string& artifact) {
        if (!f->prepare_seeded_snapshot) SnapshotFunctionMissing("MurrePrepareNuRaftSeededSnapshotPayloadPersistence");
        return f->prepare_seeded_snapshot(*dbp, *fsp, dir, group, idx, trm, artifact, log_key);
    };
}

}  // namespace duckdb
