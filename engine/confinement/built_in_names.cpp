/*
 * Finds the entries a planned statement would create or rename, and looks each new name up in the
 * system catalog. The walk over the plan reduces an operator to a Created value (a word for the
 * kind, the name, the catalog types to search), and Verify turns a hit into the text of a refusal.
 * Nothing is thrown for a clash: an empty string means no clash was found, and the caller decides
 * what to do with any other. No state is kept between calls.
 */
#include "engine/confinement/built_in_names.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/parser/parsed_data/alter_table_info.hpp"
#include "duckdb/parser/parsed_data/create_function_info.hpp"
#include "duckdb/parser/parsed_data/create_table_info.hpp"
#include "duckdb/parser/parsed_data/create_type_info.hpp"
#include "duckdb/parser/parsed_data/create_view_info.hpp"
#include "duckdb/planner/operator/logical_copy_database.hpp"
#include "duckdb/planner/operator/logical_create.hpp"
#include "duckdb/planner/operator/logical_create_table.hpp"
#include "duckdb/planner/operator/logical_simple.hpp"
#include "engine/confinement/connection_confinement.hpp"

namespace duckdb {
namespace {

// The entry a statement creates, by the name space it lands in.
struct Created {
    const char* what = nullptr;  // empty for entries that hide nothing of the engine's
    std::string name;
    // The types to look the name up under, which need not be the type created: a new view is
    // looked up as TABLE_ENTRY, because DuckDB keeps tables and views in one name space.
    std::vector<CatalogType> hides;
};

Created Of(const CreateInfo& info) {
    switch (info.type) {
        case CatalogType::MACRO_ENTRY:
        case CatalogType::TABLE_MACRO_ENTRY:
        case CatalogType::SCALAR_FUNCTION_ENTRY:
        case CatalogType::TABLE_FUNCTION_ENTRY:
        case CatalogType::AGGREGATE_FUNCTION_ENTRY:
            // A scalar and a table macro of one name are one function to whoever reads SQL.
            return {"function",
                    info.Cast<CreateFunctionInfo>().name,
                    {CatalogType::SCALAR_FUNCTION_ENTRY, CatalogType::TABLE_FUNCTION_ENTRY}};
        case CatalogType::VIEW_ENTRY:
            return {"view", info.Cast<CreateViewInfo>().view_name, {CatalogType::TABLE_ENTRY}};
        case CatalogType::TABLE_ENTRY:
            return {"table", info.Cast<CreateTableInfo>().table, {CatalogType::TABLE_ENTRY}};
        case CatalogType::TYPE_ENTRY:
            return {"type", info.Cast<CreateTypeInfo>().name, {CatalogType::TYPE_ENTRY}};
        // Other kinds, such as schemas and indexes, leave `what` null, which Verify reads as
        // nothing to check.
        default:
            return {};
    }
}

// Only a rename brings in a new name, so other alterations, such as adding a column, yield an
// empty Created. The name taken is the one after the rename: for ALTER TABLE t RENAME TO u it is
// u.
Created Renamed(const ParseInfo& info) {
    if (info.info_type != ParseInfoType::ALTER_INFO) return {};
    auto& alter = info.Cast<AlterInfo>();
    if (alter.type == AlterType::ALTER_TABLE) {
        auto& table = alter.Cast<AlterTableInfo>();
        if (table.alter_table_type == AlterTableType::RENAME_TABLE) {
            return {"table", table.Cast<RenameTableInfo>().new_table_name, {CatalogType::TABLE_ENTRY}};
        }
    } else if (alter.type == AlterType::ALTER_VIEW) {
        auto& view = alter.Cast<AlterViewInfo>();
        if (view.alter_view_type == AlterViewType::RENAME_VIEW) {
            return {"view", view.Cast<RenameViewInfo>().new_view_name, {CatalogType::TABLE_ENTRY}};
        }
    }
    return {};
}

// The schemas of the system catalog that every unqualified lookup searches.
constexpr const char* kSearchedSystemSchemas[] = {DEFAULT_SCHEMA, "pg_catalog"};

bool IsBuiltIn(ClientContext& context, const Created& created) {
    auto& system = Catalog::GetSystemCatalog(context);
    for (auto type : created.hides) {
        for (auto* schema : kSearchedSystemSchemas) {
            // RETURN_NULL makes a missing name a null result instead of an exception, so the
            // search can go on. A macro takes up to four lookups (two types in two schemas), a
            // table up to two.
            if (system.GetEntry(context, type, schema, created.name, OnEntryNotFound::RETURN_NULL)) return true;
        }
    }
    return false;
}

std::string Refusal(Confinement kind, const Created& created) {
    auto where = kind == Confinement::TENANT ? "for tenant connections" : "on a remote Murre session";
    return StringUtil::Format("A %s named %s is not allowed %s: %s is the name of a built-in", created.what,
                              created.name, where, created.name);
}

std::string Verify(ClientContext& context, Confinement kind, const Created& created) {
    // An empty Created stops at the first test, so no lookup runs without a name and no null
    // `what` reaches the %s in Refusal.
    if (!created.what || created.name.empty() || !IsBuiltIn(context, created)) return {};
    return Refusal(kind, created);
}

}  // namespace

std::string BuiltInNameRefusal(ClientContext& context, Confinement kind, LogicalOperator& plan) {
    std::string refusal;
    switch (plan.type) {
        case LogicalOperatorType::LOGICAL_CREATE_MACRO:
        case LogicalOperatorType::LOGICAL_CREATE_VIEW:
        case LogicalOperatorType::LOGICAL_CREATE_TYPE:
            refusal = Verify(context, kind, Of(*plan.Cast<LogicalCreate>().info));
            break;
        case LogicalOperatorType::LOGICAL_CREATE_TABLE:
            refusal = Verify(context, kind, Of(plan.Cast<LogicalCreateTable>().info->Base()));
            break;
        case LogicalOperatorType::LOGICAL_ALTER:
            refusal = Verify(context, kind, Renamed(*plan.Cast<LogicalSimple>().info));
            break;
        case LogicalOperatorType::LOGICAL_COPY_DATABASE:
            for (auto& entry : plan.Cast<LogicalCopyDatabase>().info->entries) {
                // Once one entry is refused, the rest are not looked up, so the message names the
                // first clash.
                if (refusal.empty()) refusal = Verify(context, kind, Of(*entry));
            }
            break;
        default:
            break;
    }
    // A creating operator can sit below another one, such as a CREATE under EXPLAIN, so the
    // children are walked too. A refusal found at this node wins over theirs.
    for (auto& child : plan.children) {
        if (refusal.empty()) refusal = BuiltInNameRefusal(context, kind, *child);
    }
    return refusal;
}

}  // namespace duckdb
