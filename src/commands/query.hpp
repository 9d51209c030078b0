#pragma once
// The database bridge's commands: `query`, `validate_query` and `bootstrap_progress`.
#include <optional>
#include <string>
#include <vector>

#include "src/commands/registry.hpp"

namespace commands::query {

CommandResult query(const db::DbSender& db, const std::string& sql,
                    const std::vector<std::optional<std::string>>& params);
CommandResult validate_query(const db::DbSender& db, const std::string& sql);
nlohmann::json bootstrap_progress(const db::Bootstrap& bootstrap);

void register_query_commands();

}  // namespace commands::query
