#pragma once
// The bodies the loader itself provides: the server's default authentication and authorization
// functions.
namespace duckdb::murre {

// Hands the loader's own bodies to the body registry (once per process).
void InstallLoaderBodies();

}  // namespace duckdb::murre
