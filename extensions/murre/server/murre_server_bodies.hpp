#pragma once
// The SQL faces of the server: murre_serve, murre_stop, murre_server_list, the admission-hook
// clear probe and the session listing's source.
namespace duckdb {

void InstallMurreServerBodies();

}  // namespace duckdb
