#pragma once

namespace duckdb::murre {

// The replace-rows CAS, transaction-batch, read-barrier burst, forwarded read index and snapshot
// probes: the serving node's cluster Raft service runs them and answers their text.
void InstallRaftOperationFronts();

}  // namespace duckdb::murre
