#pragma once

namespace duckdb::murre {

// Hands murre_clear_cache to the loader's body registry.
void InstallCatalogBodies();

}  // namespace duckdb::murre
