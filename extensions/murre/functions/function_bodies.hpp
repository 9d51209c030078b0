#pragma once
// The operator SQL surface: status and metrics tables, catalog-scope and lease functions, the
// grouping DDL's executor and the canonical table hash.
namespace duckdb::murre {
void InstallFunctionBodies();
// The topic-frontier probes over the exported C entry points.
void InstallTopicFrontierProbeBodies();
// Snapshot export, install and object-store fronts.
void InstallSnapshotBodies();
// The hand-made runtime activation, over the activation its owner installs.
void InstallServeActivationBodies();
}  // namespace duckdb::murre
