#pragma once
// The database bridge's commands: `query`, `cancel_query`, `validate_query` and `bootstrap_progress`.
#include <optional>
#include <string>
#include <vector>

#include "src/commands/registry.hpp"

namespace commands::query {

CommandResult query(const db::DbSender& db, const std::string& sql,
                    const std::vector<std::optional<std::string>>& params);
// As query, on the SQL explorer's own connection (the worker's while it has none), as the
// run `run_id`, which cancel_query stops.
CommandResult explorer_query(const db::DbSender& db, const db::Explorer& explorer, const std::string& run_id,
                             const std::string& sql, const std::vector<std::optional<std::string>>& params);
CommandResult validate_query(const db::DbSender& db, const std::string& sql);
nlohmann::json bootstrap_progress(const db::Bootstrap& bootstrap);

void register_query_commands();

}  // namespace commands::query
