#pragma once
// A read lease keeps one group's physical catalog attached while its holder reads it, and binds
// the holder's connections to it: internally, for one user scope, or back to the control catalog.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "duckdb/common/shared_ptr.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"

namespace duckdb {

class AttachedDatabase;
class Connection;
enum class CatalogOperationKind;

class MurrePhysicalCatalogReadLease {
   public:
    // A lease without a registry owner holds and releases nothing.
    MurrePhysicalCatalogReadLease(std::shared_ptr<MurrePhysicalCatalogRegistry> registry,
                                  std::shared_ptr<MurrePhysicalCatalogState> state,
                                  std::size_t reader_stripe = MurrePhysicalCatalogState::kUnleasedReaderStripe);
    ~MurrePhysicalCatalogReadLease();
    MurrePhysicalCatalogReadLease(const MurrePhysicalCatalogReadLease&) = delete;
    MurrePhysicalCatalogReadLease& operator=(const MurrePhysicalCatalogReadLease&) = delete;

    const std::shared_ptr<MurrePhysicalCatalogRegistry>& Registry() const { return registry_; }
    const std::shared_ptr<MurrePhysicalCatalogState>& State() const { return state_; }

    void BindInternalConnection(Connection& connection) const;
    void BindUserConnection(Connection& connection, const std::string& catalog_uuid,
                            std::uint32_t storage_owner_tenant) const;
    duckdb::shared_ptr<AttachedDatabase> BindUserExecutionConnection(Connection& connection,
                                                                     const std::string& catalog_uuid,
                                                                     std::uint32_t storage_owner_tenant,
                                                                     CatalogOperationKind kind,
                                                                     const std::string& execution_alias) const;
    // No schema of the group is reachable (a session that names no catalog scope).
    void BindUnscopedConnection(Connection& connection) const;
    bool BindConnectionToDefault(Connection& connection) const;

   private:
    void RequireOwner() const;

    std::shared_ptr<MurrePhysicalCatalogRegistry> registry_;
    std::shared_ptr<MurrePhysicalCatalogState> state_;
    // The stripe of the state's reader count this lease counts in.
    std::size_t reader_stripe_;
};

// Every binding of a connection starts a new scope generation; a statement prepared under
// another generation is bound again before it runs, so it reaches only what the scope allows.
void MurreInstallCatalogScopeGeneration(Connection& connection);

// The "main" schema of one user scope: its schema prefix followed by "main". The replicated
// apply's naming of scope schemas takes this over once it is available.
std::string MurrePhysicalCatalogScopeMainSchema(const std::string& catalog_uuid, const std::string& tenant);

}  // namespace duckdb
