#pragma once
// The SQL face of seeding a group's seeded snapshot record:
// murre_duckdb_snapshot_seed_nuraft_metadata(artifact_dir, raft_log_dir, group_id, catalog_id,
// tenant_id [, key]) returns the seed's result text. Five arguments seed a plain record; a sixth
// (the key) seeds an encrypted one. Register before a database loads the extension.
namespace duckdb {

void InstallMurreSeededSnapshotBodies();

}  // namespace duckdb
