/*
 * Ties DuckDB's ATTACH and database close to the murre catalogs and servers of one instance.
 * Registration stores the extension with its info under the key "murre" in the database's config;
 * ATTACH then builds a catalog and its transaction manager through the two functions set on that
 * extension. On close, the callback finds the info again by the same key and shuts it down.
 * Shutdown runs from the callback and again from the info's destructor, so its steps have to bear
 * being repeated.
 */
#include "extensions/murre/server/murre_storage_extension.hpp"

#include "extensions/murre/cluster/serve_activation.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/parser/parsed_data/attach_info.hpp"
#include "duckdb/planner/extension_callback.hpp"
#include "extensions/murre/catalog/murre_attach_options.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/catalog/murre_transaction.hpp"
#include "extensions/murre/client/murre_connection.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/snapshots/dr_status.hpp"

namespace duckdb {
namespace {

// TLS material is never borrowed from a server of this process: a tenant connection must not
// present the server's own identity, and the in-process path arrives with the server.
unique_ptr<Catalog> MurreAttach(optional_ptr<StorageExtensionInfo>, ClientContext& context, AttachedDatabase& db,
                                const string&, AttachInfo& info, AttachOptions& attach_options) {
    auto options = MurreReadAttachOptions(info.path, attach_options.options);
    auto tls = MurreReadTlsOptions(context, options.cert_file, options.key_file, options.client_ca_file);
    MurreUri uri(options.path, !options.disable_ssl);
    auto catalog = make_uniq<MurreCatalog>(db, uri, context, options.token, options.catalog_id, options.tenant_id,
                                           std::move(tls), options.stale_read, options.catalog_group);
    // Set before the catalog is handed over, so no transaction can start on it under another mode.
    catalog->SetTransactionBatchMode(options.transaction_batch_mode);
    return catalog;
}

unique_ptr<TransactionManager> MurreCreateTransactionManager(optional_ptr<StorageExtensionInfo>, AttachedDatabase& db,
                                                             Catalog& catalog) {
    // The cast relies on the catalog having come from MurreAttach, which is set on the same
    // extension as this function.
    return make_uniq<MurreTransactionManager>(db, catalog.Cast<MurreCatalog>());
}

class MurreCloseCallback : public ExtensionCallback {
   public:
    void OnDatabaseClose(DatabaseInstance& db) override { MurreOnDatabaseClose(db); }
};

}  // namespace

MurreStorageExtensionInfo::MurreStorageExtensionInfo(DatabaseInstance& db)
    : db(db), servers(std::make_unique<MurreServerRegistry>(db)) {}

MurreStorageExtensionInfo::~MurreStorageExtensionInfo() {
    // Covers an info that goes without the close callback having run. Nothing may be thrown from
    // here, which is why the steps below catch their own exceptions.
    ShutdownForDatabaseOwner();
}

void MurreStorageExtensionInfo::ShutdownForDatabaseOwner() {
    // A runtime activated by hand applies into this database through its server's catalog lease.
    try {
        // Each step has a try block of its own, so one that fails does not keep the later ones
        // from running.
        MurreReleaseServeActivationForDatabase(db);
    } catch (...) {
    }
    // Upload tasks and schedules hold the instance; they end before its owner lets it go.
    try {
        MurreShutdownSnapshotDRForDatabase(db);
    } catch (...) {
    }
    {
        std::lock_guard lock(registry_lock);
        // Set before the cache is cleared, so ShuttingDown() already answers true while the
        // connections are being dropped.
        shutting_down = true;
        try {
            ClearMurreConnectionCache(db);
        } catch (...) {
        }
    }
    // Runs after registry_lock is released, so stopping the servers does not hold up whoever waits
    // for that lock.
    servers->ShutdownAllServersNoThrow();
}

MurreStorageExtension::MurreStorageExtension() {
    attach = MurreAttach;
    create_transaction_manager = MurreCreateTransactionManager;
}

optional_ptr<MurreStorageExtensionInfo> FindMurreStorageInfo(DatabaseInstance& db) {
    auto& extensions = db.config.storage_extensions;
    // The key has to match the one RegisterStorageExtension writes. A missing entry, an entry
    // without info or info of another type all give null, and closing then has nothing to shut
    // down.
    auto it = extensions.find("murre");
    if (it == extensions.end() || !it->second || !it->second->storage_info) return nullptr;
    return dynamic_cast<MurreStorageExtensionInfo*>(it->second->storage_info.get());
}

void MurreOnDatabaseClose(DatabaseInstance& db) {
    try {
        if (auto info = FindMurreStorageInfo(db)) info->ShutdownForDatabaseOwner();
    } catch (...) {
        // Closing goes on whatever a server's shutdown reports.
    }
}

namespace murre {

void RegisterStorageExtension(DatabaseInstance& db) {
    auto extension = make_uniq<MurreStorageExtension>();
    // The info keeps a reference to `db`, whose own config holds the extension. It is set before
    // the move, which leaves `extension` empty.
    extension->storage_info = make_shared_ptr<MurreStorageExtensionInfo>(db);
    db.config.storage_extensions["murre"] = std::move(extension);
}

void RegisterCloseCallback(DatabaseInstance& db) {
    db.config.extension_callbacks.push_back(make_uniq<MurreCloseCallback>());
}

}  // namespace murre
}  // namespace duckdb
