/*
 * Decides whether SQL text is one INSERT, UPDATE or DELETE that can be routed by shard key, then
 * submits a live plan for it or reports why not. The entry point filters on the raw text, parses,
 * checks configuration, request id and scope, and hands the statement to a StatementRouter built
 * for that call. The router reduces it to a table name plus constant rows or a shard-key fact,
 * gets a plan from MurreShardRouter and passes it to SubmitLivePlan. A result with handled false
 * leaves the text to the caller, while a refusal sets handled together with a code and a reason.
 */
#include "extensions/murre/cluster/live/live_sql.hpp"

#include <cctype>

#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/statement/delete_statement.hpp"
#include "duckdb/parser/statement/insert_statement.hpp"
#include "duckdb/parser/statement/update_statement.hpp"
#include "duckdb/parser/tableref/basetableref.hpp"
#include "duckdb/parser/tableref/expressionlistref.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"

namespace duckdb {

namespace {

// A refusal of one statement: the code and text that end up in the result.
struct Refusal {
    uint8_t code;
    std::string table;
    std::string reason;
};

bool StartsWithKeyword(const std::string& sql, const char* keyword) {
    size_t at = 0;
    while (at < sql.size() && (sql[at] == ' ' || sql[at] == '\t' || sql[at] == '\r' || sql[at] == '\n')) at++;
    size_t i = 0;
    for (; keyword[i]; ++i, ++at) {
        if (at >= sql.size()) return false;
        auto c = static_cast<unsigned char>(sql[at]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(keyword[i])) return false;
    }
    // The keyword must end as a whole word: "select(1)" matches, "selection" and "select_x" do
    // not, and text that stops right after the keyword does.
    if (at >= sql.size()) return true;
    auto next = static_cast<unsigned char>(sql[at]);
    return !(std::isalnum(next) || next == '_');
}

bool StartsWithDmlKeyword(const std::string& sql) {
    return StartsWithKeyword(sql, "insert") || StartsWithKeyword(sql, "update") || StartsWithKeyword(sql, "delete");
}

}  // namespace

bool MurreSqlTextIsOneStatement(const std::string& sql) {
    // Conservative: anything this scanner does not fully understand (dollar quoting) counts as
    // possibly several statements, so that the text is parsed.
    size_t i = 0;
    const size_t n = sql.size();
    while (i < n) {
        const char c = sql[i];
        // This is reached only outside literals and comments, so "select 'a;b'" passes, while even
        // a lone trailing semicolon as in "select 1;" gives false and costs a parse.
        if (c == ';' || c == '$') return false;
        if (c == '\'' || c == '"') {
            size_t j = i + 1;
            while (true) {
                if (j >= n) return false;
                if (sql[j] == c) {
                    // A doubled quote is an escaped one and stays inside the literal: in 'it''s'
                    // the scan jumps over both middle quotes and ends at the last one.
                    if (j + 1 < n && sql[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                j++;
            }
            i = j + 1;
            continue;
        }
        if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            while (i < n && sql[i] != '\n') i++;
            continue;
        }
        if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            size_t depth = 1;
            i += 2;
            while (i < n && depth > 0) {
                if (sql[i] == '/' && i + 1 < n && sql[i + 1] == '*') {
                    depth++;
                    i += 2;
                } else if (sql[i] == '*' && i + 1 < n && sql[i + 1] == '/') {
                    depth--;
                    i += 2;
                } else {
                    i++;
                }
            }
            if (depth > 0) return false;
            continue;
        }
        i++;
    }
    return true;
}

namespace {

// Routes one statement for a fixed tenant, catalog and request id. Insert, Update and Delete each
// refuse a shape they cannot express before any plan is made, because a clause silently dropped
// here would change what the statement means.
class StatementRouter {
   public:
    StatementRouter(const MurreMultiRaftDmlLiveConfig& config, const std::string& tenant, const std::string& catalog,
                    const std::string& request_id)
        : config_(config),
          router_(*config.shard_catalog_cache),
          tenant_(tenant),
          catalog_(catalog),
          request_id_(request_id) {}

    MurreMultiRaftDmlExecutionResult Insert(InsertStatement& insert) {
        std::string table;
        if (!Target(insert.catalog, insert.schema, insert.table, table, error_)) {
            // A bad target is code 4 here, while Update and Delete report theirs as code 6. The
            // table stays empty because Target fills it in only on success.
            return Refused(MurreDmlOperation::INSERT, {4, "", error_});
        }
        auto refuse = [&](const char* reason) { return Refused(MurreDmlOperation::INSERT, {6, table, reason}); };
        if (insert.default_values || !insert.returning_list.empty() || insert.on_conflict_info ||
            !insert.cte_map.map.empty()) {
            return refuse("unsupported INSERT shape");
        }
        // A WITH clause can also hang on the query inside the INSERT, so it is checked there as
        // well as on the statement itself.
        if (insert.select_statement && insert.select_statement->node &&
            !insert.select_statement->node->cte_map.map.empty()) {
            return refuse("unsupported INSERT shape");
        }
        auto values = insert.select_statement ? insert.GetValuesList() : nullptr;
        if (!values) return refuse("INSERT routing only supports direct VALUES");
        // Without a column list the values are taken by position as id, shard key, value.
        int64_t id_at = 0, key_at = 1, value_at = 2;
        if (!insert.columns.empty()) {
            // With a column list the positions come from the names, and -1 marks a column not seen
            // yet. For (value, id, <shard key>) this gives id_at 1, key_at 2 and value_at 0.
            id_at = key_at = value_at = -1;
            for (size_t i = 0; i < insert.columns.size(); ++i) {
                auto& name = insert.columns[i];
                if (name == "id") {
                    id_at = static_cast<int64_t>(i);
                } else if (name == config_.shard_key_column) {
                    key_at = static_cast<int64_t>(i);
                } else if (name == "value") {
                    value_at = static_cast<int64_t>(i);
                }
            }
            if (id_at < 0 || key_at < 0 || value_at < 0) {
                return refuse("INSERT must provide id, shard key, and value columns");
            }
        }
        // The highest position used plus one is the shortest row that can be indexed below.
        // Positions 0, 1 and 2 need three values, and a shorter row is refused before it is read.
        const auto needed = static_cast<size_t>(std::max({id_at, key_at, value_at})) + 1;
        std::vector<MurreInsertInputRow> rows;
        for (auto& row : values->values) {
            if (row.size() < needed) return refuse("INSERT row does not contain required columns");
            std::string id, key, value;
            if (!Constant(*row[id_at], id) || !Constant(*row[key_at], key) || !Constant(*row[value_at], value)) {
                return refuse("INSERT routing requires constant id, shard key, and value expressions");
            }
            MurreInsertInputRow input;
            input.row_id = std::move(id);
            input.shard_key = std::move(key);
            input.value = std::move(value);
            // The row's zero-based index makes its request id distinct within the statement:
            // request "r1" with two rows yields "r1/row/0" and "r1/row/1". The size is read before
            // the push, so the order of these two steps matters.
            input.request_id = request_id_ + "/row/" + std::to_string(rows.size());
            rows.push_back(std::move(input));
        }
        if (rows.empty()) return refuse("INSERT has no rows");
        auto plan = router_.RouteInsert(tenant_, catalog_, table, rows, request_id_, 0);
        return SubmitLivePlan(config_, plan, MurreDmlOperation::INSERT, table, request_id_, "", MURRE_DML_COMMAND_V1);
    }

    // Accepts exactly one assignment, to the column "value", with a constant on the right. The
    // checks run from shape to SET list to condition, so a statement with several problems reports
    // the first of them.
    MurreMultiRaftDmlExecutionResult Update(UpdateStatement& update) {
        std::string table;
        const auto op = MurreDmlOperation::UPDATE;
        if (!BaseTarget(update.table.get(), table)) return Refused(op, {6, table, error_});
        if (update.from_table || !update.returning_list.empty() || !update.cte_map.map.empty()) {
            return Refused(op, {6, table, "unsupported UPDATE shape"});
        }
        auto& set = update.set_info;
        if (!set || set->columns.size() != 1 || set->expressions.size() != 1 || set->columns[0] != "value") {
            return Refused(op, {6, table, "UPDATE routing only supports SET value = <constant>"});
        }
        std::string value;
        if (!Constant(*set->expressions[0], value)) {
            return Refused(op, {6, table, "UPDATE routing requires a constant value expression"});
        }
        // Without a WHERE clause there is nothing to take a shard key from, so the statement is
        // refused with its own code 2 instead of being sent to all groups.
        if (!set->condition) return Refused(op, {2, table, "UPDATE requires a shard-key predicate"});
        return Predicate(op, table, *set->condition, value);
    }

    MurreMultiRaftDmlExecutionResult Delete(DeleteStatement& del) {
        std::string table;
        const auto op = MurreDmlOperation::DELETE;
        if (!BaseTarget(del.table.get(), table)) return Refused(op, {6, table, error_});
        if (!del.using_clauses.empty() || !del.returning_list.empty() || !del.cte_map.map.empty()) {
            return Refused(op, {6, table, "unsupported DELETE shape"});
        }
        if (!del.condition) return Refused(op, {2, table, "DELETE requires a shard-key predicate"});
        // A delete carries no new value, so the update value handed on is empty.
        return Predicate(op, table, *del.condition, "");
    }

   private:
    // Both flags are set so that the refusal counts as the answer to the statement. Unlike
    // HandledFailure, it also names the operation and the table.
    static MurreMultiRaftDmlExecutionResult Refused(MurreDmlOperation operation, const Refusal& refusal) {
        MurreMultiRaftDmlExecutionResult result;
        result.enabled = true;
        result.handled = true;
        result.operation = operation;
        result.code = refusal.code;
        result.table = refusal.table;
        result.reason = refusal.reason;
        return result;
    }

    // Accepts only literal constants that are not NULL; an expression such as 1 + 1 is refused
    // because nothing is evaluated here. The result is plain text, so 42 and '42' both become
    // "42".
    static bool Constant(const ParsedExpression& expression, std::string& text) {
        if (expression.GetExpressionClass() != ExpressionClass::CONSTANT) return false;
        auto& value = expression.Cast<ConstantExpression>().value;
        if (value.IsNull()) return false;
        text = value.ToString();
        return true;
    }

    bool Target(const std::string& catalog, const std::string& schema, const std::string& name, std::string& table,
                std::string& error) const {
        if (name.empty()) {
            error = "DML must target a base table";
            return false;
        }
        // A catalog qualifier may only repeat the request's catalog. Otherwise a statement could
        // name one catalog and be routed in another.
        if (!catalog.empty() && catalog != catalog_) {
            error = "DML target catalog qualifier does not match request catalog scope";
            return false;
        }
        // No default schema is filled in, so "t" and "main.t" reach the router as different table
        // names.
        table = schema.empty() ? name : schema + "." + name;
        return true;
    }

    bool BaseTarget(TableRef* ref, std::string& table) {
        if (!ref || ref->type != TableReferenceType::BASE_TABLE) {
            error_ = "DML must target a base table";
            return false;
        }
        auto& base = ref->Cast<BaseTableRef>();
        return Target(base.catalog_name, base.schema_name, base.table_name, table, error_);
    }

    // Shared end of Update and Delete: the condition is reduced to a fact about the shard-key
    // column, and the plan is built from that fact.
    MurreMultiRaftDmlExecutionResult Predicate(MurreDmlOperation operation, const std::string& table,
                                               const ParsedExpression& condition, const std::string& update_value) {
        auto fact = MurreExtractShardKeyFactFromPredicate(condition, config_.shard_key_column);
        auto plan = router_.RoutePredicateDml(operation, tenant_, catalog_, table, fact, request_id_, 0);
        // A plan that spans several groups is rebuilt bucket by bucket only when multi-shard SQL
        // is switched on. Otherwise the multi_group plan goes to SubmitLivePlan as it is.
        if (plan.code == MurreDmlPlanCode::multi_group && MurreMultiRaftSqlMultiShardEnabled()) {
            plan = router_.RoutePredicateDmlByBucket(operation, tenant_, catalog_, table, fact, request_id_, 0);
        }
        return SubmitLivePlan(config_, plan, operation, table, request_id_, update_value, MURRE_DML_COMMAND_V1);
    }

    // Held by reference, so the configuration must outlive the router; the caller keeps both as
    // locals, the configuration declared first.
    const MurreMultiRaftDmlLiveConfig& config_;
    MurreShardRouter router_;
    std::string tenant_, catalog_, request_id_;
    // Holds the reason from the last failed Target or BaseTarget call, and is meaningful only
    // right after one of them returns false.
    std::string error_;
};

MurreMultiRaftDmlExecutionResult HandledFailure(uint8_t code, const std::string& reason) {
    MurreMultiRaftDmlExecutionResult result;
    result.enabled = true;
    result.handled = true;
    result.code = code;
    result.reason = reason;
    return result;
}

}  // namespace

MurreMultiRaftDmlExecutionResult MurreTryExecuteMultiRaftDml(const std::string& sql, const std::string& request_id,
                                                             const MurreMultiRaftDmlScope& scope) {
    MurreMultiRaftDmlExecutionResult result;
    if (!dml_live_state::Enabled()) return result;
    result.enabled = true;
    // Shortcut that spares plain reads the parser. It needs both tests, since "select 1; delete
    // from t" also begins with select.
    if (StartsWithKeyword(sql, "select") && MurreSqlTextIsOneStatement(sql)) return result;
    Parser parser;
    try {
        parser.ParseQuery(sql);
    } catch (...) {
        // Text that does not parse is claimed only if it begins like DML. Other text stays
        // unhandled, so syntax this parser does not know can still be dealt with by the caller.
        if (StartsWithDmlKeyword(sql)) return HandledFailure(6, "multi-raft DML could not be parsed");
        return result;
    }
    auto is_dml = [](const SQLStatement& statement) {
        return statement.type == StatementType::INSERT_STATEMENT || statement.type == StatementType::UPDATE_STATEMENT ||
               statement.type == StatementType::DELETE_STATEMENT;
    };
    if (parser.statements.empty()) return result;
    if (parser.statements.size() > 1) {
        // One DML statement in a batch is enough to refuse the whole batch, before any of it is
        // executed here. A batch without DML is left unhandled.
        for (auto& statement : parser.statements) {
            if (is_dml(*statement)) return HandledFailure(6, "multi-raft DML requires exactly one statement");
        }
        return result;
    }
    auto& statement = *parser.statements[0];
    if (!is_dml(statement)) return result;
    try {
        bool active = false;
        auto config = MurreMultiRaftDmlLiveConfigCopy(active);
        if (!config.Complete()) {
            return HandledFailure(4, "multi-raft DML routing is enabled but live executor is not configured");
        }
        if (request_id.empty()) return HandledFailure(5, "multi-raft DML requires an ingress request_id");
        std::string tenant = scope.tenant_id, catalog = scope.catalog_id;
        // Tenant and catalog come as a pair: the test is true when exactly one is empty. Filling
        // the gap from the configuration would mix two scopes.
        if (tenant.empty() != catalog.empty()) {
            return HandledFailure(4, "multi-raft DML tenant/catalog scope must include both tenant_id and catalog_id");
        }
        if (tenant.empty()) {
            if (scope.require_explicit_scope) {
                return HandledFailure(4, "multi-raft DML requires explicit tenant/catalog scope");
            }
            tenant = config.tenant_id;
            catalog = config.catalog_id;
        }
        StatementRouter router(config, tenant, catalog, request_id);
        switch (statement.type) {
            case StatementType::INSERT_STATEMENT:
                return router.Insert(statement.Cast<InsertStatement>());
            case StatementType::UPDATE_STATEMENT:
                return router.Update(statement.Cast<UpdateStatement>());
            // The is_dml check above leaves DELETE as the only type that can get here, which the
            // cast relies on.
            default:
                return router.Delete(statement.Cast<DeleteStatement>());
        }
    } catch (std::exception& e) {
        auto failure = HandledFailure(4, e.what());
        // An exception may carry an empty message, and the result should still give a reason.
        if (failure.reason.empty()) failure.reason = "multi-raft DML execution failed";
        return failure;
    } catch (...) {
        return HandledFailure(4, "multi-raft DML execution failed");
    }
}

MurreMultiRaftDmlExecutionResult MurreTryExecuteMultiRaftDml(const std::string& sql, const std::string& request_id) {
    return MurreTryExecuteMultiRaftDml(sql, request_id, MurreMultiRaftDmlScope());
}

}  // namespace duckdb
