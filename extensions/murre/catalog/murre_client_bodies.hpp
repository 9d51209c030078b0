#pragma once

namespace duckdb::murre {

// Hands murre_query and murre_active_connections to the loader's body registry.
void InstallClientBodies();

}  // namespace duckdb::murre
