#pragma once
// The local mirror of an attached Murre catalog: schemas, and in each its tables and views.
// Entries are never destroyed while the set lives: a dropped or replaced entry is kept until the
// set goes, since running queries of other connections may still point at it.
#include <mutex>
#include <vector>

#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/catalog/catalog_entry/view_catalog_entry.hpp"
#include "duckdb/common/case_insensitive_map.hpp"
#include "duckdb/parser/parsed_data/create_table_info.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"

namespace duckdb {

class MurreSchemaCatalogEntry;

class MurreCatalogSet {
   public:
    explicit MurreCatalogSet(MurreCatalog& catalog) : catalog(catalog) {}
    virtual ~MurreCatalogSet() = default;

    optional_ptr<CatalogEntry> GetEntry(const std::string& name);
    std::vector<reference<CatalogEntry>> GetAllCatalogEntries();
    void DropEntry(const std::string& name);
    // Callers check conflicts first; this never raises one.
    CatalogEntry& CreateEntry(unique_ptr<CatalogEntry> entry, OnCreateConflict on_conflict);

   protected:
    MurreCatalog& catalog;
    std::mutex entries_lock;
    case_insensitive_map_t<unique_ptr<CatalogEntry>> entries;
    std::vector<unique_ptr<CatalogEntry>> retired;
};

class MurreSchemaSet : public MurreCatalogSet {
   public:
    MurreSchemaSet(ClientContext& context, MurreCatalog& catalog, const MurreLoadCatalogData& data);
};

class MurreTableSet : public MurreCatalogSet {
   public:
    explicit MurreTableSet(MurreSchemaCatalogEntry& schema);
    MurreTableSet(ClientContext& context, MurreSchemaCatalogEntry& schema, const MurreLoadCatalogData& data);

   private:
    MurreSchemaCatalogEntry& schema;
};

class MurreSchemaCatalogEntry : public SchemaCatalogEntry {
   public:
    MurreSchemaCatalogEntry(Catalog& catalog, CreateSchemaInfo& info);
    MurreSchemaCatalogEntry(ClientContext& context, Catalog& catalog, CreateSchemaInfo& info,
                            const MurreLoadCatalogData& data);

    MurreCatalog& Murre() { return catalog.Cast<MurreCatalog>(); }
    optional_ptr<CatalogEntry> GetTableEntry(const std::string& name) { return tables->GetEntry(name); }
    void DropLocalTableEntry(const std::string& name) { tables->DropEntry(name); }
    // The entry of a table of this schema whose DEFAULTs another party stored (the server, or a
    // mirror entry being rebuilt): each is kept as this client may compute it.
    unique_ptr<CatalogEntry> MirrorTable(ClientContext& context, unique_ptr<CreateTableInfo> info);

    void Scan(ClientContext& context, CatalogType type, const std::function<void(CatalogEntry&)>& callback) override;
    void Scan(CatalogType type, const std::function<void(CatalogEntry&)>& callback) override;
    optional_ptr<CatalogEntry> CreateIndex(CatalogTransaction, CreateIndexInfo&, TableCatalogEntry&) override;
    optional_ptr<CatalogEntry> CreateFunction(CatalogTransaction, CreateFunctionInfo&) override;
    optional_ptr<CatalogEntry> CreateTable(CatalogTransaction transaction, BoundCreateTableInfo& info) override;
    // CREATE TABLE on a server without Raft, with the remote statement run by `run_remote`; the
    // local entry goes again when the client transaction rolls back.
    optional_ptr<CatalogEntry> CreatePlainTable(CatalogTransaction transaction, BoundCreateTableInfo& info,
                                                const std::function<void(const std::string&)>& run_remote);
    optional_ptr<CatalogEntry> CreateView(CatalogTransaction transaction, CreateViewInfo& info) override;
    optional_ptr<CatalogEntry> CreateSequence(CatalogTransaction, CreateSequenceInfo&) override;
    optional_ptr<CatalogEntry> CreateTableFunction(CatalogTransaction, CreateTableFunctionInfo&) override;
    optional_ptr<CatalogEntry> CreateCopyFunction(CatalogTransaction, CreateCopyFunctionInfo&) override;
    optional_ptr<CatalogEntry> CreatePragmaFunction(CatalogTransaction, CreatePragmaFunctionInfo&) override;
    optional_ptr<CatalogEntry> CreateCollation(CatalogTransaction, CreateCollationInfo&) override;
    optional_ptr<CatalogEntry> CreateType(CatalogTransaction, CreateTypeInfo&) override;
    optional_ptr<CatalogEntry> LookupEntry(CatalogTransaction transaction, const EntryLookupInfo& lookup) override;
    void DropEntry(ClientContext& context, DropInfo& info) override;
    void Alter(CatalogTransaction transaction, AlterInfo& info) override;

   private:
    optional_ptr<CatalogEntry> TryLoadBuiltInFunction(const std::string& name);
    void AlterPlain(ClientContext& context, MurreTransaction& transaction, AlterInfo& info);
    // The CREATE_TABLE typed mutation of a clustered server.
    void ProposeCreateTable(MurreTransaction& transaction, const CreateTableInfo& info);

    unique_ptr<MurreTableSet> tables;
    std::mutex builtin_lock;
    case_insensitive_map_t<unique_ptr<CatalogEntry>> builtin_functions;
};

class MurreViewCatalogEntry : public ViewCatalogEntry {
   public:
    MurreViewCatalogEntry(Catalog& catalog, SchemaCatalogEntry& schema, CreateViewInfo& info)
        : ViewCatalogEntry(catalog, schema, info) {}
    // A view loaded from the server knows only its name; its columns are whatever the server says.
    bool HasTypes() const override { return !types.empty(); }
    static std::string CreateViewSQL(const std::string& catalog_name, const std::string& physical_catalog_id,
                                     const std::string& physical_schema, const std::string& view_name);
};

class MurreTableCatalogEntry : public TableCatalogEntry {
   public:
    MurreTableCatalogEntry(Catalog& catalog, SchemaCatalogEntry& schema, CreateTableInfo& info)
        : TableCatalogEntry(catalog, schema, info) {}
    unique_ptr<BaseStatistics> GetStatistics(ClientContext& context, column_t column_id) override;
    TableFunction GetScanFunction(ClientContext& context, unique_ptr<FunctionData>& bind_data) override;
    TableStorageInfo GetStorageInfo(ClientContext& context) override;
    // Appends the whole current row, in physical order, behind what the engine projects for an UPDATE.
    void BindUpdateConstraints(Binder& binder, LogicalGet& get, LogicalProjection& proj, LogicalUpdate& update,
                               ClientContext& context) override;
};

// The create info of the one plain CREATE TABLE in a server's text; anything else is refused.
unique_ptr<CreateTableInfo> MurreParseCreateTable(const std::string& sql);

// A name as an identifier, quoted only when it must be; a text as a string literal.
std::string MurreIdentifier(const std::string& name);
std::string MurreLiteral(const std::string& text);

}  // namespace duckdb
