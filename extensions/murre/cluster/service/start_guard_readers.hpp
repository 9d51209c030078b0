#pragma once
// The readers of murre_cluster_serve's start guard: the base group's applied index and what the
// node's Raft log directory still covers.

namespace duckdb {

void MurreInstallClusterStartGuardReaders();

}  // namespace duckdb
