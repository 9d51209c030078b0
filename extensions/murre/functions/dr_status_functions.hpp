#pragma once
// "murre_raft_status" over the served databases' Raft service, and the snapshot DR status with
// its metric rows.
namespace duckdb::murre {
void InstallDRStatusBodies();
}  // namespace duckdb::murre
