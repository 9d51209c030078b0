#pragma once
// Admits one read-only SELECT/WITH statement: a lexical scan of words first, then the
// engine's own parser, whose verdict counts (the scan does not read every quoting form of the
// engine, such as E'' escape strings). Checks `$N` placeholders against the parameters, which
// the engine binds to a prepared statement.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace sql_policy {

// The opening tag ("$$" or "$name$") at the start of `rest`, or empty.
std::optional<std::string> scan_dollar_quote_tag(std::string_view rest);

// No widget or explorer query comes near this; a longer text would only cost memory to parse.
constexpr std::size_t kMaxSqlBytes = 1u << 20;

// Empty on success, else the reason text.
qm::Result<void> validate_read_only_sql(std::string_view sql);

// The lexical scan alone.
qm::Result<void> scan_read_only_sql(std::string_view sql);

// Whether user SQL may call a function (its lower-case name). Unclassified ones are refused.
// The engine applies the same rule to every read-only query and check, on the statement as
// written and on its bound plan.
enum class FunctionUse { allowed, refused, unclassified };
FunctionUse classify_function(std::string_view name);

constexpr std::size_t kMaxParams = 256;
constexpr std::size_t kMaxParamBytes = 100000;

// Parameters are texts or NULL. Checks the limits, that every placeholder outside quoted text
// and comments names a parameter, and that every parameter is used. Nothing is spliced into
// the text: the engine binds the values.
qm::Result<void> check_params(std::string_view sql, const std::vector<std::optional<std::string>>& params);

}  // namespace sql_policy
