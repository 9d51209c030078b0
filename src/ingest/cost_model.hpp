#pragma once
// Estimated US-dollar cost of every conversation message: the built-in price table, model
// name normalisation and the cost expressions, all as SQL text for the enrichment pass.
#include <string>
#include <string_view>

namespace ingest::orchestrator {

// Stored in cost_price_version; a change reprices every message at the next start-up.
inline constexpr std::string_view PRICE_VERSION = "ccusage-compatible-v2-2026-08-05";
inline constexpr std::string_view PRICE_VERSION_FALLBACK = "ccusage-compatible-v2-2026-08-05-fallback";

// Number of rows the price table holds.
std::size_t model_price_row_count();

// One text of two statements: the replacement of model_prices and the insertion of its rows.
std::string model_prices_sql();

// The normalised model name of `column` (for example "c.model"), as an SQL expression.
std::string normalized_model_expression(std::string_view column);

// Cost of the conversation row aliased `c` at the model_prices row aliased `price_alias`;
// 0 when that row is missing.
std::string cost_case_expression(std::string_view price_alias);

// The one UPDATE that writes model_normalized, estimated_cost_usd and cost_price_version of
// every conversation row whose stored values are missing or out of date.
std::string denormalize_costs_sql();

}  // namespace ingest::orchestrator
