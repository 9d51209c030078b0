#pragma once

namespace duckdb::murre {

// Golden hex, the entry ABI self-test, the cluster boundary probes and the physical schema name.
void InstallBoundaryProbeFronts();

}  // namespace duckdb::murre
