#pragma once
// The murre storage extension of one database instance, with the registry of the databases
// that instance serves, and the close hook that shuts those servers down.
#include <atomic>
#include <memory>
#include <mutex>

#include "duckdb/main/database.hpp"
#include "duckdb/storage/storage_extension.hpp"

namespace duckdb {

class MurreServerRegistry;

class MurreStorageExtensionInfo : public StorageExtensionInfo {
   public:
    explicit MurreStorageExtensionInfo(DatabaseInstance& db);
    ~MurreStorageExtensionInfo() override;

    // Drops the client connections of the database and stops its servers; never throws.
    void ShutdownForDatabaseOwner();
    bool ShuttingDown() const { return shutting_down.load(); }
    DatabaseInstance& Database() const { return db; }
    MurreServerRegistry& Servers() { return *servers; }

   private:
    DatabaseInstance& db;
    std::mutex registry_lock;
    std::atomic<bool> shutting_down{false};
    std::unique_ptr<MurreServerRegistry> servers;
};

class MurreStorageExtension : public StorageExtension {
   public:
    MurreStorageExtension();
};

// Finds the info of a database's murre storage extension, if it has one.
optional_ptr<MurreStorageExtensionInfo> FindMurreStorageInfo(DatabaseInstance& db);

// Runs when the last handle of a database goes.
void MurreOnDatabaseClose(DatabaseInstance& db);

namespace murre {
void RegisterStorageExtension(DatabaseInstance& db);
void RegisterCloseCallback(DatabaseInstance& db);
}  // namespace murre

}  // namespace duckdb
