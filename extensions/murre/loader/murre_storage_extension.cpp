/*
 * Ties Murre's servers to the life of a database. Registering the storage extension puts a
 * MurreStorageExtensionInfo, which owns the server registry, into the database's configuration
 * under "murre"; the close callback finds it there and shuts it down. The info's destructor runs
 * the same shutdown, so the shutdown can run twice on one object and has to allow for that. The
 * attach and transaction manager hooks only throw.
 */
#include "extensions/murre/loader/murre_storage_extension.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/planner/extension_callback.hpp"
#include "extensions/murre/client/murre_connection.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"

namespace duckdb {
namespace {

unique_ptr<Catalog> MurreAttach(optional_ptr<StorageExtensionInfo>, ClientContext&, AttachedDatabase&, const string&,
                                AttachInfo&, AttachOptions&) {
    throw NotImplementedException("ATTACH of murre databases is not available in this build");
}

unique_ptr<TransactionManager> MurreCreateTransactionManager(optional_ptr<StorageExtensionInfo>, AttachedDatabase&,
                                                             Catalog&) {
    throw NotImplementedException("ATTACH of murre databases is not available in this build");
}

class MurreCloseCallback : public ExtensionCallback {
   public:
    void OnDatabaseClose(DatabaseInstance& db) override { MurreOnDatabaseClose(db); }
};

}  // namespace

MurreStorageExtensionInfo::MurreStorageExtensionInfo(DatabaseInstance& db)
    : db(db), servers(std::make_unique<MurreServerRegistry>(db)) {}

MurreStorageExtensionInfo::~MurreStorageExtensionInfo() {
    ShutdownForDatabaseOwner();
}

void MurreStorageExtensionInfo::ShutdownForDatabaseOwner() {
    {
        std::lock_guard lock(registry_lock);
        // Set before the cache is cleared, so the flag stands even if clearing throws. Errors are
        // dropped because the destructor also comes this way, and an exception leaving a
        // destructor ends the process.
        shutting_down = true;
        try {
            ClearMurreConnectionCache(db);
        } catch (...) {
        }
    }
    // Runs after the block above has released registry_lock, so the servers are not stopped while
    // this thread holds it.
    servers->ShutdownAllServersNoThrow();
}

MurreStorageExtension::MurreStorageExtension() {
    attach = MurreAttach;
    create_transaction_manager = MurreCreateTransactionManager;
}

optional_ptr<MurreStorageExtensionInfo> FindMurreStorageInfo(DatabaseInstance& db) {
    auto& extensions = db.config.storage_extensions;
    auto it = extensions.find("murre");
    if (it == extensions.end() || !it->second || !it->second->storage_info) return nullptr;
    // An info of another type under the same key gives null here, which callers handle like a
    // missing one.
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
    extension->storage_info = make_shared_ptr<MurreStorageExtensionInfo>(db);
    db.config.storage_extensions["murre"] = std::move(extension);
}

void RegisterCloseCallback(DatabaseInstance& db) {
    db.config.extension_callbacks.push_back(make_uniq<MurreCloseCallback>());
}

}  // namespace murre
}  // namespace duckdb
