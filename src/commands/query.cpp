/*
 * Runs the web view's SQL and answers with the rows as JSON text the database layer has already
 * written. The functions that take SQL pass it through validate_read_only_sql before a connection
 * sees it, and a refusal ends the call there. Explorer runs go to the explorer's own connection
 * and fall back to the plain query path when that is closed. The handlers registered at the end
 * unpack the JSON arguments, call these functions with what the Context holds, and pass failures
 * on as text for the window.
 */
#include "src/commands/query.hpp"

#include "src/sql_policy.hpp"

namespace commands::query {

CommandResult query(const db::DbSender& db, const std::string& sql,
                    const std::vector<std::optional<std::string>>& params) {
    QM_TRY(sql_policy::validate_read_only_sql(sql));
    if (!params.empty()) QM_TRY(sql_policy::check_params(sql, params));
    // Without parameters, "$" texts are left to the engine, which reports a missing value.
    auto r = db::query_json(db, sql, params);
    if (!r) return qm::fail(db::command_error_text(r.error()));
    return Reply::written(std::move(*r));
}

CommandResult explorer_query(const db::DbSender& db, const db::Explorer& explorer, const std::string& run_id,
                             const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    QM_TRY(sql_policy::validate_read_only_sql(sql));
    if (!params.empty()) QM_TRY(sql_policy::check_params(sql, params));
    auto r = explorer.query_json(run_id, sql, params);
    // Only a closed explorer falls back to the worker; other failures are reported as they stand
    // and not run a second time. The run_id is not handed on, so the fallback run is not tied to
    // it.
    if (!r && r.error().code == db::kExplorerClosed) return commands::query::query(db, sql, params);
    if (!r) return qm::fail(r.error().message);
    return Reply::written(std::move(*r));
}

CommandResult validate_query(const db::DbSender& db, const std::string& sql) {
    QM_TRY(sql_policy::validate_read_only_sql(sql));
    // The policy has checked the caller's text without the prefix. The rows of the plan are
    // dropped, since only success or failure matters here.
    auto r = db::query(db, "EXPLAIN " + sql);
    if (!r) {
        // This command names the failures in words of its own.
        const qm::Error& e = r.error();
        if (e.code == db::kNotSent) return qm::fail("DB channel error: " + e.message);
        if (e.code == db::kNoReply) return qm::fail("DB reply error: " + e.message);
        return qm::fail("Validation failed: " + e.message);
    }
    return nlohmann::json("Query is valid.");
}

nlohmann::json bootstrap_progress(const db::Bootstrap& bootstrap) {
    nlohmann::json out = nlohmann::json::object();
    // done and status are two separate reads, not one snapshot, so a start that finishes between
    // them can show done as false beside a later phase. The next poll puts that right.
    out["done"] = bootstrap.done().is_complete();
    // No status has been reported at first; the window then gets "starting" and "Initializing...".
    auto st = bootstrap.status();
    out["phase"] = st ? st->phase : "starting";
    out["message"] = st ? st->message : "Initializing...";
    return out;
}

namespace {

// "params": absent, null or a list of texts and nulls.
qm::Result<std::vector<std::optional<std::string>>> read_params(const nlohmann::json& args) {
    std::vector<std::optional<std::string>> out;
    auto it = args.find("params");
    if (it == args.end() || it->is_null()) return out;
    if (!it->is_array()) return qm::fail("invalid args `params` for command `query`: expected a sequence");
    for (const auto& v : *it) {
        // A null keeps its place in the list, because parameters are matched by position: ["a",
        // null] gives two entries, the second without a value.
        if (v.is_null())
            out.emplace_back(std::nullopt);
        else if (v.is_string())
            out.emplace_back(v.get<std::string>());
        else
            return qm::fail("invalid args `params` for command `query`: expected a string or null");
    }
    return out;
}

}  // namespace

void register_query_commands() {
    // A runId that is absent or not a string is no error: the statement then runs as a plain
    // query, under no name that cancel_query could use.
    register_command("query", [](const nlohmann::json& args, Context& ctx) -> CommandResult {
        QM_TRY(auto sql, string_arg(args, "sql", "query"));
        QM_TRY(auto params, read_params(args));
        // A run of the SQL explorer names itself, so that it can be cancelled.
        if (auto id = args.find("runId"); id != args.end() && id->is_string())
            return explorer_query(ctx.db, ctx.explorer, id->get<std::string>(), sql, params);
        return commands::query::query(ctx.db, sql, params);
    });

    register_command("cancel_query", [](const nlohmann::json& args, Context& ctx) -> CommandResult {
        QM_TRY(auto id, string_arg(args, "runId", "cancel_query"));
        return nlohmann::json(ctx.explorer.cancel(id));
    });

    register_command("validate_query", [](const nlohmann::json& args, Context& ctx) -> CommandResult {
        QM_TRY(auto sql, string_arg(args, "sql", "validate_query"));
        return validate_query(ctx.db, sql);
    });

    register_command("bootstrap_progress", [](const nlohmann::json&, Context& ctx) -> CommandResult {
        return bootstrap_progress(ctx.bootstrap);
    });

    // The window's "Try again" while the database cannot be opened: answers once that try is over.
    register_command("retry_database_open", [](const nlohmann::json&, Context& ctx) -> CommandResult {
        if (auto r = db::reopen(ctx.db); !r) return qm::fail(db::command_error_text(r.error()));
        return nlohmann::json(nullptr);
    });
}

}  // namespace commands::query
