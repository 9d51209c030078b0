#pragma once
namespace duckdb::murre {

// The DML probes the engine library runs itself (the ones over a node's runtime are installed
// with the node's services).
void InstallDmlProbeFronts();

}  // namespace duckdb::murre
