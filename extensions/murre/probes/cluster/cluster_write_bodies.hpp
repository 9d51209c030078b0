#pragma once
// The write path's probes (leader fences, machine ErrorResponse switch).
namespace duckdb {

void InstallMurreClusterWriteBodies();

}  // namespace duckdb
