#pragma once
// The probes that run a node's own group runtimes and live DML routing: they live above the
// engine library and are installed with the node's services, before a database loads Murre.
namespace duckdb {

void MurreInstallNodeProbeBodies();

}  // namespace duckdb
