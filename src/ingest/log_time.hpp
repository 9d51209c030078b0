#pragma once
// Times written by the agents into their logs.
#include <optional>
#include <string_view>

#include "src/ingest/parsed_row.hpp"

namespace ingest::orchestrator {

// RFC 3339 with any offset, converted to UTC.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// RFC 3339, else "YYYY-MM-DDTHH:MM:SS[.fff]Z".
std::optional<Timestamp> parse_log_timestamp(std::string_view text);

}  // namespace ingest::orchestrator
