#pragma once
// ATTACH 'location' AS name (TYPE tantivy): an in-memory database whose schema main shows the
// index as the tables "main" and the attached name.
#include <mutex>

#include "duckdb.hpp"
#include "duckdb/catalog/duck_catalog.hpp"
#include "duckdb/storage/storage_extension.hpp"

namespace duckdb {

// The locations of the attached full-text databases, for tantivy_search's index names. A name
// may be held by more than one catalog for a moment (ATTACH OR REPLACE attaches the new one
// before the old goes, a failed duplicate ATTACH builds one that never shows), so each catalog
// owns its own entry and the newest live one answers.
class TantivyStorageExtensionInfo final : public StorageExtensionInfo {
   public:
    void Add(const string& name, const void* owner, const string& location);
    void Remove(const string& name, const void* owner);
    bool Find(const string& name, string& location);

   private:
    std::mutex lock;
    case_insensitive_map_t<vector<std::pair<const void*, string>>> index_locations;
};

class TantivyCatalog final : public DuckCatalog {
   public:
    TantivyCatalog(AttachedDatabase& db, string name, string location, optional_ptr<TantivyStorageExtensionInfo> info);
    ~TantivyCatalog() override;

    const string& Location() const { return location; }
    void OnDetach(ClientContext& context) override;

    PhysicalOperator& PlanInsert(ClientContext& context, PhysicalPlanGenerator& planner, LogicalInsert& op,
                                 optional_ptr<PhysicalOperator> plan) override;
    PhysicalOperator& PlanDelete(ClientContext& context, PhysicalPlanGenerator& planner, LogicalDelete& op,
                                 PhysicalOperator& plan) override;
    PhysicalOperator& PlanUpdate(ClientContext& context, PhysicalPlanGenerator& planner, LogicalUpdate& op,
                                 PhysicalOperator& plan) override;
    PhysicalOperator& PlanMergeInto(ClientContext& context, PhysicalPlanGenerator& planner, LogicalMergeInto& op,
                                    PhysicalOperator& plan) override;
    // Tables and schemas of its own would live in memory only and be gone after the next ATTACH.
    ErrorData SupportsCreateTable(BoundCreateTableInfo& info) override;
    optional_ptr<CatalogEntry> CreateSchema(CatalogTransaction transaction, CreateSchemaInfo& info) override;
    void DropSchema(ClientContext& context, DropInfo& info) override;
    unique_ptr<LogicalOperator> BindCreateIndex(Binder& binder, CreateStatement& stmt, TableCatalogEntry& table,
                                                unique_ptr<LogicalOperator> plan) override;
    unique_ptr<LogicalOperator> BindAlterAddIndex(Binder& binder, TableCatalogEntry& table_entry,
                                                  unique_ptr<LogicalOperator> plan,
                                                  unique_ptr<CreateIndexInfo> create_info,
                                                  unique_ptr<AlterTableInfo> alter_info) override;

   private:
    void Unregister();
    string attached_name;
    string location;
    optional_ptr<TantivyStorageExtensionInfo> info;
};

// The storage extension "tantivy" with its attach function and transaction manager factory.
unique_ptr<StorageExtension> CreateTantivyStorageExtension();

// An index argument that names an attached full-text database stands for its location.
string ResolveTantivyIndexName(ClientContext& context, const string& index);

}  // namespace duckdb
