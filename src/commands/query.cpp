#include "src/commands/query.hpp"

#include "src/sql_policy.hpp"

namespace commands::query {

CommandResult query(const db::DbSender& db, const std::string& sql,
                    const std::vector<std::optional<std::string>>& params) {
    if (auto ok = sql_policy::validate_read_only_sql(sql); !ok) return std::unexpected(ok.error().message);
    if (!params.empty()) {
        if (auto ok = sql_policy::check_params(sql, params); !ok) return std::unexpected(ok.error().message);
    }
    // Without parameters, "$" texts are left to the engine, which reports a missing value.
    auto r = db::query(db, sql, params);
    if (!r) {
        switch (r.error().kind) {
            case db::RoundTripError::Kind::send:
                return std::unexpected("DB channel send error: " + r.error().text);
            case db::RoundTripError::Kind::recv:
                return std::unexpected("DB channel recv error: " + r.error().text);
            default:
                return std::unexpected(r.error().text);
        }
    }
    nlohmann::json out = nlohmann::json::object();
    out["columns"] = r->columns;
    nlohmann::json rows = nlohmann::json::array();
    for (auto& row : r->rows) rows.push_back(std::move(row));
    out["rows"] = std::move(rows);
    return out;
}

CommandResult validate_query(const db::DbSender& db, const std::string& sql) {
    if (auto ok = sql_policy::validate_read_only_sql(sql); !ok) return std::unexpected(ok.error().message);
    auto r = db::query(db, "EXPLAIN " + sql);
    if (!r) {
        switch (r.error().kind) {
            case db::RoundTripError::Kind::send:
                return std::unexpected("DB channel error: " + r.error().text);
            case db::RoundTripError::Kind::recv:
                return std::unexpected("DB reply error: " + r.error().text);
            default:
                return std::unexpected("Validation failed: " + r.error().text);
        }
    }
    return nlohmann::json("Query is valid.");
}

nlohmann::json bootstrap_progress() {
    nlohmann::json out = nlohmann::json::object();
    out["done"] = db::BOOTSTRAP_DONE.load();
    auto st = db::bootstrap_status();
    out["phase"] = st ? st->phase : "starting";
    out["message"] = st ? st->message : "Initializing...";
    return out;
}

namespace {

// "params": absent, null or a list of texts and nulls.
std::expected<std::vector<std::optional<std::string>>, std::string> read_params(const nlohmann::json& args) {
    std::vector<std::optional<std::string>> out;
    auto it = args.find("params");
    if (it == args.end() || it->is_null()) return out;
    if (!it->is_array()) return std::unexpected("invalid args `params` for command `query`: expected a sequence");
    for (const auto& v : *it) {
        if (v.is_null())
            out.emplace_back(std::nullopt);
        else if (v.is_string())
            out.emplace_back(v.get<std::string>());
        else
            return std::unexpected("invalid args `params` for command `query`: expected a string or null");
    }
    return out;
}

const Registrar reg_query("query", [](const nlohmann::json& args, Context& ctx) -> CommandResult {
    auto sql = string_arg(args, "sql", "query");
    if (!sql) return std::unexpected(sql.error());
    auto params = read_params(args);
    if (!params) return std::unexpected(params.error());
    return commands::query::query(ctx.db, *sql, *params);
});

const Registrar reg_validate("validate_query", [](const nlohmann::json& args, Context& ctx) -> CommandResult {
    auto sql = string_arg(args, "sql", "validate_query");
    if (!sql) return std::unexpected(sql.error());
    return validate_query(ctx.db, *sql);
});

const Registrar reg_progress("bootstrap_progress",
                             [](const nlohmann::json&, Context&) -> CommandResult { return bootstrap_progress(); });

}  // namespace
}  // namespace commands::query
