#pragma once
// Admits one read-only SELECT/WITH statement by a lexical scan, and binds `$N` parameters
// outside quoted text and comments.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace sql_policy {

// The opening tag ("$$" or "$name$") at the start of `rest`, or empty.
std::optional<std::string> scan_dollar_quote_tag(std::string_view rest);

// Empty on success, else the reason text.
qm::Result<void> validate_read_only_sql(std::string_view sql);

constexpr std::size_t kMaxParams = 256;
constexpr std::size_t kMaxParamBytes = 100000;

// Parameters are texts or NULL. Checks the limits, substitutes quoted literals and checks
// that every parameter was used.
qm::Result<std::string> bind_params(std::string_view sql, const std::vector<std::optional<std::string>>& params);

}  // namespace sql_policy
