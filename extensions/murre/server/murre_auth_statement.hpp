#pragma once
// The authentication and authorization statements: a function named by a database setting,
// called with bound parameters. The name is outside input (any SET GLOBAL may change it), so only
// a plain qualified function name is spliced into the statement, each part quoted.
#include <optional>
#include <string>
#include <vector>

#include "duckdb/common/types/value.hpp"
#include "duckdb/main/database.hpp"

namespace duckdb {

// One to three dot-separated plain identifiers, each quoted; nullopt for anything else.
std::optional<std::string> MurreQuotedFunctionName(const std::string& name);

// Runs "SELECT name(?, ...)" on a new connection of the database with VARCHAR parameters and
// returns the first value of the first row. A refused name (one stderr line naming the setting),
// a failing statement or no row gives BOOLEAN false.
Value MurreRunSettingFunction(DatabaseInstance& db, const std::string& setting, const std::vector<std::string>& args);

// As above, when the function the setting names takes as many arguments as `args` holds (an
// overload or a macro of that arity); nullopt when it takes none of that many, or the name is
// not a plain function name.
std::optional<Value> MurreRunSettingFunctionOfArity(DatabaseInstance& db, const std::string& setting,
                                                    const std::vector<std::string>& args);

// The database-wide value of a setting, as text (empty when unset or NULL).
std::string MurreGlobalSettingText(DatabaseInstance& db, const std::string& setting);

}  // namespace duckdb
