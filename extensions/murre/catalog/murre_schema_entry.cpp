/*
 * Mirrors an attached Murre catalog's schemas, tables and views as local catalog entries and
 * carries CREATE and DROP to the server. Loading builds one schema entry per row, and each schema
 * then picks its own tables and views out of the same loaded data. Table changes take one of two
 * routes: a typed mutation once the transaction reports RemoteRaftStarted, otherwise SQL text with
 * the server's physical names; views have only the SQL route. The server is asked before the local
 * set changes, so a request that throws leaves the mirror as it was. Lookups hand out borrowed
 * pointers, which is why replaced and dropped entries are retired instead of destroyed.
 */
#include "extensions/murre/catalog/murre_schema_entry.hpp"

#include "duckdb/catalog/catalog_entry/table_macro_catalog_entry.hpp"
#include "duckdb/catalog/default/default_table_functions.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/parser/constraints/not_null_constraint.hpp"
#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/expression/function_expression.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "duckdb/parser/parsed_data/create_schema_info.hpp"
#include "duckdb/parser/parsed_data/create_view_info.hpp"
#include "duckdb/parser/parsed_data/drop_info.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/statement/create_statement.hpp"
#include "duckdb/planner/binder.hpp"
#include "duckdb/planner/expression_binder/constant_binder.hpp"
#include "duckdb/planner/parsed_data/bound_create_table_info.hpp"
#include "engine/confinement/connection_confinement.hpp"
#include "extensions/murre/catalog/murre_transaction.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

// A NULL cell reads as the empty string, so callers cannot tell the two apart.
std::string Cell(const ColumnDataRowCollection& rows, idx_t column, idx_t row) {
    auto value = rows.GetValue(column, row);
    return value.IsNull() ? std::string() : value.ToString();
}

// Being noreturn lets the overrides below that call it end without returning a value.
[[noreturn]] void RefuseCreate(const char* operation) {
    throw NotImplementedException("%s not implemented yet", operation);
}

// A server's DEFAULT as this client computes it: bound here with built-in pure functions only,
// so that no setting, file, sequence or macro of the client's reaches a row the server gets.
// One that does not bind so becomes an error raised for a row that would take it.
unique_ptr<ParsedExpression> MirroredDefault(ClientContext& context, const std::string& table,
                                             const ColumnDefinition& column, unique_ptr<ParsedExpression> given) {
    std::string why;
    try {
        // The rule holds until the end of the try block, so it covers the trial bind below.
        ExpressionRuleScope rule(context, ExpressionRule::MIRRORED, "a DEFAULT a Murre server stored");
        if (given->HasParameter()) throw BinderException("DEFAULT values cannot contain parameters");
        auto binder = Binder::CreateBinder(context);
        ConstantBinder constant(*binder, context, "DEFAULT value");
        constant.target_type = column.Type();
        // Binding rewrites the expression it is given, so a copy is bound and thrown away. The
        // parsed original is what the column keeps, and it is also still whole for the message if
        // the bind fails.
        auto copy = given->Copy();
        constant.Bind(copy);
        return given;
    } catch (std::exception& e) {
        ErrorData error(e);
        // These errors concern the running query or the engine, not the DEFAULT. Swallowing them
        // would, for one, turn a cancelled load into a column that raises errors.
        if (error.Type() == ExceptionType::INTERRUPT || error.Type() == ExceptionType::FATAL ||
            error.Type() == ExceptionType::INTERNAL) {
            throw;
        }
        why = error.RawMessage();
    }
    auto message = StringUtil::Format(
        "The DEFAULT %s of column \"%s\" of table \"%s\" is not computed by this client (%s): give the column a "
        "value",
        given->ToString(), column.Name(), table, why);
    vector<unique_ptr<ParsedExpression>> children;
    children.push_back(make_uniq<ConstantExpression>(Value(message)));
    // The call is qualified with the system catalog so that a function or macro of the same name
    // elsewhere cannot take its place.
    return make_uniq<FunctionExpression>(SYSTEM_CATALOG, DEFAULT_SCHEMA, "error", std::move(children));
}

}  // namespace

// Turns a parsed CREATE TABLE from the server into a local entry under this attachment's names.
// Defaults are lifted out before the bind and put back after it, so one that cannot be computed
// here spoils only its own column and not the whole table.
unique_ptr<CatalogEntry> MurreSchemaCatalogEntry::MirrorTable(ClientContext& context,
                                                              unique_ptr<CreateTableInfo> info) {
    info->catalog = catalog.GetName();
    info->schema = name;
    // The table binds without its defaults, which then bind on their own terms.
    std::vector<unique_ptr<ParsedExpression>> defaults(info->columns.LogicalColumnCount());
    // Slot i belongs to logical column i in this loop and in the one after the bind. A null slot
    // means the column has no default or is generated.
    for (idx_t i = 0; i < defaults.size(); ++i) {
        auto& column = info->columns.GetColumnMutable(LogicalIndex(i));
        if (column.Generated() || !column.HasDefaultValue()) continue;
        defaults[i] = column.DefaultValue().Copy();
        column.SetDefaultValue(nullptr);
    }
    auto bound = Binder::CreateBinder(context)->BindCreateTableInfo(std::move(info), *this);
    auto& base = bound->Base();
    for (idx_t i = 0; i < defaults.size(); ++i) {
        if (!defaults[i]) continue;
        auto& column = base.columns.GetColumnMutable(LogicalIndex(i));
        column.SetDefaultValue(MirroredDefault(context, base.table, column, std::move(defaults[i])));
    }
    return make_uniq<MurreTableCatalogEntry>(catalog, *this, base);
}

// Quotes only where the name needs it: orders stays as it is, while my table becomes "my table".
std::string MurreIdentifier(const std::string& name) {
    return KeywordHelper::WriteOptionallyQuoted(name);
}

std::string MurreLiteral(const std::string& text) {
    return KeywordHelper::WriteQuoted(text, '\'');
}

// Accepts exactly one plain CREATE TABLE and answers anything else with the same error, parse
// failures included. The result is moved out of the parser's statement, so it outlives the parser.
unique_ptr<CreateTableInfo> MurreParseCreateTable(const std::string& sql) {
    Parser parser;
    try {
        parser.ParseQuery(sql);
    } catch (std::exception&) {
        throw InvalidInputException("Expected a CREATE TABLE");
    }
    // The count matters as much as the type: a second statement after a semicolon is refused, not
    // ignored.
    if (parser.statements.size() != 1 || parser.statements[0]->type != StatementType::CREATE_STATEMENT) {
        throw InvalidInputException("Expected a CREATE TABLE");
    }
    auto& create = parser.statements[0]->Cast<CreateStatement>();
    // CREATE VIEW, CREATE SCHEMA and the like are CREATE statements too, so the kind of entry has
    // to be checked before the cast.
    if (create.info->type != CatalogType::TABLE_ENTRY) throw InvalidInputException("Expected a CREATE TABLE");
    auto info = unique_ptr_cast<CreateInfo, CreateTableInfo>(std::move(create.info));
    // A CREATE TABLE AS would bind its query here, reading whatever this process can read.
    if (info->query) throw InvalidInputException("Expected a CREATE TABLE");
    return info;
}

// The pointer stays usable after the lock is released, because DropEntry and CreateEntry move an
// entry to retired instead of freeing it.
optional_ptr<CatalogEntry> MurreCatalogSet::GetEntry(const std::string& name) {
    std::lock_guard<std::mutex> guard(entries_lock);
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : it->second.get();
}

// Returns a snapshot, so a caller can walk it without the lock and may call back into this set
// while doing so; the mutex is not recursive.
std::vector<reference<CatalogEntry>> MurreCatalogSet::GetAllCatalogEntries() {
    std::lock_guard<std::mutex> guard(entries_lock);
    std::vector<reference<CatalogEntry>> result;
    for (auto& entry : entries) result.emplace_back(*entry.second);
    return result;
}

void MurreCatalogSet::DropEntry(const std::string& name) {
    std::lock_guard<std::mutex> guard(entries_lock);
    auto it = entries.find(name);
    if (it == entries.end()) return;
    // The entry moves out before the erase, which would otherwise destroy it under anyone still
    // holding a pointer. An unknown name has already returned without effect.
    retired.push_back(std::move(it->second));
    entries.erase(it);
}

// Returns the entry stored under the name afterwards, which need not be the one passed in.
CatalogEntry& MurreCatalogSet::CreateEntry(unique_ptr<CatalogEntry> entry, OnCreateConflict on_conflict) {
    std::lock_guard<std::mutex> guard(entries_lock);
    auto it = entries.find(entry->name);
    if (it == entries.end()) {
        auto name = entry->name;
        return *(entries[name] = std::move(entry));
    }
    // Any mode but replace keeps the existing entry and discards the new one without an error.
    // Callers that have to refuse a taken name must check for it first, as TableInfoFor and
    // CreateView do.
    if (on_conflict != OnCreateConflict::REPLACE_ON_CONFLICT) return *it->second;
    retired.push_back(std::move(it->second));
    it->second = std::move(entry);
    return *it->second;
}

MurreSchemaSet::MurreSchemaSet(ClientContext& context, MurreCatalog& catalog, const MurreLoadCatalogData& data)
    : MurreCatalogSet(catalog) {
    auto rows = data.schemas->GetRows();
    for (idx_t row = 0; row < data.schemas->Count(); ++row) {
        CreateSchemaInfo info;
        info.catalog = Cell(rows, 0, row);
        info.schema = Cell(rows, 1, row);
        // Every schema gets the full load data and picks its own rows from it. If a schema name
        // comes twice, the later row wins and the earlier entry is retired.
        CreateEntry(make_uniq<MurreSchemaCatalogEntry>(context, catalog, info, data),
                    OnCreateConflict::REPLACE_ON_CONFLICT);
    }
}

MurreTableSet::MurreTableSet(MurreSchemaCatalogEntry& schema) : MurreCatalogSet(schema.Murre()), schema(schema) {}

MurreTableSet::MurreTableSet(ClientContext& context, MurreSchemaCatalogEntry& schema, const MurreLoadCatalogData& data)
    : MurreTableSet(schema) {
    auto rows = data.entries->GetRows();
    for (idx_t row = 0; row < data.entries->Count(); ++row) {
        // The rows cover all schemas, so each schema reads the whole list: 3 schemas and 100
        // entries make 300 row checks.
        if (Cell(rows, 0, row) != schema.name) continue;
        auto text = Cell(rows, 1, row);
        unique_ptr<CatalogEntry> entry;
        // The third column tells how to read the second: for "table" it holds the CREATE TABLE
        // text, for anything else the name of a view. A table text that is refused throws out of
        // this constructor and ends the load.
        if (Cell(rows, 2, row) == "table") {
            entry = schema.MirrorTable(context, MurreParseCreateTable(text));
        } else {
            CreateViewInfo info(schema, text);
            info.sql = MurreViewCatalogEntry::CreateViewSQL(catalog.GetName(), catalog.RemotePhysicalCatalogId(),
                                                            catalog.PhysicalSchemaNameForLogical(schema.name), text);
            info.query = CreateViewInfo::ParseSelect(info.sql);
            entry = make_uniq<MurreViewCatalogEntry>(catalog, schema, info);
        }
        CreateEntry(std::move(entry), OnCreateConflict::REPLACE_ON_CONFLICT);
    }
}

// Builds the local body of a remote view. Names are quoted as identifiers first, then the whole
// inner query as a literal, so the two levels do not mix: catalog m, no physical id, schema s1 and
// view o'k give FROM murre_query_by_name('m', 'FROM s1."o''k"').
std::string MurreViewCatalogEntry::CreateViewSQL(const std::string& catalog_name,
                                                 const std::string& physical_catalog_id,
                                                 const std::string& physical_schema, const std::string& view_name) {
    auto inner = physical_catalog_id.empty()
                     ? StringUtil::Format("FROM %s.%s", MurreIdentifier(physical_schema), MurreIdentifier(view_name))
                     : StringUtil::Format("FROM %s.%s.%s", MurreIdentifier(physical_catalog_id),
                                          MurreIdentifier(physical_schema), MurreIdentifier(view_name));
    return StringUtil::Format("FROM murre_query_by_name(%s, %s)", MurreLiteral(catalog_name), MurreLiteral(inner));
}

MurreSchemaCatalogEntry::MurreSchemaCatalogEntry(Catalog& catalog, CreateSchemaInfo& info)
    : SchemaCatalogEntry(catalog, info), tables(make_uniq<MurreTableSet>(*this)) {}

MurreSchemaCatalogEntry::MurreSchemaCatalogEntry(ClientContext& context, Catalog& catalog, CreateSchemaInfo& info,
                                                 const MurreLoadCatalogData& data)
    : SchemaCatalogEntry(catalog, info) {
    // Building the set calls back into this entry, reading its name and running MirrorTable, while
    // tables is still null. Nothing on the load path may therefore look up an entry through this
    // schema.
    tables = make_uniq<MurreTableSet>(context, *this, data);
}

void MurreSchemaCatalogEntry::Scan(ClientContext&, CatalogType type,
                                   const std::function<void(CatalogEntry&)>& callback) {
    Scan(type, callback);
}

void MurreSchemaCatalogEntry::Scan(CatalogType type, const std::function<void(CatalogEntry&)>& callback) {
    // Other entry types yield nothing instead of an error, so a scan over all kinds of entries can
    // pass through this schema.
    if (type != CatalogType::TABLE_ENTRY && type != CatalogType::VIEW_ENTRY) return;
    for (auto& entry : tables->GetAllCatalogEntries()) {
        // Tables and views share one set, so the type has to be checked per entry.
        if (entry.get().type == type) callback(entry.get());
    }
}

optional_ptr<CatalogEntry> MurreSchemaCatalogEntry::CreateIndex(CatalogTransaction, CreateIndexInfo&,
                                                                TableCatalogEntry&) {
    throw NotImplementedException("Clustered Murre CREATE INDEX is not yet supported by typed Raft DDL");
}
optional_ptr<CatalogEntry> MurreSchemaCatalogEntry::CreateFunction(CatalogTransaction, CreateFunctionInfo&) {
    RefuseCreate("CreateFunction");
}
optional_ptr<CatalogEntry> MurreSchemaCatalogEntry::CreateSequence(CatalogTransaction, CreateSequenceInfo&) {
    RefuseCreate("CreateSequence");
}
optional_ptr<CatalogEntry> MurreSchemaCatalogEntry::CreateTableFunction(CatalogTransaction, CreateTableFunctionInfo&) {
    RefuseCreate("CreateTableFunction");
}
optional_ptr<CatalogEntry> MurreSchemaCatalogEntry::CreateCopyFunction(CatalogTransaction, CreateCopyFunctionInfo&) {
    RefuseCreate("CreateCopyFunction");
}
optional_ptr<CatalogEntry> MurreSchemaCatalogEntry::CreatePragmaFunction(CatalogTransaction,
                                                                         CreatePragmaFunctionInfo&) {
    RefuseCreate("CreatePragmaFunction");
}
optional_ptr<CatalogEntry> MurreSchemaCatalogEntry::CreateCollation(CatalogTransaction, CreateCollationInfo&) {
    RefuseCreate("CreateCollation");
}
optional_ptr<CatalogEntry> MurreSchemaCatalogEntry::CreateType(CatalogTransaction, CreateTypeInfo&) {
    RefuseCreate("CreateType");
}

namespace {

// A copy of the CREATE TABLE's info naming this attachment; refuses a name taken unless the
// statement says what to do then. Null when it is to be ignored.
unique_ptr<CreateInfo> TableInfoFor(MurreSchemaCatalogEntry& schema, BoundCreateTableInfo& bound) {
    auto copy = bound.Base().Copy();
    auto& info = copy->Cast<CreateTableInfo>();
    info.catalog = schema.catalog.GetName();
    info.schema = schema.name;
    // Checked before the server is asked, because CreateEntry would quietly hand back the existing
    // entry. A replace passes through and is settled there.
    if (schema.GetTableEntry(info.table)) {
        if (info.on_conflict == OnCreateConflict::IGNORE_ON_CONFLICT) return nullptr;
        if (info.on_conflict != OnCreateConflict::REPLACE_ON_CONFLICT) {
            throw CatalogException("Table with name \"%s\" already exists!", info.table);
        }
    }
    return copy;
}

}  // namespace

// Picks the route for the new table. Outside a Raft transaction CreatePlainTable does the work,
// with this transaction's Query as the way to run the SQL.
optional_ptr<CatalogEntry> MurreSchemaCatalogEntry::CreateTable(CatalogTransaction transaction,
                                                                BoundCreateTableInfo& bound) {
    auto& murre_transaction = MurreTransaction::Get(transaction);
    if (!murre_transaction.RemoteRaftStarted()) {
        return CreatePlainTable(transaction, bound, [&](const std::string& sql) { murre_transaction.Query(sql); });
    }
    auto copy = TableInfoFor(*this, bound);
    if (!copy) return nullptr;
    auto& info = copy->Cast<CreateTableInfo>();
    Murre().ReplicateGroupingOnCreate(murre_transaction, info);
    // A refusal throws here, before the local entry exists, so no table shows up that the server
    // was never asked to make.
    ProposeCreateTable(murre_transaction, info);
    auto entry = make_uniq<MurreTableCatalogEntry>(catalog, *this, info);
    auto& stored = tables->CreateEntry(std::move(entry), info.on_conflict);
    murre_transaction.TrackBufferedCreateTable(*this, info.table);
    return &stored;
}

// The caller supplies how the statement is run; this method decides its text, the order of steps
// and the local entry.
optional_ptr<CatalogEntry> MurreSchemaCatalogEntry::CreatePlainTable(
    CatalogTransaction transaction, BoundCreateTableInfo& bound,
    const std::function<void(const std::string&)>& run_remote) {
    auto copy = TableInfoFor(*this, bound);
    if (!copy) return nullptr;
    auto& info = copy->Cast<CreateTableInfo>();
    auto& murre = Murre();
    auto& murre_transaction = MurreTransaction::Get(transaction);
    murre_transaction.RequireDdlAllowed();
    // The server has no catalog of this attachment's name: the statement names the physical one.
    auto remote = info.Copy();
    // Two copies are needed because the names differ: the local entry keeps the attachment's
    // catalog and schema, while the statement carries the physical ones. With physical names db
    // and s1, a table m.main.t is sent as db.s1.t.
    auto& remote_info = remote->Cast<CreateTableInfo>();
    remote_info.catalog = murre.RemotePhysicalCatalogId();
    remote_info.schema = murre.PhysicalSchemaNameForLogical(name);
    run_remote(remote_info.ToString());
    auto entry = make_uniq<MurreTableCatalogEntry>(catalog, *this, info);
    auto& stored = tables->CreateEntry(std::move(entry), info.on_conflict);
    murre_transaction.TrackCreatedTable(*this, info.table);
    return &stored;
}

// Flattens the table into parallel lists with one slot per column, encodes them and proposes the
// result. Whatever the payload cannot carry is refused before anything is proposed.
void MurreSchemaCatalogEntry::ProposeCreateTable(MurreTransaction& transaction, const CreateTableInfo& info) {
    std::vector<std::string> names, defaults, constraints;
    std::vector<LogicalType> types;
    std::vector<uint8_t> not_null;
    for (auto& column : info.columns.Logical()) {
        if (column.Generated()) {
            throw InvalidInputException(
                "Clustered Murre CREATE TABLE generated columns are not yet supported by typed Raft DDL");
        }
        names.push_back(column.Name());
        types.push_back(column.Type());
        // An empty string stands for "no default"; a real one travels as its SQL text.
        defaults.push_back(column.HasDefaultValue() ? column.DefaultValue().ToString() : std::string());
        not_null.push_back(0);
    }
    if (names.empty()) throw InvalidInputException("Clustered Murre CREATE TABLE requires at least one column");
    for (auto& constraint : info.constraints) {
        switch (constraint->type) {
            case ConstraintType::NOT_NULL: {
                // The index is a logical column position. It matches the slots built above because
                // generated columns were refused, so no column was skipped.
                auto index = constraint->Cast<NotNullConstraint>().index.index;
                if (index >= not_null.size()) {
                    throw InvalidInputException(
                        "Clustered Murre CREATE TABLE NOT NULL constraint column index is invalid");
                }
                not_null[index] = 1;
                break;
            }
            // A PRIMARY KEY comes through here as well, since DuckDB keeps it as a unique
            // constraint with a flag; its text tells the two apart.
            case ConstraintType::UNIQUE:
                constraints.push_back(constraint->ToString());
                break;
            default:
                throw InvalidInputException(
                    "Clustered Murre CREATE TABLE only supports NOT NULL, PRIMARY KEY, and UNIQUE constraints");
        }
    }
    auto payload = MurreEncodeCreateTablePayload(name, info.table, names, types, defaults, not_null, constraints);
    using T = MurreReplicatedPayloadType;
    // One flag selects both the mutation type and the label, which have to agree: a plain create
    // of t in schema main is labelled ddl:create_table:main.t. The payload uses the schema's
    // logical name, unlike the SQL route.
    bool replace = info.on_conflict == OnCreateConflict::REPLACE_ON_CONFLICT;
    transaction.ProposeTypedMutation(
        uint32_t(replace ? T::CREATE_OR_REPLACE_TABLE : T::CREATE_TABLE),
        (replace ? "ddl:create_or_replace_table:" : "ddl:create_table:") + name + "." + info.table, payload);
}

optional_ptr<CatalogEntry> MurreSchemaCatalogEntry::CreateView(CatalogTransaction transaction, CreateViewInfo& info) {
    auto& murre = Murre();
    auto& murre_transaction = MurreTransaction::Get(transaction);
    if (murre_transaction.RemoteRaftStarted()) {
        throw NotImplementedException("Clustered Murre CREATE VIEW is not yet supported by typed Raft DDL");
    }
    // The set holds tables too, so a table of this name also counts as taken.
    if (tables->GetEntry(info.view_name)) {
        if (info.on_conflict == OnCreateConflict::IGNORE_ON_CONFLICT) return nullptr;
        if (info.on_conflict != OnCreateConflict::REPLACE_ON_CONFLICT) {
            throw CatalogException("View with name \"%s\" already exists!", info.view_name);
        }
    }
    murre_transaction.RequireDdlAllowed();
    // The server knows the physical names only; the view's query binds there as written.
    auto remote = info.Copy();
    // The copy has to be taken before info is rewritten below. Otherwise the server would receive
    // the local wrapper around murre_query_by_name instead of the view's own query.
    auto& remote_info = remote->Cast<CreateViewInfo>();
    remote_info.catalog = murre.RemotePhysicalCatalogId();
    remote_info.schema = murre.PhysicalSchemaNameForLogical(name);
    murre_transaction.Query(remote_info.ToString());
    info.catalog = catalog.GetName();
    info.schema = name;
    // The local entry does not keep the user's query: its body reads the view by name through the
    // attachment, so the view is evaluated on the server.
    info.sql = MurreViewCatalogEntry::CreateViewSQL(catalog.GetName(), murre.RemotePhysicalCatalogId(),
                                                    murre.PhysicalSchemaNameForLogical(name), info.view_name);
    info.query = CreateViewInfo::ParseSelect(info.sql);
    auto entry = make_uniq<MurreViewCatalogEntry>(catalog, *this, info);
    return &tables->CreateEntry(std::move(entry), info.on_conflict);
}

// A lookup for a table may return a view and the other way round, so callers that care must
// compare the type, as DropEntry does.
optional_ptr<CatalogEntry> MurreSchemaCatalogEntry::LookupEntry(CatalogTransaction, const EntryLookupInfo& lookup) {
    switch (lookup.GetCatalogType()) {
        case CatalogType::TABLE_ENTRY:
        case CatalogType::VIEW_ENTRY:
            return tables->GetEntry(lookup.GetEntryName());
        case CatalogType::TABLE_FUNCTION_ENTRY:
            return TryLoadBuiltInFunction(lookup.GetEntryName());
        default:
            return nullptr;
    }
}

// Makes the schema's query macro on first use and keeps it for later lookups. It has a lock of its
// own, apart from the one that guards tables and views.
optional_ptr<CatalogEntry> MurreSchemaCatalogEntry::TryLoadBuiltInFunction(const std::string& function_name) {
    std::lock_guard<std::mutex> guard(builtin_lock);
    auto it = builtin_functions.find(function_name);
    if (it != builtin_functions.end()) return it->second.get();
    if (!StringUtil::CIEquals(function_name, "query")) return nullptr;
    // For an attachment named m the body is FROM murre_query_by_name('m', remote_sql_query). The
    // name goes in as a quoted literal, so a quote in it cannot end the string early.
    auto body = StringUtil::Replace("FROM murre_query_by_name({CATALOG}, remote_sql_query)", "{CATALOG}",
                                    MurreLiteral(catalog.GetName()));
    // The macro record only borrows the body's characters, so body must live until the info has
    // been created from it.
    DefaultTableMacro macro{"main", "query", {"remote_sql_query", nullptr}, {{nullptr, nullptr}}, body.c_str()};
    auto info = DefaultTableFunctionGenerator::CreateTableMacroInfo(macro);
    info->schema = name;
    auto entry = make_uniq<TableMacroCatalogEntry>(catalog, *this, *info);
    auto& stored = builtin_functions["query"] = std::move(entry);
    return stored.get();
}

// Checks the name and type against the mirror first, then drops on the server, and only then
// locally. With IF EXISTS a missing entry returns before a transaction is touched.
void MurreSchemaCatalogEntry::DropEntry(ClientContext& context, DropInfo& info) {
    if (info.type != CatalogType::TABLE_ENTRY && info.type != CatalogType::VIEW_ENTRY) {
        throw NotImplementedException("Drop not supported yet for this entry");
    }
    const bool view = info.type == CatalogType::VIEW_ENTRY;
    auto existing = tables->GetEntry(info.name);
    if (!existing) {
        if (info.if_not_found == OnEntryNotFound::RETURN_NULL) return;
        throw CatalogException("%s with name \"%s\" does not exist!", view ? "View" : "Table", info.name);
    }
    // Needed because both kinds share one set: DROP TABLE on a view's name finds the view and must
    // not go on to drop it.
    if (existing->type != info.type) {
        throw CatalogException("Existing object %s is of type %s, trying to drop type %s", info.name,
                               existing->type == CatalogType::VIEW_ENTRY ? "View" : "Table", view ? "View" : "Table");
    }
    auto& transaction = MurreTransaction::Get(context, catalog);
    if (view && transaction.RemoteRaftStarted()) {
        throw NotImplementedException("Clustered Murre typed DROP only supports tables");
    }
    if (transaction.RemoteRaftStarted()) {
        // The payload names the schema logically, as in ProposeCreateTable, whereas the SQL route
        // below needs the physical names.
        transaction.ProposeTypedMutation(uint32_t(MurreReplicatedPayloadType::DROP_TABLE),
                                         "ddl:drop_table:" + name + "." + info.name,
                                         MurreEncodeDropTablePayload(name, info.name));
        tables->DropEntry(info.name);
        return;
    }
    transaction.RequireDdlAllowed();
    auto& murre = Murre();
    // Each part is quoted on its own, so a dot or space inside a name stays within that part. With
    // physical names db and s1, dropping view v sends DROP VIEW db.s1.v.
    transaction.Query(std::string(view ? "DROP VIEW " : "DROP TABLE ") +
                      MurreIdentifier(murre.RemotePhysicalCatalogId()) + "." +
                      MurreIdentifier(murre.PhysicalSchemaNameForLogical(name)) + "." + MurreIdentifier(info.name));
    // Reached only if the statement did not throw, so a failed drop leaves the entry visible.
    tables->DropEntry(info.name);
}

}  // namespace duckdb
