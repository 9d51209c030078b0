#pragma once
// The SQL faces of the snapshot probes. The loader checks the test-probe gate first; a front
// reads row 0's constant arguments, answers NULL for a NULL argument, and reports a broken
// contract as an I/O error with the probe's own text.
namespace duckdb::murre {

void InstallSnapshotProbeFronts();

}  // namespace duckdb::murre
