/*
 * Registers murre_query, murre_query_by_name and murre_active_connections in the body registry,
 * each as a set holding one overload obtained from its function class. The once flag makes
 * repeated or concurrent calls register them a single time, and a concurrent caller waits until
 * that registration is done.
 */
#include "extensions/murre/catalog/murre_client_bodies.hpp"

#include <mutex>

#include "extensions/murre/catalog/murre_scan.hpp"
#include "extensions/murre/client/murre_active_connections.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

namespace duckdb::murre {

void InstallClientBodies() {
    static std::once_flag once;
    std::call_once(once, [] {
        TableFunctionSet query("murre_query");
        query.AddFunction(MurreScanFunction::GetFunction());
        RegisterTableBody("murre_query", std::move(query));
        TableFunctionSet by_name("murre_query_by_name");
        by_name.AddFunction(MurreScanFunction::GetByNameFunction());
        RegisterTableBody("murre_query_by_name", std::move(by_name));
        TableFunctionSet listing("murre_active_connections");
        listing.AddFunction(MurretivityFunction::GetFunction());
        RegisterTableBody("murre_active_connections", std::move(listing));
    });
}

}  // namespace duckdb::murre
