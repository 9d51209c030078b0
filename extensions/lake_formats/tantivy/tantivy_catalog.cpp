/*
 * Attaches a tantivy index as a database on top of an in-memory DuckDB catalog and turns away
 * statements that would change only that memory. TantivyAttach tries a local index, builds the
 * catalog, puts its own schema entry in as "main" and gives its table set a default generator,
 * which makes a table or view entry when a name is looked up. INSERT on an index table goes to the
 * index's own planner, while DELETE, UPDATE, MERGE INTO and index creation are refused. Catalogs
 * share one registry of names and locations, joined on construction and left on detach or
 * destruction, and ResolveTantivyIndexName reads it.
 */
#include "extensions/lake_formats/tantivy/tantivy_catalog.hpp"

#include "duckdb/catalog/catalog_entry/duck_schema_entry.hpp"
#include "duckdb/catalog/catalog_entry/view_catalog_entry.hpp"
#include "duckdb/catalog/default/default_generator.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "duckdb/parser/parsed_data/alter_info.hpp"
#include "duckdb/parser/parsed_data/create_schema_info.hpp"
#include "duckdb/parser/parsed_data/create_table_info.hpp"
#include "duckdb/parser/parsed_data/create_view_info.hpp"
#include "duckdb/parser/parsed_data/drop_info.hpp"
#include "duckdb/planner/operator/logical_delete.hpp"
#include "duckdb/planner/operator/logical_insert.hpp"
#include "duckdb/planner/operator/logical_merge_into.hpp"
#include "duckdb/planner/operator/logical_update.hpp"
#include "extensions/lake_formats/tantivy/tantivy_insert.hpp"
#include "extensions/lake_formats/tantivy/tantivy_scan.hpp"
#include "extensions/lake_formats/tantivy/tantivy_table_entry.hpp"
#include "extensions/lake_formats/tantivy/tantivy_transaction.hpp"
#include "tantivy-client/src/exports/tantivy.h"

namespace duckdb {

// Entries for the same name pile up in order of arrival, so the last one is the newest, which is
// what Find relies on. The owner pointer serves only as a key to compare and is not followed here.
void TantivyStorageExtensionInfo::Add(const string& name, const void* owner, const string& location) {
    std::lock_guard guard(lock);
    index_locations[name].emplace_back(owner, location);
}

// Matches on the owner as well as the name, so one catalog cannot take away another's entry. If A
// and then B hold "docs", removing A leaves B's location in force, and removing B instead makes
// A's location answer again. An unknown name or owner changes nothing.
void TantivyStorageExtensionInfo::Remove(const string& name, const void* owner) {
    std::lock_guard guard(lock);
    auto it = index_locations.find(name);
    if (it == index_locations.end()) return;
    auto& live = it->second;
    for (auto e = live.begin(); e != live.end(); ++e) {
        if (e->first == owner) {
            // Erasing invalidates the loop's iterator, so the loop must end here.
            live.erase(e);
            break;
        }
    }
    // A name without live owners is dropped, so the map does not grow with each name ever
    // attached.
    if (live.empty()) index_locations.erase(it);
}

// Copies the location out while the lock is held, because the entry may be erased as soon as it is
// released. On false the caller's string is left as it was.
bool TantivyStorageExtensionInfo::Find(const string& name, string& location) {
    std::lock_guard guard(lock);
    auto it = index_locations.find(name);
    if (it == index_locations.end() || it->second.empty()) return false;
    location = it->second.back().second;
    return true;
}

namespace {

// A view that binds its query only when read, so that listing the schema never opens the index.
class TantivyUnreadView final : public ViewCatalogEntry {
   public:
    using ViewCatalogEntry::ViewCatalogEntry;
    bool HasTypes() const override { return false; }
};

// The schema "main" of an attached index: it lists the index tables, which take SELECT and INSERT,
// and refuses everything else it would otherwise keep in memory until the next ATTACH.
class TantivySchemaEntry final : public DuckSchemaEntry {
   public:
    TantivySchemaEntry(Catalog& catalog, CreateSchemaInfo& info, string attached_name)
        : DuckSchemaEntry(catalog, info), attached_name(std::move(attached_name)) {}

    // CREATE TABLE has no override in this class; TantivyCatalog::SupportsCreateTable answers for
    // it.
    optional_ptr<CatalogEntry> CreateFunction(CatalogTransaction, CreateFunctionInfo&) override {
        Refuse("CREATE FUNCTION");
    }
    optional_ptr<CatalogEntry> CreateView(CatalogTransaction, CreateViewInfo&) override { Refuse("CREATE VIEW"); }
    optional_ptr<CatalogEntry> CreateSequence(CatalogTransaction, CreateSequenceInfo&) override {
        Refuse("CREATE SEQUENCE");
    }
    optional_ptr<CatalogEntry> CreateTableFunction(CatalogTransaction, CreateTableFunctionInfo&) override {
        Refuse("CREATE FUNCTION");
    }
    optional_ptr<CatalogEntry> CreateCopyFunction(CatalogTransaction, CreateCopyFunctionInfo&) override {
        Refuse("CREATE FUNCTION");
    }
    optional_ptr<CatalogEntry> CreatePragmaFunction(CatalogTransaction, CreatePragmaFunctionInfo&) override {
        Refuse("CREATE FUNCTION");
    }
    optional_ptr<CatalogEntry> CreateCollation(CatalogTransaction, CreateCollationInfo&) override {
        Refuse("CREATE COLLATION");
    }
    optional_ptr<CatalogEntry> CreateType(CatalogTransaction, CreateTypeInfo&) override { Refuse("CREATE TYPE"); }
    void Alter(CatalogTransaction, AlterInfo& info) override {
        throw BinderException("full-text table \"%s\" does not support ALTER or COMMENT ON", info.name);
    }
    void DropEntry(ClientContext&, DropInfo& info) override {
        throw BinderException(
            "DROP is not supported in the full-text index \"%s\": \"%s\" is one of its index "
            "tables; DETACH the index instead",
            attached_name, info.name);
    }

   private:
    // The noreturn mark lets the overrides above, which have to return a pointer, end on this call
    // without a return statement.
    [[noreturn]] void Refuse(const string& statement) const {
        throw BinderException(
            "%s is not supported in the full-text index \"%s\": it holds only its index tables "
            "\"main\" and \"%s\", which take SELECT and INSERT",
            statement, attached_name, attached_name);
    }
    // Used for the messages only. TantivyAttach passes the name without the tenant's prefix, so
    // users see the name they wrote.
    string attached_name;
};

// SQL column names are compared without case, so an index with the fields "Title" and "title"
// cannot become a table and gives false. An empty list gives false too, which is also how
// CreateDefaultEntry signals a failed read.
bool ColumnsUsable(const vector<string>& names) {
    if (names.empty()) return false;
    case_insensitive_set_t seen;
    for (auto& n : names)
        if (!seen.insert(n).second) return false;
    return true;
}

class TantivyDefaultGenerator final : public DefaultGenerator {
   public:
    // The schema is held by reference; the generator sits in that schema's own table set, so the
    // reference stays good for as long as the generator is used.
    TantivyDefaultGenerator(Catalog& catalog, SchemaCatalogEntry& schema, string location, string attached_name)
        : DefaultGenerator(catalog),
          schema(schema),
          location(std::move(location)),
          attached_name(std::move(attached_name)) {}

    // Opens the index only when one of its table names is asked for, and returns null for other
    // names so that the lookup goes on as for a missing table. A failed read does not throw from
    // here, because that would break the listing of the whole schema; it leads to the view
    // instead.
    unique_ptr<CatalogEntry> CreateDefaultEntry(ClientContext& context, const string& entry_name) override {
        string name;
        // The entry takes the spelling of the list and not of the request: a lookup of "MAIN"
        // makes an entry named "main".
        for (auto& candidate : GetDefaultEntries())
            if (StringUtil::CIEquals(entry_name, candidate)) name = candidate;
        if (name.empty()) return nullptr;
        vector<string> names;
        vector<LogicalType> types;
        try {
            TantivyIndexColumns(context, location, names, types);
        } catch (std::exception&) {
            // The call may have filled in some names before it threw. Clearing them makes
            // ColumnsUsable return false and sends the failure down the view path.
            names.clear();
        }
        if (!ColumnsUsable(names)) {
            // An index that cannot be read, or whose fields make no table, is shown as a view
            // that reports the reason when read.
            CreateViewInfo info;
            info.schema = DEFAULT_SCHEMA;
            info.view_name = name;
            // SQLString quotes and escapes the location, so a path such as /data/it's becomes
            // '/data/it''s' and the text still parses.
            info.sql = StringUtil::Format("SELECT * FROM read_tantivy(%s)", SQLString(location));
            info.query = CreateViewInfo::ParseSelect(info.sql);
            auto view = make_uniq<TantivyUnreadView>(catalog, schema, info);
            view->internal = true;
            return view;
        }
        CreateTableInfo info(catalog.GetName(), DEFAULT_SCHEMA, name);
        // The names and types are parallel lists, so the same index must be used for both.
        for (idx_t i = 0; i < names.size(); ++i) info.columns.AddColumn(ColumnDefinition(names[i], types[i]));
        return make_uniq<TantivyTableEntry>(catalog, schema, info, location, vector<string>());
    }

    // An index attached as "docs" shows "main" and "docs". One attached as "Main" shows just
    // "main", since two names that differ only in case would clash in the catalog set.
    vector<string> GetDefaultEntries() override {
        if (StringUtil::CIEquals(attached_name, DEFAULT_SCHEMA)) return {DEFAULT_SCHEMA};
        return {DEFAULT_SCHEMA, attached_name};
    }

   private:
    SchemaCatalogEntry& schema;
    string location;
    string attached_name;
};

unique_ptr<Catalog> TantivyAttach(optional_ptr<StorageExtensionInfo> storage_info, ClientContext& context,
                                  AttachedDatabase& db, const string& name, AttachInfo& info, AttachOptions& options) {
    // A misspelt option (READ_OLNY) must not leave the database writable unnoticed.
    for (auto& option : options.options)
        throw BinderException("Unrecognized option for a full-text ATTACH: \"%s\"", option.first);
    // Has to be copied before info.path is overwritten below; the catalog and the generator both
    // get the index location from this copy.
    auto location = info.path;
    if (location.empty()) throw BinderException("a full-text ATTACH needs an index location");
    // The database's access mode is already fixed; the in-memory storage only has to open.
    info.path = ":memory:";
    options.access_mode = AccessMode::READ_WRITE;
    // Reading the columns once makes a wrong local path fail the ATTACH itself; the result is
    // thrown away. An S3 location is not read here, so a bundle that cannot be read still attaches
    // and later shows up as the view made by CreateDefaultEntry.
    if (!TantivyIsS3Location(location)) {
        try {
            vector<string> names;
            vector<LogicalType> types;
            TantivyIndexColumns(context, location, names, types);
        } catch (std::exception& e) {
            // RawMessage leaves out the exception type's prefix, so the text is not wrapped in two
            // of them.
            throw IOException("tantivy_warmup failed for '%s': %s", location, ErrorData(e).RawMessage());
        }
    }
    // The cast gives null for a missing or foreign info object, and the catalog then works without
    // registering its name.
    auto* registry = dynamic_cast<TantivyStorageExtensionInfo*>(storage_info.get());
    // The constructor registers the name at once, in its stored form with the tenant's prefix.
    // Should a later step throw, the catalog is destroyed and its destructor takes the entry out
    // again.
    auto catalog = make_uniq<TantivyCatalog>(db, name, location, registry);
    // A tenant's database is stored under its prefix; its index table keeps the name it wrote.
    const auto shown = TenantIsolation::GetTenant(context).StripPrefix(name);
    // In place of the in-memory catalog's own "main", which would keep whatever it is given.
    auto system_transaction = CatalogTransaction::GetSystemTransaction(db.GetDatabase());
    CreateSchemaInfo schema_info;
    schema_info.schema = DEFAULT_SCHEMA;
    schema_info.internal = true;
    LogicalDependencyList no_dependencies;
    // Placed straight into the catalog set because CreateSchema would build DuckDB's ordinary
    // schema entry. The system transaction makes the schema visible to every transaction, without
    // waiting for the ATTACH to commit.
    catalog->GetSchemaCatalogSet().CreateEntry(system_transaction, DEFAULT_SCHEMA,
                                               make_uniq<TantivySchemaEntry>(*catalog, schema_info, shown),
                                               no_dependencies);
    auto& schema = catalog->GetSchema(system_transaction, DEFAULT_SCHEMA);
    auto& tables = schema.Cast<DuckSchemaEntry>().GetCatalogSet(CatalogType::TABLE_ENTRY);
    // DuckDB keeps tables and views in this one set, so a single generator can answer a name with
    // either kind of entry.
    tables.SetDefaultGenerator(make_uniq<TantivyDefaultGenerator>(*catalog, schema, location, shown));
    return catalog;
}

unique_ptr<TransactionManager> CreateTantivyTransactionManager(optional_ptr<StorageExtensionInfo>, AttachedDatabase& db,
                                                               Catalog&) {
    return make_uniq<TantivyTransactionManager>(db);
}

}  // namespace

TantivyCatalog::TantivyCatalog(AttachedDatabase& db, string name, string location_p,
                               optional_ptr<TantivyStorageExtensionInfo> info_p)
    : DuckCatalog(db), attached_name(std::move(name)), location(std::move(location_p)), info(info_p) {
    // The name and location parameters were moved from in the initializer list, so the members
    // must be read here.
    if (info) info->Add(attached_name, this, location);
}

TantivyCatalog::~TantivyCatalog() {
    // Covers a catalog that never reached OnDetach, such as one from an ATTACH that failed after
    // it was built.
    Unregister();
    if (!location.empty()) tantivy_cache_drop(location.c_str());
}

// Clearing info makes a second call do nothing, which matters because OnDetach and the destructor
// both come through here.
void TantivyCatalog::Unregister() {
    if (info) info->Remove(attached_name, this);
    info = nullptr;
}

void TantivyCatalog::OnDetach(ClientContext& context) {
    // The name stops resolving at the detach, even if something still holds the catalog and delays
    // its destruction.
    Unregister();
    DuckCatalog::OnDetach(context);
}

PhysicalOperator& TantivyCatalog::PlanInsert(ClientContext& context, PhysicalPlanGenerator& planner, LogicalInsert& op,
                                             optional_ptr<PhysicalOperator> plan) {
    // A table of another kind keeps DuckDB's own insert plan; the two refusals below concern index
    // tables alone.
    auto* entry = dynamic_cast<TantivyTableEntry*>(&op.table);
    if (!entry) return DuckCatalog::PlanInsert(context, planner, op, plan);
    if (op.return_chunk) RefuseOnTantivyTable(op.table, "RETURNING");
    // THROW is the action of an INSERT that has no ON CONFLICT clause, so any other value means
    // that the statement wrote one.
    if (op.on_conflict_info.action_type != OnConflictAction::THROW) RefuseOnTantivyTable(op.table, "ON CONFLICT");
    return PlanTantivyInsert(planner, op, *entry, *plan);
}

PhysicalOperator& TantivyCatalog::PlanDelete(ClientContext& context, PhysicalPlanGenerator& planner, LogicalDelete& op,
                                             PhysicalOperator& plan) {
    // The same test guards UPDATE, MERGE INTO and the index statements below. It refuses the table
    // during planning, before any row is touched, and leaves tables with DuckDB's own storage to
    // the base class.
    if (!op.table.IsDuckTable()) RefuseOnTantivyTable(op.table, "DELETE");
    return DuckCatalog::PlanDelete(context, planner, op, plan);
}

PhysicalOperator& TantivyCatalog::PlanUpdate(ClientContext& context, PhysicalPlanGenerator& planner, LogicalUpdate& op,
                                             PhysicalOperator& plan) {
    if (!op.table.IsDuckTable()) RefuseOnTantivyTable(op.table, "UPDATE");
    return DuckCatalog::PlanUpdate(context, planner, op, plan);
}

PhysicalOperator& TantivyCatalog::PlanMergeInto(ClientContext& context, PhysicalPlanGenerator& planner,
                                                LogicalMergeInto& op, PhysicalOperator& plan) {
    if (!op.table.IsDuckTable()) RefuseOnTantivyTable(op.table, "MERGE INTO");
    return DuckCatalog::PlanMergeInto(context, planner, op, plan);
}

// Hands the refusal back as a value for the caller to raise, unlike the neighbouring overrides,
// which throw.
ErrorData TantivyCatalog::SupportsCreateTable(BoundCreateTableInfo&) {
    return ErrorData(ExceptionType::BINDER,
                     StringUtil::Format("CREATE TABLE is not supported in the full-text index \"%s\": it holds only "
                                        "its index tables \"main\" and \"%s\", which take SELECT and INSERT",
                                        attached_name, attached_name));
}

// A user's CREATE SCHEMA carries a client context and the engine's own start does not, which tells
// the two apart. Throwing in both cases would make the ATTACH itself fail.
optional_ptr<CatalogEntry> TantivyCatalog::CreateSchema(CatalogTransaction transaction, CreateSchemaInfo& info) {
    // The engine's own start of the database asks for "main", which the attach made already.
    if (!transaction.context) return DuckCatalog::CreateSchema(transaction, info);
    throw BinderException(
        "CREATE SCHEMA is not supported in the full-text index \"%s\": it holds only the schema "
        "\"main\" with its index tables",
        attached_name);
}

void TantivyCatalog::DropSchema(ClientContext&, DropInfo&) {
    throw BinderException("DROP SCHEMA is not supported in the full-text index \"%s\"; DETACH the index instead",
                          attached_name);
}

unique_ptr<LogicalOperator> TantivyCatalog::BindCreateIndex(Binder& binder, CreateStatement& stmt,
                                                            TableCatalogEntry& table,
                                                            unique_ptr<LogicalOperator> plan) {
    if (!table.IsDuckTable()) RefuseOnTantivyTable(table, "CREATE INDEX");
    return DuckCatalog::BindCreateIndex(binder, stmt, table, std::move(plan));
}

unique_ptr<LogicalOperator> TantivyCatalog::BindAlterAddIndex(Binder& binder, TableCatalogEntry& table_entry,
                                                              unique_ptr<LogicalOperator> plan,
                                                              unique_ptr<CreateIndexInfo> create_info,
                                                              unique_ptr<AlterTableInfo> alter_info) {
    // ALTER TABLE ... ADD PRIMARY KEY arrives here and not in BindCreateIndex, so it needs its own
    // test.
    if (!table_entry.IsDuckTable()) RefuseOnTantivyTable(table_entry, "indexes");
    return DuckCatalog::BindAlterAddIndex(binder, table_entry, std::move(plan), std::move(create_info),
                                          std::move(alter_info));
}

unique_ptr<StorageExtension> CreateTantivyStorageExtension() {
    auto result = make_uniq<StorageExtension>();
    result->attach = TantivyAttach;
    result->create_transaction_manager = CreateTantivyTransactionManager;
    // One object serves all attached indexes: each TantivyAttach call receives it as storage_info,
    // and ResolveTantivyIndexName finds the same one through the configuration.
    result->storage_info = make_shared_ptr<TantivyStorageExtensionInfo>();
    // Locations are the library's: "s3://" needs no other extension and stays writable.
    result->opens_own_locations = true;
    return result;
}

// With an index at /data/idx attached as "docs", the argument "docs" gives /data/idx, while an
// argument that names no attached index comes back unchanged and can still be a path. An attached
// name therefore wins over a folder of the same name.
string ResolveTantivyIndexName(ClientContext& context, const string& index) {
    auto& extensions = DBConfig::GetConfig(context).storage_extensions;
    auto it = extensions.find("tantivy");
    if (it == extensions.end()) return index;
    auto* registry = dynamic_cast<TantivyStorageExtensionInfo*>(it->second->storage_info.get());
    // A tenant's names are its own databases', stored under its prefix; another's never resolve.
    string location;
    if (registry && registry->Find(TenantIsolation::GetTenant(context).PrefixName(index), location)) return location;
    return index;
}

}  // namespace duckdb
