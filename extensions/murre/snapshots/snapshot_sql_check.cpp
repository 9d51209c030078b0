/*
 * Decides which lines of a snapshot's schema.sql and load.sql may go into a plan, by parsing each
 * non-blank line with DuckDB's parser and testing the parsed statement against a narrow list of
 * shapes; nothing is executed here. The checks throw Refused, and MurreCheckSnapshotSql turns that
 * into an IOException naming the file and line. schema.sql goes first, because the tables it
 * creates decide what load.sql may fill. The first refused line ends the check, so a plan is
 * returned whole or not at all.
 */
#include "extensions/murre/snapshots/snapshot_sql_check.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/expression/subquery_expression.hpp"
#include "duckdb/parser/parsed_data/copy_info.hpp"
#include "duckdb/parser/parsed_data/create_index_info.hpp"
#include "duckdb/parser/parsed_data/create_schema_info.hpp"
#include "duckdb/parser/parsed_data/create_table_info.hpp"
#include "duckdb/parser/parsed_data/create_view_info.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/query_node.hpp"
#include "duckdb/parser/statement/copy_statement.hpp"
#include "duckdb/parser/statement/create_statement.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/tableref/basetableref.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {

namespace {

// Carries no reason, since the loops that catch it add the file and line. It does not derive from
// std::exception, so a handler has to name it.
struct Refused {};

// The one table that AllowedTarget accepts in main; the comparison is exact, case included.
constexpr const char* kGroupMap = "__murre_sql_group_map";

// rfind with position 0 is a starts-with test. With prefix "__M_c1_", schema "__M_c1_main" passes
// and "__M_c2_main" does not; an empty prefix accepts both.
bool IsScope(const std::string& schema, const std::string& prefix) {
    if (schema.rfind("__M_c", 0) != 0) return false;
    return prefix.empty() || schema.rfind(prefix, 0) == 0;
}

// The schema of a target; only murre_internal, main (for the group map alone) and scope schemas.
bool AllowedTarget(const std::string& schema, const std::string& table, const std::string& prefix) {
    // DuckDB matches names without regard to case, so "Murre_Internal" would name the same schema.
    // Requiring the exact spelling keeps the later `internal` comparisons, which are
    // case-sensitive, in step with this one.
    if (StringUtil::Lower(schema) == "murre_internal") return schema == "murre_internal";
    if (schema == "main") return table == kGroupMap;
    return IsScope(schema, prefix);
}

// A syntax error and a wrong statement count end alike in Refused, so callers have one failure to
// handle.
std::unique_ptr<SQLStatement> ParseOne(const std::string& line) {
    Parser parser;
    try {
        parser.ParseQuery(line);
    } catch (const std::exception&) {
        throw Refused();
    }
    // "a; b" on one line gives two statements, and a line holding just an SQL comment gives none;
    // both are refused. The release below moves ownership from DuckDB's own pointer type to
    // std::unique_ptr.
    if (parser.statements.size() != 1) throw Refused();
    return std::unique_ptr<SQLStatement>(parser.statements[0].release());
}

// Walks a view's query by mutual recursion: Node hands expressions to Expression and table
// references to Ref, and Expression returns to Node for a subquery. A walk that ends without
// Refused has accepted the view.
class ViewWalker {
   public:
    explicit ViewWalker(const std::string& prefix) : prefix_(prefix) {}

    void Node(QueryNode& node) {
        // Filled before the children are walked, because Ref looks unqualified names up in this
        // set. Both sides are lower-cased, so WITH Totals matches FROM totals.
        for (auto& cte : node.cte_map.map) ctes_.insert(StringUtil::Lower(cte.first));
        ParsedExpressionIterator::EnumerateQueryNodeChildren(
            node, [&](unique_ptr<ParsedExpression>& child) { Expression(*child); }, [&](TableRef& ref) { Ref(ref); });
    }

   private:
    void Expression(ParsedExpression& expression) {
        // EnumerateChildren does not enter the query node of a subquery expression, so the tables
        // of `x IN (SELECT ...)` would go unchecked without this step.
        if (expression.GetExpressionClass() == ExpressionClass::SUBQUERY) {
            auto& subquery = expression.Cast<SubqueryExpression>();
            if (subquery.subquery && subquery.subquery->node) Node(*subquery.subquery->node);
        }
        ParsedExpressionIterator::EnumerateChildren(expression, [&](ParsedExpression& child) { Expression(child); });
    }

    void Ref(TableRef& ref) {
        switch (ref.type) {
            case TableReferenceType::BASE_TABLE: {
                auto& base = ref.Cast<BaseTableRef>();
                if (!base.catalog_name.empty()) throw Refused();
                // An unqualified name has to match a collected CTE; otherwise DuckDB would resolve
                // it through the search path, and the schema it reads could not be told from the
                // text.
                if (base.schema_name.empty()) {
                    if (!ctes_.count(StringUtil::Lower(base.table_name))) throw Refused();
                    return;
                }
                if (!AllowedTarget(base.schema_name, base.table_name, prefix_)) throw Refused();
                return;
            }
            // These name no table themselves. The iterator calls back separately for the tables
            // and expressions inside them.
            case TableReferenceType::JOIN:
            case TableReferenceType::SUBQUERY:
            case TableReferenceType::EMPTY_FROM:
            case TableReferenceType::EXPRESSION_LIST:
                return;
            default:
                // Table functions (read_text, read_csv, ...) and everything else.
                throw Refused();
        }
    }

    // Held by reference, so the prefix must outlive the walker; CheckSchemaLine uses the walker
    // within a single expression.
    const std::string& prefix_;
    std::set<std::string> ctes_;
};

// Common properties are tested first, then those of each kind of object, and last the target
// itself.
MurreSnapshotSqlStatement CheckSchemaLine(const std::string& line, const std::string& prefix) {
    auto statement = ParseOne(line);
    if (statement->type != StatementType::CREATE_STATEMENT) throw Refused();
    auto& info = *statement->Cast<CreateStatement>().info;
    // OR REPLACE is refused because it could drop an object that exists already. IF NOT EXISTS is
    // neither of the two conflict modes tested here, so it passes.
    if (!info.catalog.empty() || info.temporary || info.on_conflict == OnCreateConflict::REPLACE_ON_CONFLICT ||
        info.on_conflict == OnCreateConflict::ALTER_ON_CONFLICT) {
        throw Refused();
    }
    MurreSnapshotSqlStatement out;
    out.text = line;
    out.schema = info.schema.empty() ? "main" : info.schema;
    switch (info.type) {
        case CatalogType::SCHEMA_ENTRY:
            out.is_schema = true;
            // A schema statement has no table, so an empty name is passed; this leaves
            // murre_internal and the scope schemas.
            if (out.schema == "main" || !AllowedTarget(out.schema, "", prefix)) throw Refused();
            break;
        case CatalogType::TABLE_ENTRY: {
            auto& table = info.Cast<CreateTableInfo>();
            // A query is set for CREATE TABLE ... AS, which would read data while creating.
            if (table.query) throw Refused();
            out.table = table.table;
            break;
        }
        case CatalogType::INDEX_ENTRY:
            // The indexed table is recorded, not the index name, so the index is judged by the
            // table it belongs to.
            out.table = info.Cast<CreateIndexInfo>().table;
            break;
        case CatalogType::VIEW_ENTRY: {
            auto& view = info.Cast<CreateViewInfo>();
            // A view in main would be no scope's.
            if (out.schema == "main" || !view.query || !view.query->node) throw Refused();
            ViewWalker(prefix).Node(*view.query->node);
            break;
        }
        default:
            throw Refused();
    }
    // A view arrives here with an empty table name. That has no effect, since main was refused
    // above and the name matters there alone.
    if (!out.is_schema && !AllowedTarget(out.schema, out.table, prefix)) throw Refused();
    out.internal = out.schema == "murre_internal" || (out.schema == "main" && out.table == kGroupMap);
    return out;
}

// A quoted 'parquet' is a constant whose ToString would keep the quotes, so its value is read
// directly. The bare word parses as another kind of expression, whose text can be compared.
bool IsParquetFormat(const ParsedExpression& format) {
    if (format.GetExpressionClass() == ExpressionClass::CONSTANT) {
        auto& value = format.Cast<ConstantExpression>().value;
        return value.type().id() == LogicalTypeId::VARCHAR && !value.IsNull() &&
               StringUtil::Lower(StringValue::Get(value)) == "parquet";
    }
    return StringUtil::Lower(format.ToString()) == "parquet";
}

MurreSnapshotSqlStatement CheckLoadLine(const std::string& line, const std::set<std::string>& tables,
                                        const std::set<std::string>& data_files) {
    auto statement = ParseOne(line);
    if (statement->type != StatementType::COPY_STATEMENT) throw Refused();
    auto& info = *statement->Cast<CopyStatement>().info;
    // Leaves the plain form COPY table FROM file with one option: no export, no query, no catalog
    // and no column list.
    if (!info.is_from || info.select_statement || !info.catalog.empty() || !info.select_list.empty() ||
        !info.options.empty() || info.parsed_options.size() != 1) {
        throw Refused();
    }
    // The one option: FORMAT PARQUET, also spelled FORMAT 'parquet' as EXPORT DATABASE writes it.
    auto& option = *info.parsed_options.begin();
    if (StringUtil::Lower(option.first) != "format" || !option.second || !IsParquetFormat(*option.second)) {
        throw Refused();
    }
    std::string path = info.file_path;
    // The path may come as an expression. Requiring a string literal means it can be compared with
    // data_files before anything runs.
    if (info.file_path_expression) {
        if (info.file_path_expression->GetExpressionClass() != ExpressionClass::CONSTANT) throw Refused();
        auto& value = info.file_path_expression->Cast<ConstantExpression>().value;
        if (value.type().id() != LogicalTypeId::VARCHAR || value.IsNull()) throw Refused();
        path = StringValue::Get(value);
    }
    MurreSnapshotSqlStatement out;
    out.text = line;
    out.schema = info.schema.empty() ? "main" : info.schema;
    out.table = info.table;
    // Both lookups are exact, so the table must be spelled as in schema.sql. The separator keeps
    // schema "a" with table "bc" apart from "ab" with "c".
    if (!data_files.count(path) || !tables.count(out.schema + '\x1f' + out.table)) throw Refused();
    out.internal = out.schema == "murre_internal" || (out.schema == "main" && out.table == kGroupMap);
    return out;
}

}  // namespace

MurreSnapshotSqlPlan MurreCheckSnapshotSql(const std::string& schema_sql, const std::string& load_sql,
                                           const std::string& scope_prefix, const std::set<std::string>& data_files) {
    // Sizes are tested before any splitting or parsing. The limit is 64 << 20 = 67108864 bytes,
    // and a file of exactly that size passes.
    if (schema_sql.size() > kMurreSnapshotSqlFileLimit) throw IOException("DuckDB snapshot schema.sql exceeds 64 MiB");
    if (load_sql.size() > kMurreSnapshotSqlFileLimit) throw IOException("DuckDB snapshot load.sql exceeds 64 MiB");
    MurreSnapshotSqlPlan plan;
    std::set<std::string> tables;
    auto schema_lines = MurreSplitSnapshotSqlLines(schema_sql);
    for (std::size_t i = 0; i < schema_lines.size(); i++) {
        if (StringUtil::Replace(schema_lines[i], " ", "").empty()) continue;
        try {
            auto statement = CheckSchemaLine(schema_lines[i], scope_prefix);
            statement.line = i + 1;
            if (!statement.internal && statement.schema != "main") plan.scope_schemas.insert(statement.schema);
            if (!statement.is_schema && !statement.table.empty())
                tables.insert(statement.schema + '\x1f' + statement.table);
            plan.schema.push_back(std::move(statement));
        } catch (const Refused&) {
            throw IOException("DuckDB snapshot schema.sql line %llu is not an allowed snapshot statement",
                              static_cast<unsigned long long>(i + 1));
        }
    }
    // Only tables are loaded: the index and view names above do not count.
    std::set<std::string> created;
    // Parses each accepted line again to learn its kind, which the plan entry does not record. An
    // index entry also carries a table name, so the name alone would not show that the table is
    // created here.
    for (auto& statement : plan.schema) {
        if (!statement.is_schema && !statement.table.empty()) {
            auto parsed = ParseOne(statement.text);
            if (parsed->Cast<CreateStatement>().info->type == CatalogType::TABLE_ENTRY) {
                created.insert(statement.schema + '\x1f' + statement.table);
            }
        }
    }
    auto load_lines = MurreSplitSnapshotSqlLines(load_sql);
    for (std::size_t i = 0; i < load_lines.size(); i++) {
        if (StringUtil::Replace(load_lines[i], " ", "").empty()) continue;
        try {
            auto statement = CheckLoadLine(load_lines[i], created, data_files);
            statement.line = i + 1;
            plan.load.push_back(std::move(statement));
        } catch (const Refused&) {
            throw IOException(
                "DuckDB snapshot load.sql line %llu does not load a packaged data file into a snapshot table",
                static_cast<unsigned long long>(i + 1));
        }
    }
    return plan;
}

}  // namespace duckdb
