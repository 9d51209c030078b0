#pragma once
// The SQL faces of replicated apply's probes.
namespace duckdb {

void InstallMurreReplicatedApplyBodies();

}  // namespace duckdb
