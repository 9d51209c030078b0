// Snapshot export and install fronts. The managed installs check everything they can before
// they stop a served database, so a refused call leaves the server serving.
#include "duckdb/common/exception.hpp"
#include "duckdb/main/database_manager.hpp"
#include "extensions/murre/cluster/physical_catalog_lease.hpp"
#include "extensions/murre/cluster/physical_catalog_registry.hpp"
#include "extensions/murre/functions/function_bodies.hpp"
#include "extensions/murre/functions/scalar_front.hpp"
#include "extensions/murre/loader/murre_body_registry.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/snapshots/snapshot_export.hpp"
#include "extensions/murre/snapshots/snapshot_install.hpp"

namespace duckdb::murre {
namespace {

void ExportBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) {
        auto lease = MurreRegistryOf(context).AcquirePhysicalCatalogReadLease(Text(in[1]), true);
        std::string alias;
        if (lease && lease->PhysicalLease() && lease->PhysicalLease()->State()) {
            alias = lease->PhysicalLease()->State()->alias;
        }
        // The lease is held until the export returned.
        return MurreExportDuckDBSnapshot(*context.db, FileSystem::GetFileSystem(context), Text(in[0]), Text(in[1]),
                                         Text(in[2]), Text(in[3]), alias);
    });
}

void InstallBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) {
        return MurreInstallDuckDBSnapshot(*context.db, FileSystem::GetFileSystem(context), Text(in[0]), Text(in[1]),
                                          Text(in[2]), Text(in[3]));
    });
}

bool Serves(MurreServerRegistry& registry, const MurreUri& uri) {
    auto key = uri.CanonicalUri();
    for (auto& entry : registry.ListServers()) {
        if (entry.listen_uri == key || entry.listen_uri == uri.text) return true;
    }
    return false;
}

// What every managed install checks before it may stop anything: the URI, the attached
// catalog it swaps (for the attached forms), and that a server is there to stop.
template <const char* kName, const char* kRefusal, bool kAttached>
void ManagedInstallBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) -> std::string {
        MurreUri uri(Text(in[0]), true);
        if (kAttached) {
            auto catalog = Text(in[1]);
            if (catalog.empty()) {
                throw InvalidInputException("DuckDB snapshot attached install catalog name must not be empty");
            }
            if (!DatabaseManager::Get(context).GetDatabase(context, catalog)) {
                throw InvalidInputException("Attached database \"%s\" was not found", catalog);
            }
        }
        if (!Serves(MurreRegistryOf(context), uri)) {
            throw InvalidInputException("%s could not quiesce server: not_found,%s", kRefusal, uri.CanonicalUri());
        }
        // The file-swap install is not part of this build: refuse before the server is stopped.
        ThrowNotAvailable(kName);
    });
}

constexpr char kManaged[] = "murre_duckdb_snapshot_managed_file_swap_install";
constexpr char kManagedRefusal[] = "DuckDB snapshot managed file-swap install";
constexpr char kAttached[] = "murre_duckdb_snapshot_attached_managed_file_swap_install";
constexpr char kAttachedRefusal[] = "DuckDB snapshot attached managed file-swap install";
constexpr char kResume[] = "murre_duckdb_snapshot_attached_managed_file_swap_install_resume";
constexpr char kResumeRefusal[] = "DuckDB snapshot attached managed file-swap resume install";
constexpr char kObjectManaged[] = "murre_duckdb_snapshot_object_managed_file_swap_install";
constexpr char kObjectManagedRefusal[] = "DuckDB snapshot object managed file-swap install";
constexpr char kObjectAttachedRefusal[] = "DuckDB snapshot object attached managed file-swap install";
constexpr char kObjectResumeRefusal[] = "DuckDB snapshot object attached managed file-swap resume install";
constexpr char kObjectAttached[] = "murre_duckdb_snapshot_object_attached_managed_file_swap_install";
constexpr char kObjectResume[] = "murre_duckdb_snapshot_object_attached_managed_file_swap_install_resume";

}  // namespace

void InstallSnapshotBodies() {
    RegisterScalarBody("murre_duckdb_snapshot_export", ExportBody);
    RegisterScalarBody("murre_duckdb_snapshot_install", InstallBody);
    RegisterScalarBody(kManaged, ManagedInstallBody<kManaged, kManagedRefusal, false>);
    RegisterScalarBody(kAttached, ManagedInstallBody<kAttached, kAttachedRefusal, true>);
    RegisterScalarBody(kResume, ManagedInstallBody<kResume, kResumeRefusal, true>);
    RegisterScalarBody(kObjectManaged, ManagedInstallBody<kObjectManaged, kObjectManagedRefusal, false>);
    RegisterScalarBody(kObjectAttached, ManagedInstallBody<kObjectAttached, kObjectAttachedRefusal, true>);
    RegisterScalarBody(kObjectResume, ManagedInstallBody<kObjectResume, kObjectResumeRefusal, true>);
}

}  // namespace duckdb::murre
