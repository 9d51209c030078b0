#pragma once
// What a node program installs before it opens a database: the node's services, and the node's
// test seam (the knobs' owners, the node probes and the typed probes' node services) when the
// process's test gate allows.
namespace duckdb {

// The node's services; then, when MURRE_ENABLE_TEST_PROBES=1 started the process, the test seam,
// with the membership probes' owner when asked.
void MurreInstallNode(bool membership_probes = false);
// The test seam alone, whatever the gate: for the test drivers and benches that run probes.
void MurreInstallNodeTestSeam(bool membership_probes = false);

}  // namespace duckdb
