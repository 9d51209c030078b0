#pragma once
// The SQL faces of the typed-mutation probes. The loader checks the test-probe gate first where a
// row is gated; a face reads row 0's constant arguments, answers NULL for a NULL argument, and
// reports a broken check as an I/O error carrying the probe's text, so that the database stays
// usable after a failed check.
namespace duckdb::murre {

void InstallTypedProbeFronts();

}  // namespace duckdb::murre
